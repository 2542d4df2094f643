function volume = zelread_raw(path, varargin)
%ZELREAD_RAW  Read a raw volume NAME_WxHxZxTYPE by its name.
%   VOLUME = ZELREAD_RAW(PATH) reads the headerless file at PATH, whose
%   dimensions and type are read from its own name (the last entry of
%   PATH: a space in a directory's name is no trap) exactly as raw2zel
%   reads a name (see ZEL_PARSE_NAME: '064' is octal). The
%   rest is as ZELREAD: an array of size [W H Z] of class uint16, int16 or
%   single, the samples little-endian.
%
%   VOLUME = ZELREAD_RAW(PATH, SLICES) reads only those slices (1-based).
%   ZELREAD_RAW(..., 'strict', false) accepts a longer file.
%
%   Errors (identifier, then the message, which begins with PATH):
%     zel:name      'PATH: can't parse input filename'
%                   'PATH: dimensions don't fit the container header'
%                   'PATH: unknown type token ''16u.raw'': ...'
%     zel:format    'PATH: short by N bytes (...)', 'PATH: N bytes over (...)'
%     zel:io        'PATH: cannot open: ...'
%     zel:argument  SLICES outside 1..Z; an unknown option
%
%   Example:
%     path = zelwrite_raw('ball', zeros(64, 48, 16, 'uint16'));
%     volume = zelread_raw(path);        % 'ball_64x48x16x16u': 64 x 48 x 16
%
%   See also ZEL_PARSE_NAME, ZELWRITE_RAW, ZELREAD.

% SPDX-License-Identifier: MIT
[slices, strict] = zel_read_options(path, varargin);
try
  name = zel_parse_name(zel_raw_entry(path));
catch failure
  % Said of the path given, as every error here.
  zel_fail('name', path, regexprep(failure.message, '^.*?: ', '', 'once'));
end
type = zel_type_of_code(name.code);
if name.code == 0 || isempty(type)
  zel_fail('name', path, sprintf(['unknown type token ''%s'': the samples cannot be typed ' ...
                                  '(known: ''16u'', ''16s'', ''32f'')'], name.token));
end
[fid, file_bytes] = zel_open(path);
closer = onCleanup(@() fclose(fid));
volume = zel_read_volume(fid, path, 0, file_bytes, name.w, name.h, name.z, type, slices, strict);
end
