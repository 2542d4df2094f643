function volume = zelread(path, varargin)
%ZELREAD  Read a raw2zel container as an array of size [W H Z].
%   VOLUME = ZELREAD(PATH) reads the container at PATH, a 6-byte header
%   and the samples, whole. VOLUME is of class uint16 (16u), int16 (16s)
%   or single (32f), as the header says, and of size [W H Z]: W varies
%   fastest, as in the file, so VOLUME(x, y, z) is the sample at x, y of
%   slice z (all 1-based). A single slice (Z = 1) gives a W x H matrix.
%
%   VOLUME = ZELREAD(PATH, SLICES) reads only the slices SLICES (1-based z
%   indices, in any order), seeking past the others: a volume larger than
%   memory reads a slice at a time. VOLUME is then [W H numel(SLICES)].
%
%   ZELREAD(..., 'strict', false) accepts a file longer than its header
%   promises and reads the volume alone; a shorter file is an error
%   either way.
%
%   Errors (identifier, then the message, which begins with PATH):
%     zel:format    'PATH: shorter than the header'
%                   'PATH: unknown type code N'
%                   'PATH: short by N bytes (the volume needs ...)'
%                   'PATH: N bytes over (...)'  (strict only)
%     zel:io        'PATH: cannot open: ...', 'PATH: is a directory'
%     zel:argument  SLICES outside 1..Z or not whole numbers; an unknown option
%
%   Example:
%     zelwrite('ball.zel', zeros(64, 48, 16, 'single'));
%     volume = zelread('ball.zel');        % 64 x 48 x 16 single
%     middle = zelread('ball.zel', 8);     % 64 x 48: slice 8 alone
%     % imagesc(middle.') shows it upright: rows are y, columns x
%
%   See also ZELINFO, ZELWRITE, ZELREAD_RAW.

% SPDX-License-Identifier: MIT
[slices, strict] = zel_read_options(path, varargin);
[fid, file_bytes] = zel_open(path);
closer = onCleanup(@() fclose(fid));
try
  head = zel_read_header(fid, path, file_bytes);
  type = zel_type_of_code(head.code);
  if isempty(type)
    zel_fail('format', path, sprintf('unknown type code %d', head.code));
  end
  volume = zel_read_volume(fid, path, 6, file_bytes, head.w, head.h, head.z, type, slices, strict);
catch failure
  % A raw volume given here says which reader fits it.
  if ~strcmp(failure.identifier, 'zel:format') || ~named_raw(path)
    rethrow(failure);
  end
  error('zel:format', '%s', [failure.message '; its name reads as a raw volume''s ' ...
                             '(NAME_WxHxZxTYPE): read it with zelread_raw']);
end
end

function raw = named_raw(path)
% Whether the path's last entry reads as a raw volume's name of a known type.
try
  raw = zel_parse_name(zel_raw_entry(path)).code ~= 0;
catch
  raw = false;
end
end
