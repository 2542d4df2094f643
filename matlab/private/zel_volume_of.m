function [w, h, z, type] = zel_volume_of(array, path)
%ZEL_VOLUME_OF  The dimensions and sample type of an array to write,
%   refusing any class but uint16, int16 and single (never a cast) and any
%   size the header cannot hold.

% SPDX-License-Identifier: MIT
type = [];
types = zel_types();
for i = 1:numel(types)
  if isa(array, types(i).class)
    type = types(i);
  end
end
if isempty(type) || ~isreal(array) || issparse(array)
  what = class(array);
  if ~isreal(array)
    what = ['complex ' what];
  end
  zel_fail('type', path, ['samples must be uint16, int16 or single, not ' what]);
end
if ndims(array) > 3
  zel_fail('format', path, sprintf('a volume is [W H Z] or [W H], not %d-D', ndims(array)));
end
w = size(array, 1);
h = size(array, 2);
z = size(array, 3);
if w > 65535 || h > 65535 || z > 255
  zel_fail('format', path, sprintf(['dimensions don''t fit the container header ' ...
                                    '(W=%d H=%d Z=%d; at most W=65535 H=65535 Z=255)'], w, h, z));
end
end
