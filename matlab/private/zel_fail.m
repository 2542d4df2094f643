function zel_fail(kind, file, problem)
%ZEL_FAIL  Raise the error zel:KIND whose message begins with the file's name.

% SPDX-License-Identifier: MIT
% The text goes through '%s' so that a backslash or percent sign in a
% file's name reaches the message as it is.
error(['zel:' kind], '%s', [zel_text(file) ': ' problem]);
end
