function info = zelinfo(path)
%ZELINFO  The header of a raw2zel container, and whether the file is whole.
%   INFO = ZELINFO(PATH) reads the 6-byte header of the file at PATH and
%   returns a struct with fields
%     w, h, z   the dimensions (double)
%     token     '16u', '16s' or '32f'; 'XXX' for an unknown code, as raw2zel
%               unpacks it
%     code      the header's type code (16, -16, 32, or any other)
%     bytes     the file's length in bytes, header included
%     whole     true where the file holds the header and exactly the
%               samples it promises (false for an unknown code)
%     verdict   zel-info's word on the length: 'whole', 'short by N bytes',
%               'N bytes over' or 'unknown type code N'
%   It works for any file of at least 6 bytes, and reads no samples.
%
%   Errors (identifier, then the message, which begins with PATH):
%     zel:format  'PATH: shorter than the header'
%     zel:io      'PATH: cannot open: ...', 'PATH: is a directory'
%
%   Example:
%     zelwrite('ball.zel', zeros(64, 48, 16, 'single'));
%     info = zelinfo('ball.zel');   % w 64, h 48, z 16, token '32f', code 32,
%                                   % bytes 196614, whole true
%
%   See also ZELREAD, ZEL_PARSE_NAME.

% SPDX-License-Identifier: MIT
[fid, file_bytes] = zel_open(path);
closer = onCleanup(@() fclose(fid));
info = zel_read_header(fid, path, file_bytes);
info.bytes = file_bytes;
type = zel_type_of_code(info.code);
if isempty(type)
  info.whole = false;
  info.verdict = sprintf('unknown type code %d', info.code);
  return
end
expected = info.w * info.h * info.z * type.bytes;
have = file_bytes - 6;
info.whole = have == expected;
if have < expected
  info.verdict = sprintf('short by %.0f bytes', expected - have);
elseif have > expected
  info.verdict = sprintf('%.0f bytes over', have - expected);
else
  info.verdict = 'whole';
end
end
