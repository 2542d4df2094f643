function text = zel_text(value)
%ZEL_TEXT  A name as a char row: bytes decoded from UTF-8, a string scalar
%   converted, a char row kept.

% SPDX-License-Identifier: MIT
if ischar(value)
  text = value;
elseif isnumeric(value)
  % Octave's char arrays hold UTF-8 bytes as they are; MATLAB's hold
  % UTF-16 code units, which the bytes are decoded into.
  if zel_is_octave()
    text = char(reshape(value, 1, []));
  else
    text = native2unicode(uint8(reshape(value, 1, [])), 'UTF-8');
  end
else
  text = char(value);
end
end
