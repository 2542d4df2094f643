function zel_discard(temporary)
%ZEL_DISCARD  Close and remove a temporary that was not renamed into place.
%   Runs from an onCleanup object, so on any error and on Ctrl-C too; once
%   the rename is done there is no file of that name left to remove.

% SPDX-License-Identifier: MIT
for fid = reshape(fopen('all'), 1, [])
  if strcmp(fopen(fid), temporary)
    fclose(fid);
  end
end
if exist(temporary, 'file')
  zel_remove(temporary);
end
end
