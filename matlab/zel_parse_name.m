function name = zel_parse_name(path)
%ZEL_PARSE_NAME  Read a raw volume's name NAME_WxHxZxTYPE as raw2zel reads it.
%   NAME = ZEL_PARSE_NAME(PATH) returns a struct with fields
%     base   the base name, directories included (char)
%     w, h, z  the dimensions (double)
%     token  the type as written: '16u', '16s', '32f' or any other text
%     code   the header's type code: 16, -16, 32, or 0 for any other token
%   PATH is read whole, directories included, as it would be given to
%   raw2zel: the three rightmost lowercase 'x' and the last '_' split the
%   fields; numbers read as C integers ('064' is octal 52, '0x1F'
%   hexadecimal 31, '-4' negative); white space anywhere, directories
%   included, ends the base name. Limits count bytes (UTF-8), as raw2zel's.
%
%   Errors (identifier, then the message, which begins with PATH):
%     zel:name  'PATH: can't parse input filename'
%     zel:name  'PATH: dimensions don't fit the container header'
%               (W or H outside 0..65535, or Z outside 0..255)
%
%   Example:
%     name = zel_parse_name('scans/vol_064x5x6x16u');
%     % name.base is 'scans/vol', name.w is 52 (octal), name.code is 16
%
%   See also ZELREAD_RAW, ZELWRITE_RAW.

% SPDX-License-Identifier: MIT
[scanned, base, w, h, z, token] = zel_scan_name(zel_bytes(path));
if ~scanned
  zel_fail('name', path, 'can''t parse input filename');
end
if w < 0 || w > 65535 || h < 0 || h > 65535 || z < 0 || z > 255
  zel_fail('name', path, 'dimensions don''t fit the container header');
end
token = zel_text(token);
code = 0;
types = zel_types();
for i = 1:numel(types)
  if strcmp(token, types(i).token)
    code = types(i).code;
  end
end
name = struct('base', zel_text(base), 'w', w, 'h', h, 'z', z, 'token', token, 'code', code);
end
