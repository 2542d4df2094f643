function [done, message] = zel_rename(from, to)
%ZEL_RENAME  Rename from over to, replacing it.

% SPDX-License-Identifier: MIT
% Octave's rename is the system's rename(2), atomic over an existing file;
% its movefile runs mv through the shell, where a name holding a quote
% would break the command. MATLAB has no rename and never runs the feval;
% its movefile renames within a file system.
if zel_is_octave()
  [status, message] = feval('rename', from, to);
  done = status == 0;
else
  [done, message] = movefile(from, to, 'f');
end
end
