function yes = zel_is_octave()
%ZEL_IS_OCTAVE  True in GNU Octave, false in MATLAB.

% SPDX-License-Identifier: MIT
persistent answer
if isempty(answer)
  answer = exist('OCTAVE_VERSION', 'builtin') ~= 0;
end
yes = answer;
end
