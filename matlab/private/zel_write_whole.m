function zel_write_whole(path, header, array, type)
%ZEL_WRITE_WHOLE  Write the header bytes and the array's samples,
%   little-endian, to a new file beside path, and rename it over path only
%   once all are written and closed: path is whole or as it was, whatever
%   stops the write, an error or Ctrl-C. A link at path is written through,
%   and a replaced file's access passes to the new one before any data.

% SPDX-License-Identifier: MIT
target = zel_final_entry(path);
if exist(target, 'dir') == 7
  zel_fail('io', path, 'is a directory');
end
old = replaced_file(target);
if isempty(old)
  temporary = name_beside(path, target);
  % From before its creation on, the temporary is closed and removed
  % whatever stops this function, unless it has been renamed into place.
  cleanup = onCleanup(@() zel_discard(temporary));
  [fid, message] = fopen(temporary, 'w', 'ieee-le');
else
  % Private from its creation on, and given the old file's access before
  % any data: never readable by anyone who could not read the old file.
  temporary = zel_private_file(path, [stem_beside(target) 'XXXXXX']);
  cleanup = onCleanup(@() zel_discard(temporary));
  [fid, message] = fopen(temporary, 'w', 'ieee-le');
  if fid >= 0 && ~zel_keep_access(path, target, old, temporary)
    % The new file cannot take the old one's owner and group (only root
    % may give a file away), or an ACL it cannot be given is in play: the
    % old file is rewritten where it stands, keeping all its access, as
    % raw2zel does.
    clear cleanup
    write_in_place(path, target, header, array, type);
    return
  end
end
if fid < 0
  zel_fail('io', path, ['cannot write beside it: ' message]);
end
write_samples(fid, path, header, array, type);
% Buffered samples reach the file system here: a full disk may only show now.
if fclose(fid) ~= 0
  zel_fail('io', path, 'cannot write: the file system refused the last samples (full?)');
end
% Octave's fclose reports success when its last flush failed: the length
% on disk is what tells.
check_length(temporary, path, header, array, type);
[done, message] = zel_rename(temporary, target);
if ~done
  zel_fail('io', path, ['cannot rename the written file into place: ' message]);
end
end

function old = replaced_file(target)
% The zel_status of the regular file that the new one replaces, or [].
% Windows has no owner, group or mode bits of this kind to keep.
old = [];
if ~ispc
  status = zel_status(target, false);
  if strcmp(status.kind, '-')
    old = status;
  end
end
end

function write_in_place(path, target, header, array, type)
% Keeps the file's owner, group and access whole, but a failure part way
% leaves it part written.
[fid, message] = fopen(target, 'w', 'ieee-le');
if fid < 0
  zel_fail('io', path, ['cannot write: ' message]);
end
cleanup = onCleanup(@() close_if_open(fid));
write_samples(fid, path, header, array, type);
if fclose(fid) ~= 0
  zel_fail('io', path, 'cannot write: the file system refused the last samples (full?)');
end
check_length(target, path, header, array, type);
end

function check_length(written, path, header, array, type)
listing = dir(written);
expected = numel(header) + numel(array) * type.bytes;
if numel(listing) ~= 1 || listing.bytes ~= expected
  zel_fail('io', path, sprintf(['cannot write: %d of %d bytes reached the file system ' ...
                                '(full?)'], sum([listing.bytes]), expected));
end
end

function close_if_open(fid)
if any(fopen('all') == fid)
  fclose(fid);
end
end

function write_samples(fid, path, header, array, type)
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
end

function stem = stem_beside(target)
% The start of a hidden name in target's directory, made of letters,
% digits, dots and dashes only.
[directory, base, extension] = fileparts(target);
stem = [base extension];
stem = stem(ismember(stem, ['a':'z' 'A':'Z' '0':'9' '._-']));
stem = fullfile(directory, ['.' stem(1:min(end, 60)) '.zel-']);
end

function temporary = name_beside(path, target)
% A name for a new file in target's directory, hidden and unguessable.
for attempt = 1:100
  [ignored, leaf] = fileparts(tempname());
  leaf = leaf(ismember(leaf, ['a':'z' 'A':'Z' '0':'9' '_-']));
  temporary = [stem_beside(target) leaf];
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
