function target = zel_read_link(link)
%ZEL_READ_LINK  The text of the symbolic link, or '' where it cannot be read.

% SPDX-License-Identifier: MIT
if zel_is_octave()
  [target, failed] = feval('readlink', link);
  if failed ~= 0
    target = '';
  end
  return
end
[failed, target] = zel_shell('readlink -- "$1" 2>/dev/null', link);
if failed ~= 0
  target = '';
elseif ~isempty(target) && target(end) == char(10)
  target = target(1:end - 1);
end
end
