function head = zel_read_header(fid, path, file_bytes)
%ZEL_READ_HEADER  The 6-byte header at the start of the open file:
%   w, h, z, code (the signed byte) and token ('XXX' for an unknown code).

% SPDX-License-Identifier: MIT
if file_bytes < 6
  zel_fail('format', path, 'shorter than the header');
end
fseek(fid, 0, 'bof');
bytes = double(fread(fid, 6, '*uint8'));
if numel(bytes) < 6
  zel_fail('format', path, 'shorter than the header');
end
code = bytes(6);
if code >= 128
  code = code - 256;
end
type = zel_type_of_code(code);
if isempty(type)
  token = 'XXX';
else
  token = type.token;
end
head = struct('w', bytes(1) + 256 * bytes(2), 'h', bytes(3) + 256 * bytes(4), 'z', bytes(5), ...
              'token', token, 'code', code);
end
