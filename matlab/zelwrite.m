function zelwrite(path, volume)
%ZELWRITE  Write an array as a raw2zel container, whole or not at all.
%   ZELWRITE(PATH, VOLUME) writes the 6-byte header and VOLUME's samples,
%   little-endian, to PATH. VOLUME is [W H Z] or [W H] (then Z = 1), of
%   class uint16 (written as 16u), int16 (16s) or single (32f); any other
%   class is refused, never cast. The container is written to a new file
%   beside PATH and renamed over PATH only once complete: after any error,
%   a full disk or Ctrl-C, an existing PATH is unchanged and no temporary
%   file is left. A new file gets the mode 0666 less the umask. A replaced
%   file's owner and group, ACL and mode pass to the new file, private
%   until then, before any data is written; where they cannot (another
%   user's file), the old file is rewritten where it stands, as raw2zel
%   does, and is not whole after an error. A symbolic link at PATH stays a
%   link: the file it names is written. Nothing is synced to disk: a power
%   cut soon after may lose the new file's contents (see docs/matlab.md).
%
%   Errors (identifier, then the message, which begins with PATH):
%     zel:type    'PATH: samples must be uint16, int16 or single, not double'
%     zel:format  'PATH: dimensions don't fit the container header (...)'
%                 (W or H above 65535, Z above 255), or more than 3-D
%     zel:io      'PATH: cannot write: ...', 'PATH: is a directory',
%                 'PATH: cannot write beside it: ...',
%                 'PATH: cannot give the new file the access of the old one: ...'
%
%   Example:
%     [x, y, z] = ndgrid(1:64, 1:48, 1:16);
%     ball = single(sqrt((x - 32).^2 + (y - 24).^2 + (z - 8).^2) < 12);
%     zelwrite('ball.zel', ball);          % 64 x 48 x 16, type 32f
%
%   See also ZELREAD, ZELINFO, ZELWRITE_RAW.

% SPDX-License-Identifier: MIT
[w, h, z, type] = zel_volume_of(volume, path);
code = mod(type.code, 256);
header = uint8([mod(w, 256), floor(w / 256), mod(h, 256), floor(h / 256), z, code]);
zel_write_whole(path, header, volume, type);
end
