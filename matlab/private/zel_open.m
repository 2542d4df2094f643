function [fid, file_bytes] = zel_open(path)
%ZEL_OPEN  Open a file to read little-endian samples from; file_bytes is its
%   size in bytes.

% SPDX-License-Identifier: MIT
if exist(zel_text(path), 'dir') == 7
  zel_fail('io', path, 'is a directory');
end
[fid, message] = fopen(zel_text(path), 'r', 'ieee-le');
if fid < 0
  zel_fail('io', path, ['cannot open: ' message]);
end
if fseek(fid, 0, 'eof') ~= 0
  fclose(fid);
  zel_fail('io', path, 'cannot seek: only regular files are read');
end
file_bytes = ftell(fid);
end
