function entry = zel_raw_entry(path)
%ZEL_RAW_ENTRY  The last entry of path, from which a raw volume is read: a
%   directory's name, a space in it included, plays no part.

% SPDX-License-Identifier: MIT
entry = zel_text(path);
separators = strfind(entry, '/');
if ispc
  separators = [separators strfind(entry, '\')];
end
if ~isempty(separators)
  entry = entry(max(separators) + 1:end);
end
end
