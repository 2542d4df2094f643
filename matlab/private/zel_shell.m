function [status, output] = zel_shell(script, varargin)
%ZEL_SHELL  Run a POSIX shell script whose arguments, $1 and on, are the
%   further arguments, each passed as it is; its status and standard output.

% SPDX-License-Identifier: MIT
% /bin/sh itself, whatever shell system() hands the command to (MATLAB's
% may be the user's own), and each word quoted, so that a name with a
% quote, a space or a $ reaches the script as one argument.
command = ['/bin/sh -c ' quoted(script) ' sh'];
for k = 1:numel(varargin)
  command = [command ' ' quoted(zel_text(varargin{k}))];
end
[status, output] = system(command);
end

function word = quoted(text)
word = ['''' strrep(text, '''', '''\''''') ''''];
end
