function status = zel_status(file, follow)
%ZEL_STATUS  What stands at file: kind is its type as ls shows it ('-' a
%   regular file, 'd', 'l', ...; '' where nothing can be found), mode its
%   permission bits (07777), uid and gid its owner and group. A link at the
%   end is followed where follow is true.

% SPDX-License-Identifier: MIT
status = struct('kind', '', 'mode', 0, 'uid', -1, 'gid', -1);
if zel_is_octave()
  if follow
    [info, failed] = feval('stat', file);
  else
    [info, failed] = feval('lstat', file);
  end
  if failed == 0
    status = struct('kind', info.modestr(1), 'mode', bitand(info.mode, 4095), 'uid', ...
                    info.uid, 'gid', info.gid);
  end
  return
end
% MATLAB has no stat; ls -n gives the same, with the owner and group as numbers.
options = '-ldn';
if follow
  options = '-ldnL';
end
[failed, listing] = zel_shell(['LC_ALL=C ls ' options ' -- "$1" 2>/dev/null'], file);
fields = regexp(listing, '\S+', 'match');
if failed == 0 && numel(fields) >= 4 && numel(fields{1}) >= 10
  shown = fields{1};
  status = struct('kind', shown(1), 'mode', mode_of(shown), 'uid', str2double(fields{3}), ...
                  'gid', str2double(fields{4}));
end
end

function mode = mode_of(shown)
% 'drwsr-x--T' as bits: a letter grants, but S and T stand for the
% set-ID and sticky bits without the execute bit.
letters = shown(2:10);
granted = letters ~= '-' & letters ~= 'S' & letters ~= 'T';
mode = sum([256 128 64 32 16 8 4 2 1] .* granted);
special = [any(letters(3) == 'sS') any(letters(6) == 'sS') any(letters(9) == 'tT')];
mode = mode + sum([2048 1024 512] .* special);
end
