function target = zel_final_entry(path)
%ZEL_FINAL_ENTRY  The directory entry that path's final symbolic links lead
%   to, followed as raw2zel follows them: a link at path stays a link, and
%   the file it names is replaced, or created where it dangles.

% SPDX-License-Identifier: MIT
target = zel_text(path);
if ispc
  return
end
for links = 0:40
  entry = zel_status(target, false);
  if ~strcmp(entry.kind, 'l')
    return
  end
  directory = fileparts(target);
  if isempty(directory)
    directory = '.';
  end
  if ~may_follow(zel_status(directory, true), entry)
    zel_fail('io', path, ['cannot write: Permission denied (another user''s link in a ' ...
                          'sticky directory, which fs.protected_symlinks keeps from being followed)']);
  end
  name = zel_read_link(target);
  if isempty(name)
    zel_fail('io', path, 'cannot write: its link cannot be read');
  end
  if name(1) ~= '/'
    if directory(end) ~= '/'
      directory = [directory '/'];
    end
    name = [directory name];
  end
  target = name;
end
zel_fail('io', path, 'cannot write: Too many levels of symbolic links');
end

function yes = may_follow(directory, link)
% As open() would follow it for this process: in a sticky world-writable
% directory such as /tmp, where fs.protected_symlinks is on, only the
% process's own links and the directory owner's. Another user's link there
% would aim the file written at a place she picked.
shared = 512 + 2;
yes = bitand(directory.mode, shared) ~= shared || link.uid == effective_uid() || ...
      link.uid == directory.uid || protected_symlinks() == 0;
end

function uid = effective_uid()
if zel_is_octave()
  uid = feval('geteuid');
else
  [failed, shown] = zel_shell('id -u');
  uid = str2double(shown);
  if failed ~= 0
    uid = NaN;
  end
end
end

function level = protected_symlinks()
% Taken to be on where it cannot be read.
level = 1;
fid = fopen('/proc/sys/fs/protected_symlinks', 'r');
if fid >= 0
  read = fscanf(fid, '%d', 1);
  fclose(fid);
  if ~isempty(read)
    level = read;
  end
end
end
