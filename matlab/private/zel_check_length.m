function zel_check_length(path, have, expected, strict)
%ZEL_CHECK_LENGTH  The file's sample bytes against the volume's, in
%   zel-info's words.

% SPDX-License-Identifier: MIT
if have < expected
  zel_fail('format', path, sprintf(['short by %.0f bytes (the volume needs %.0f bytes of ' ...
                                    'samples, the file has %.0f)'], expected - have, expected, have));
end
if have > expected && strict
  zel_fail('format', path, sprintf(['%.0f bytes over (the volume needs %.0f bytes of samples, ' ...
                                    'the file has %.0f; ''strict'', false reads the volume alone)'], ...
                                   have - expected, expected, have));
end
end
