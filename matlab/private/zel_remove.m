function zel_remove(file)
%ZEL_REMOVE  Remove one file by its exact name.

% SPDX-License-Identifier: MIT
% Octave's delete expands wildcards, so that a name holding [ or * could
% miss its file or take another; its unlink takes the name as it is.
% MATLAB never runs the feval.
if zel_is_octave()
  feval('unlink', file);
else
  delete(file);
end
end
