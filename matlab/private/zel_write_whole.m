function zel_write_whole(path, header, array, type)
%ZEL_WRITE_WHOLE  Write the header bytes and the array's samples,
%   little-endian, to a new file beside path, and rename it over path only
%   once all are written and closed: path is whole or as it was, whatever
%   stops the write, an error or Ctrl-C.

% SPDX-License-Identifier: MIT
target = zel_text(path);
if exist(target, 'dir') == 7
  zel_fail('io', path, 'is a directory');
end
temporary = name_beside(path, target);
% From before its creation on, the temporary is closed and removed
% whatever stops this function, unless it has been renamed into place.
cleanup = onCleanup(@() zel_discard(temporary));
[fid, message] = fopen(temporary, 'w', 'ieee-le');
if fid < 0
  zel_fail('io', path, ['cannot write beside it: ' message]);
end
if ~isempty(header) && fwrite(fid, header, 'uint8') ~= numel(header)
  fail_write(fid, path);
end
if strcmp(type.class, 'single') && numel(array) == 1 && isnan(array)
  % Octave keeps a 1 x 1 single as a scalar, which fwrite passes through
  % double, setting the quiet bit of a signalling NaN; arrays go out as
  % their bits, and so does this one.
  written = fwrite(fid, typecast(reshape(array, [], 1), 'uint32'), 'uint32');
else
  written = fwrite(fid, array, type.class);
end
if written ~= numel(array)
  fail_write(fid, path);
end
% Buffered samples reach the file system here: a full disk may only show now.
if fclose(fid) ~= 0
  zel_fail('io', path, 'cannot write: the file system refused the last samples (full?)');
end
[done, message] = zel_rename(temporary, target);
if ~done
  zel_fail('io', path, ['cannot rename the written file into place: ' message]);
end
end

function temporary = name_beside(path, target)
% A name for a new file in target's directory, hidden and unguessable,
% made of letters, digits, dots and dashes only.
[directory, base, extension] = fileparts(target);
stem = [base extension];
stem = stem(ismember(stem, ['a':'z' 'A':'Z' '0':'9' '._-']));
stem = stem(1:min(end, 60));
for attempt = 1:100
  [ignored, leaf] = fileparts(tempname());
  leaf = leaf(ismember(leaf, ['a':'z' 'A':'Z' '0':'9' '_-']));
  temporary = fullfile(directory, ['.' stem '.zel-' leaf]);
  if ~exist(temporary, 'file')
    return
  end
end
zel_fail('io', path, 'no free temporary name beside it');
end

function fail_write(fid, path)
[message, number] = ferror(fid);
if isempty(message) || number == 0
  message = 'the file system refused the samples (full?)';
end
zel_fail('io', path, ['cannot write: ' message]);
end
