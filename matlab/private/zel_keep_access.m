function kept = zel_keep_access(path, old_file, old, new_file)
%ZEL_KEEP_ACCESS  Give the new file, still empty and private, the owner and
%   group, ACL and mode of the old file, whose zel_status is old, in that
%   order, as raw2zel does. False where the new file cannot have the old
%   one's owner and group, or has or should have an ACL that cannot be
%   copied here: the old file is then to be written where it stands.

% SPDX-License-Identifier: MIT
% The owner goes first, since changing it clears the set-user-ID bits
% that the mode then restores; the ACL goes before the mode, so that the
% mode never opens a default ACL's entries. Where either file has more
% than the base entries, getfacl and setfacl copy the old file's ACL, or
% replace the default ACL's entries with none where it had none. Without
% them, a file with an ACL (ls shows a +) is left to be written in place,
% which keeps all its access.
script = ['exec 2>&1; if [ -n "$3" ]; then chown -- "$3" "$2" >/dev/null || exit 3; fi; ' ...
          'if command -v getfacl >/dev/null && command -v setfacl >/dev/null; then ' ...
          'extended=$(getfacl -sp -- "$1" "$2") || exit 1; if [ -n "$extended" ]; then ' ...
          'acl=$(getfacl -cn -- "$1") && printf "%s\n" "$acl" | setfacl --set-file=- -- "$2" ' ...
          '|| exit 1; fi; ' ...
          'elif LC_ALL=C ls -ld -- "$1" "$2" | grep -q "^..........+"; then exit 3; fi; ' ...
          'chmod -- "$4" "$2"'];
[failed, message] = zel_shell(script, old_file, new_file, owner_to_give(old, new_file), ...
                              sprintf('%o', old.mode));
kept = failed == 0;
if failed ~= 0 && failed ~= 3
  zel_fail('io', path, ['cannot give the new file the access of the old one: ' strtrim(message)]);
end
end

function owner = owner_to_give(old, new_file)
% '' where the new file has the old one's owner and group already, which
% Octave finds without starting chown; MATLAB's look would start ls.
owner = sprintf('%d:%d', old.uid, old.gid);
if zel_is_octave()
  new = zel_status(new_file, false);
  if new.uid == old.uid && new.gid == old.gid
    owner = '';
  end
end
end
