function [scanned, base, w, h, z, token] = zel_scan_name(bytes)
%ZEL_SCAN_NAME  Scan a raw volume's name (its bytes) as raw2zel does:
%   "%s %i %i %i %s" after the three rightmost lowercase x and the last _
%   turned into spaces. scanned is false where raw2zel cannot parse it.

% SPDX-License-Identifier: MIT
scanned = false;
base = [];
w = 0;
h = 0;
z = 0;
token = [];
% raw2zel copies the path into a work buffer of 65,536 bytes, its NUL
% included; a NUL ends a C string early, and no path holds one.
if numel(bytes) >= 65536 || any(bytes == 0)
  return
end
text = bytes;
for i = 1:3
  found = find(text == 'x', 1, 'last');
  if isempty(found)
    break
  end
  text(found) = ' ';
end
found = find(text == '_', 1, 'last');
if ~isempty(found)
  text(found) = ' ';
end
% Space, \t, \n, \v, \f and \r separate; no other byte does.
white = text == ' ' | (text >= 9 & text <= 13);
digits = digit_values(text);
at = 1;
[base, at] = scan_word(text, white, at);
if isempty(at)
  return
end
[w, at] = scan_integer(text, white, digits, at);
if isempty(at)
  return
end
[h, at] = scan_integer(text, white, digits, at);
if isempty(at)
  return
end
[z, at] = scan_integer(text, white, digits, at);
if isempty(at)
  return
end
[token, at] = scan_word(text, white, at);
scanned = ~isempty(at);
end

function values = digit_values(text)
% Each byte's value as a digit of base 16, or -1.
values = -ones(size(text));
decimal = text >= '0' & text <= '9';
values(decimal) = text(decimal) - '0';
lowercase = text >= 'a' & text <= 'f';
values(lowercase) = text(lowercase) - 'a' + 10;
uppercase = text >= 'A' & text <= 'F';
values(uppercase) = text(uppercase) - 'A' + 10;
end

function at = skip_white_space(white, at)
while at <= numel(white) && white(at)
  at = at + 1;
end
end

function [word, at] = scan_word(text, white, at)
% A run of non-white-space bytes; at is empty where there is none or it
% passes the 255 bytes raw2zel keeps of a word.
at = skip_white_space(white, at);
stop = at;
while stop <= numel(text) && ~white(stop)
  stop = stop + 1;
end
word = text(at:stop - 1);
if stop == at || stop - at >= 256
  at = [];
else
  at = stop;
end
end

function [value, at] = scan_integer(text, white, digits, at)
% A C integer of automatic base; at is empty where no digit follows the
% sign or prefix, or the value leaves the signed 32-bit range.
value = 0;
n = numel(text);
at = skip_white_space(white, at);
negative = at <= n && text(at) == '-';
if at <= n && (text(at) == '-' || text(at) == '+')
  at = at + 1;
end
base = 10;
if at + 1 <= n && text(at) == '0' && (text(at + 1) == 'x' || text(at + 1) == 'X')
  base = 16;
  at = at + 2;
elseif at <= n && text(at) == '0'
  base = 8;
end
if negative
  limit = 2^31;
else
  limit = 2^31 - 1;
end
first = at;
while at <= n && digits(at) >= 0 && digits(at) < base
  value = value * base + digits(at);
  if value > limit
    at = [];
    return
  end
  at = at + 1;
end
if at == first
  at = [];
  return
end
if negative
  value = -value;
end
end
