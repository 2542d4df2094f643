function name = zel_private_file(path, template)
%ZEL_PRIVATE_FILE  Create a new empty file named after template, whose last
%   six characters are XXXXXX, and return its name. It is created with the
%   mode 0600, so that whatever the umask or the directory's default ACL,
%   no one but its owner may open it until it is given other access.

% SPDX-License-Identifier: MIT
if zel_is_octave()
  [fid, name, message] = feval('mkstemp', template);
  if fid >= 0
    fclose(fid);
    return
  end
else
  [failed, name] = zel_shell('mktemp -- "$1" 2>&1', template);
  if failed == 0 && ~isempty(name) && name(end) == char(10)
    name = name(1:end - 1);
    return
  end
  message = name;
end
zel_fail('io', path, ['cannot write beside it: ' strtrim(message)]);
end
