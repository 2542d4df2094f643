function path = zelwrite_raw(base, volume)
%ZELWRITE_RAW  Write an array as the raw volume BASE_WxHxZxTYPE.
%   PATH = ZELWRITE_RAW(BASE, VOLUME) writes VOLUME's samples, little-endian
%   and without a header, to the file named as raw2zel's unpack names it,
%   sprintf('%s_%dx%dx%dx%s', BASE, W, H, Z, TYPE), and returns that name.
%   BASE may hold directories. VOLUME is taken as ZELWRITE takes it, and
%   the file is written as ZELWRITE writes it: whole or not at all, a
%   replaced file's access kept, a link written through.
%
%   Errors (identifier, then the message, which begins with the file's name):
%     zel:type    'BASE: samples must be uint16, int16 or single, not double'
%     zel:format  'BASE: dimensions don't fit the container header (...)'
%     zel:name    'PATH: the composed name passes 255 characters'
%                 (raw2zel refuses it too)
%     zel:io      'PATH: cannot write: ...'
%
%   Example:
%     path = zelwrite_raw('ball', zeros(64, 48, 16, 'int16'));
%     % path is 'ball_64x48x16x16s'
%
%   See also ZELREAD_RAW, ZEL_PARSE_NAME, ZELWRITE.

% SPDX-License-Identifier: MIT
[w, h, z, type] = zel_volume_of(volume, base);
path = sprintf('%s_%dx%dx%dx%s', zel_text(base), w, h, z, type.token);
% raw2zel composes the name in 256 bytes, its NUL included.
if numel(zel_bytes(path)) >= 256
  zel_fail('name', path, 'the composed name passes 255 characters');
end
zel_write_whole(path, [], volume, type);
end
