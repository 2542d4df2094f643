function [slices, strict] = zel_read_options(path, args)
%ZEL_READ_OPTIONS  The optional SLICES and 'strict', VALUE of a read:
%   slices is 'all' for the whole volume, else a row of 1-based z indices.

% SPDX-License-Identifier: MIT
slices = 'all';
strict = true;
% MATLAB's "strict" is a string, not a char row: read as one all the same.
for i = 1:numel(args)
  if isstring(args{i})
    args{i} = char(args{i});
  end
end
if ~isempty(args) && ~ischar(args{1})
  slices = args{1};
  if ~isnumeric(slices) || ~isreal(slices) || any(slices(:) ~= round(slices(:)))
    zel_fail('argument', path, 'SLICES must be whole numbers (1-based z indices)');
  end
  slices = double(reshape(slices, 1, []));
  args = args(2:end);
end
if mod(numel(args), 2) ~= 0
  zel_fail('argument', path, 'options come in pairs: ''strict'', true or false');
end
for i = 1:2:numel(args)
  if ~ischar(args{i}) || ~strcmpi(args{i}, 'strict')
    zel_fail('argument', path, 'the only option is ''strict''');
  end
  value = args{i + 1};
  if ~(islogical(value) || isnumeric(value)) || ~isscalar(value)
    zel_fail('argument', path, '''strict'' takes true or false');
  end
  strict = logical(value);
end
end
