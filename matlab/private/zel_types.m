function types = zel_types()
%ZEL_TYPES  The three sample types: token, header code, class, bytes a sample.

% SPDX-License-Identifier: MIT
types = struct('token', {'16u', '16s', '32f'}, 'code', {16, -16, 32}, ...
               'class', {'uint16', 'int16', 'single'}, 'bytes', {2, 2, 4});
end
