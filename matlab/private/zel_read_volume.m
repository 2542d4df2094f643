function volume = zel_read_volume(fid, path, offset, file_bytes, w, h, z, type, slices, strict)
%ZEL_READ_VOLUME  The samples of a W x H x Z volume at offset in the open
%   file: all of them, or the slices asked for, each run of consecutive
%   slices in one read and the rest skipped by seeking.

% SPDX-License-Identifier: MIT
plane = w * h;
zel_check_length(path, file_bytes - offset, plane * z * type.bytes, strict);
precision = ['*' type.class];
if ischar(slices)
  slices = 1:z;
end
if any(slices < 1 | slices > z)
  bad = slices(slices < 1 | slices > z);
  zel_fail('argument', path, sprintf('slice %.0f is outside 1..%d', bad(1), z));
end
if ~isempty(slices) && isequal(slices, slices(1):slices(end))
  % One run of slices, a slice or a slab: read into place, without the
  % copy that filling a larger array costs.
  seek(fid, path, offset + (slices(1) - 1) * plane * type.bytes);
  volume = fread(fid, plane * numel(slices), precision);
  check_count(path, numel(volume), plane * numel(slices));
  volume = reshape(volume, [w h numel(slices)]);
  return
end
volume = zeros([w h numel(slices)], type.class);
first = 1;
while first <= numel(slices)
  last = first;
  while last < numel(slices) && slices(last + 1) == slices(last) + 1
    last = last + 1;
  end
  count = last - first + 1;
  seek(fid, path, offset + (slices(first) - 1) * plane * type.bytes);
  run = fread(fid, plane * count, precision);
  check_count(path, numel(run), plane * count);
  volume(:, :, first:last) = reshape(run, [w h count]);
  first = last + 1;
end
end

function seek(fid, path, offset)
if fseek(fid, offset, 'bof') ~= 0
  zel_fail('io', path, sprintf('cannot seek to byte %.0f', offset));
end
end

function check_count(path, got, wanted)
% The length was checked beforehand: a file that shrinks while it is read
% ends up here.
if got < wanted
  zel_fail('io', path, sprintf('read %.0f of %.0f samples: the file changed while it was read', ...
                               got, wanted));
end
end
