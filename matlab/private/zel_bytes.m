function bytes = zel_bytes(name)
%ZEL_BYTES  A name's bytes as the file system holds them (UTF-8), as doubles.

% SPDX-License-Identifier: MIT
name = zel_text(name);
if zel_is_octave() || all(double(name) < 128)
  % Octave's chars are the bytes already, whatever their encoding.
  bytes = double(reshape(name, 1, []));
else
  bytes = double(unicode2native(reshape(name, 1, []), 'UTF-8'));
end
end
