function type = zel_type_of_code(code)
%ZEL_TYPE_OF_CODE  The sample type of a header code; empty for an unknown one.

% SPDX-License-Identifier: MIT
type = [];
types = zel_types();
for i = 1:numel(types)
  if types(i).code == code
    type = types(i);
  end
end
end
