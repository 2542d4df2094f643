# SPDX-License-Identifier: MIT
"""Read and write raw2zel containers and raw volumes as numpy arrays.

A container is a 6-byte little-endian header (W, H as 16 bits, Z and the
sample-type code as 8 bits) followed by the samples. A raw volume holds
only samples; its dimensions and type live in its name, NAME_WxHxZxTYPE.
This package reads both as raw2zel does, byte for byte, and writes both
whole or not at all.

Arrays are indexed ``array[z, y, x]``: shape (Z, H, W), W varying fastest,
exactly the order of the samples in the file. Sample types map to numpy
dtypes as ``16u`` -> ``<u2``, ``16s`` -> ``<i2`` and ``32f`` -> ``<f4``.

Containers:
    open(path, mode="r", strict=True)   numpy.memmap over the samples
    load(path, strict=True)             the samples in memory
    header(path)                        Header(w, h, z, token, code)
    save(path, array)                   writes a container

Raw volumes, read by their names:
    parse_name(name)                    RawName(base, w, h, z, token, code)
    open_raw(path, mode="r", strict=True)
    load_raw(path, strict=True)
    save_raw(base, array)               writes BASE_WxHxZxTYPE, returns it

Every problem with a file's contents or name raises FormatError (a
ValueError) whose message begins with the file's name.

Example:
    >>> import numpy as np, zel
    >>> zel.save("ball.zel", np.zeros((16, 48, 64), dtype=np.float32))
    >>> zel.header("ball.zel")
    Header(w=64, h=48, z=16, token='32f', code=32)
    >>> zel.open("ball.zel").shape
    (16, 48, 64)
"""

import builtins
import collections
import errno
import os
import stat

import numpy as np

__all__ = [
    "FormatError", "Header", "RawName", "open", "load", "header", "save", "parse_name",
    "open_raw", "load_raw", "save_raw", "HEADER_SIZE",
]
__version__ = "1.6.0"

HEADER_SIZE = 6

# The three sample types: token, header code, little-endian dtype.
_TYPES = (("16u", 16, "<u2"), ("16s", -16, "<i2"), ("32f", 32, "<f4"))
_UNKNOWN_CODE = 0
_UNKNOWN_TOKEN = "XXX"
_MAX_W = 0xFFFF
_MAX_H = 0xFFFF
_MAX_Z = 0xFF
# raw2zel keeps every text it scans or composes in 256 bytes, and scans a
# path in a work buffer of 65,536.
_TEXT_CAPACITY = 256
_PATH_CAPACITY = 65536
_WHITE_SPACE = b" \t\n\v\f\r"
_MEMMAP_MODES = ("r", "r+", "c", "readonly", "readwrite", "copyonwrite")
# Symbolic links followed to the output's real entry, as the kernel allows.
_MAX_LINKS = 40
_ACCESS_ACL = "system.posix_acl_access"

_CANT_PARSE = "can't parse input filename"
_DONT_FIT = "dimensions don't fit the container header"


class FormatError(ValueError):
    """A file's name or contents are not what raw2zel reads or writes.

    ``str(error)`` names the file first: ``"vol.zel: short by 12 bytes"``.
    The file is also in ``error.filename``.
    """

    def __init__(self, filename, problem):
        super().__init__(f"{_display(filename)}: {problem}")
        self.filename = filename
        self.problem = problem


Header = collections.namedtuple("Header", "w h z token code")
Header.__doc__ = """A container's header: W, H, Z, the type's token and its code.

token is "16u", "16s" or "32f", or "XXX" for any other code, as raw2zel
unpacks it; code is the signed byte the header holds."""

RawName = collections.namedtuple("RawName", "base w h z token code")
RawName.__doc__ = """A raw volume's name as raw2zel reads it: base name, W, H, Z, token, code.

code is 0 for a token that is none of "16u", "16s" and "32f"."""


def _display(filename):
    return os.fsdecode(filename) if isinstance(filename, (bytes, os.PathLike)) else str(filename)


def _code_from_token(token):
    for name, code, _ in _TYPES:
        if token == name:
            return code
    return _UNKNOWN_CODE


def _token_from_code(code):
    for name, known, _ in _TYPES:
        if code == known:
            return name
    return _UNKNOWN_TOKEN


def _dtype_from_code(code):
    for _, known, dtype in _TYPES:
        if code == known:
            return np.dtype(dtype)
    return None


# ---- Names.


def _skip_white_space(text, at):
    while at < len(text) and text[at] in _WHITE_SPACE:
        at += 1
    return at


def _scan_word(text, at):
    """The run of non-white-space bytes at `at`: (word, end), or None."""
    at = _skip_white_space(text, at)
    end = at
    while end < len(text) and text[end] not in _WHITE_SPACE:
        end += 1
    if end == at or end - at >= _TEXT_CAPACITY:
        return None
    return bytes(text[at:end]), end


def _digit_value(byte, base):
    if 0x30 <= byte <= 0x39:
        value = byte - 0x30
    elif 0x61 <= byte <= 0x66:
        value = byte - 0x61 + 10
    elif 0x41 <= byte <= 0x46:
        value = byte - 0x41 + 10
    else:
        return -1
    return value if value < base else -1


def _scan_integer(text, at):
    """A C integer of automatic base at `at`: (value, end), or None when no
    digit follows the sign or prefix or the value leaves 32 bits."""
    at = _skip_white_space(text, at)
    negative = at < len(text) and text[at] == 0x2D
    if at < len(text) and text[at] in b"+-":
        at += 1
    base = 10
    if text[at:at + 2] in (b"0x", b"0X"):
        base = 16
        at += 2
    elif text[at:at + 1] == b"0":
        base = 8
    limit = 2**31 if negative else 2**31 - 1
    magnitude = 0
    digits = at
    while at < len(text):
        digit = _digit_value(text[at], base)
        if digit < 0:
            break
        magnitude = magnitude * base + digit
        if magnitude > limit:
            return None
        at += 1
    if at == digits:
        return None
    return (-magnitude if negative else magnitude), at


def _replace_separators(text):
    # The three rightmost lowercase x and the last _ split the fields.
    for _ in range(3):
        found = text.rfind(b"x")
        if found < 0:
            break
        text[found] = 0x20
    found = text.rfind(b"_")
    if found >= 0:
        text[found] = 0x20


def _scan_name(name):
    """(base, w, h, z, token) as bytes and ints, or None where raw2zel
    cannot parse the name."""
    if b"\0" in name or len(name) >= _PATH_CAPACITY:
        return None
    text = bytearray(name)
    _replace_separators(text)
    items = []
    at = 0
    for scan in (_scan_word, _scan_integer, _scan_integer, _scan_integer, _scan_word):
        item = scan(text, at)
        if item is None:
            return None
        value, at = item
        items.append(value)
    return tuple(items)


def parse_name(name):
    """Reads a raw volume's name as raw2zel reads it when packing.

    name is a path (str, bytes or path-like), directories included, as it
    would be given to raw2zel. The three rightmost lowercase "x" and the
    last "_" split the fields; numbers read as C integers ("064" is octal
    52, "0x1F" hexadecimal 31); white space anywhere, directories included,
    ends the base name. Returns RawName(base, w, h, z, token, code), with
    base and token of the type name was given in (str, or bytes for bytes);
    code is 0 for a token raw2zel does not know.

    Raises FormatError with "can't parse input filename" where raw2zel
    prints that, and with "dimensions don't fit the container header" where
    W or H passes 0..65535 or Z 0..255.

    >>> zel.parse_name("data/vol_064x5x6x16u")
    RawName(base='data/vol', w=52, h=5, z=6, token='16u', code=16)
    """
    raw = os.fsencode(name)
    scanned = _scan_name(raw)
    if scanned is None:
        raise FormatError(name, _CANT_PARSE)
    base, w, h, z, token = scanned
    if not (0 <= w <= _MAX_W and 0 <= h <= _MAX_H and 0 <= z <= _MAX_Z):
        raise FormatError(name, _DONT_FIT)
    code = _code_from_token(token.decode("latin-1"))
    if not isinstance(os.fspath(name), bytes):
        base, token = os.fsdecode(base), os.fsdecode(token)
    return RawName(base, w, h, z, token, code)


def _compose_name(base, w, h, z, token):
    """BASE_WxHxZxTOKEN, as raw2zel composes it when unpacking."""
    base = os.fspath(base)
    if isinstance(base, bytes):
        return b"%s_%dx%dx%dx%s" % (base, w, h, z, token.encode())
    return f"{base}_{w}x{h}x{z}x{token}"


# ---- Reading.


def _read_header_bytes(file, path):
    data = file.read(HEADER_SIZE)
    if len(data) < HEADER_SIZE:
        raise FormatError(path, "shorter than the header")
    return data


def _decode(data):
    code = data[5] - 256 if data[5] >= 128 else data[5]
    return Header(data[0] | data[1] << 8, data[2] | data[3] << 8, data[4], _token_from_code(code),
                  code)


def header(path):
    """The header of the container at path, as Header(w, h, z, token, code).

    Works for any file of at least 6 bytes, whatever its code or length: an
    unknown code gives the token "XXX", as raw2zel unpacks it.

    Raises FormatError ("shorter than the header") for a shorter file, and
    OSError where the file cannot be read.

    >>> zel.header("vesk10.zel")
    Header(w=432, h=128, z=8, token='32f', code=32)
    """
    with builtins.open(path, "rb") as file:
        return _decode(_read_header_bytes(file, path))


def _volume_type(path, w, h, z, code):
    """(dtype, shape, bytes) of a volume of this size and type code."""
    dtype = _dtype_from_code(code)
    if dtype is None:
        raise FormatError(path, f"unknown type code {code}")
    return dtype, (z, h, w), w * h * z * dtype.itemsize


def _container_volume(file, path):
    """(dtype, shape, bytes) that the open container's header promises."""
    head = _decode(_read_header_bytes(file, path))
    return _volume_type(path, head.w, head.h, head.z, head.code)


def _check_length(path, have, expected, strict):
    if have < expected:
        raise FormatError(path, f"short by {expected - have} bytes "
                          f"(the volume needs {expected} bytes of samples, the file has {have})")
    if have > expected and strict:
        raise FormatError(path, f"{have - expected} bytes over "
                          f"(the volume needs {expected} bytes of samples, the file has {have}; "
                          "strict=False reads the volume alone)")


def _check_mode(mode):
    if mode not in _MEMMAP_MODES:
        raise ValueError(f'mode must be "r", "r+" or "c", not {mode!r}')


def _open_for(mode, path):
    """The file opened as the mapping's mode needs it, read from once."""
    writable = mode in ("r+", "readwrite")
    return builtins.open(path, "r+b" if writable else "rb", buffering=0)


def _mapped(path, mode, strict, offset, volume_of):
    """The samples after offset, mapped as volume_of(file) says, its length checked."""
    with _open_for(mode, path) as file:
        dtype, shape, length = volume_of(file)
        _check_length(path, os.fstat(file.fileno()).st_size - offset, length, strict)
        if length == 0:
            # mmap cannot map nothing; an empty volume is an empty array.
            return np.zeros(shape, dtype)
        # The file already open maps without a second look up of its name.
        return np.memmap(file, dtype=dtype, mode=mode, offset=offset, shape=shape)


def open(path, mode="r", strict=True):  # noqa: A001 - the package's verb, as numpy's memmap
    """Maps the container at path into memory, without reading it.

    Returns a numpy.memmap of shape (Z, H, W) and dtype <u2, <i2 or <f4 as
    the header says, over the samples after the 6-byte header. mode is
    numpy's: "r" read-only, "r+" changes written to the file, "c" changes
    kept in memory only. Its cost does not grow with the file's size.

    Raises FormatError when the file is shorter than the header, its type
    code is unknown, or it holds fewer or more sample bytes than the header
    promises; strict=False accepts a longer file and maps the volume alone
    (a shorter one is still an error). OSError where it cannot be opened.

    >>> volume = zel.open("vesk10.zel")
    >>> volume[4, :, 100]        # the column x=100 of slice z=4
    """
    _check_mode(mode)
    return _as_container(path, lambda: _mapped(path, mode, strict, HEADER_SIZE,
                                               lambda file: _container_volume(file, path)))


def _read_samples(file, path, dtype, shape, length, strict):
    """Reads the samples from the file's position in one pass into a new array."""
    array = np.empty(shape, dtype)
    view = _bytes_of(array)
    filled = 0
    while filled < length:
        got = file.readinto(view[filled:])
        if not got:
            break
        filled += got
    # A pipe or device has no size to check beforehand: its end tells.
    over = 0 if filled < length or not strict else len(file.read(1))
    _check_length(path, filled + over, length, strict)
    return array


def _loaded(path, strict, offset, volume_of):
    """The samples after offset, read as volume_of(file) says, in one pass."""
    with builtins.open(path, "rb", buffering=0) as file:
        dtype, shape, length = volume_of(file)
        facts = os.fstat(file.fileno())
        if stat.S_ISREG(facts.st_mode):
            _check_length(path, facts.st_size - offset, length, strict)
        return _read_samples(file, path, dtype, shape, length, strict)


_RAW_HINT = ("; its name reads as a raw volume's (NAME_WxHxZxTYPE): read it with "
             "zel.load_raw() or zel.open_raw()")


def _named_raw(path):
    """Whether the path's last entry reads as a raw volume's name of a known type."""
    try:
        return parse_name(os.path.basename(os.fspath(path))).code != _UNKNOWN_CODE
    except (FormatError, TypeError, ValueError):
        return False


def _as_container(path, read):
    """read() of a container; where it fails on a file named as a raw
    volume, the error says which reader fits."""
    try:
        return read()
    except FormatError as error:
        if not _named_raw(path):
            raise
        raise FormatError(path, error.problem + _RAW_HINT) from None


def load(path, strict=True):
    """Reads the container at path into memory, in one pass.

    Returns a numpy.ndarray of shape (Z, H, W), as open() maps it, with the
    same errors and the same strict rule.

    >>> volume = zel.load("vesk10.zel")
    >>> float(volume.mean())
    """
    return _as_container(path, lambda: _loaded(path, strict, HEADER_SIZE,
                                               lambda file: _container_volume(file, path)))


def _raw_volume(path):
    """(dtype, shape, bytes) of the raw volume at path, read by its own name
    (the path's last entry), as zel-batch reads it: a directory's name, a
    space in it included, plays no part."""
    try:
        name = parse_name(os.path.basename(os.fspath(path)))
    except FormatError as error:
        raise FormatError(path, error.problem) from None
    if name.code == _UNKNOWN_CODE:
        raise FormatError(path, f"unknown type token {name.token!r}: "
                          'the samples cannot be typed (known: "16u", "16s", "32f")')
    return _volume_type(path, name.w, name.h, name.z, name.code)


def open_raw(path, mode="r", strict=True):
    """Maps the raw volume at path by its name NAME_WxHxZxTYPE.

    The name is its last entry, read as parse_name() reads it: the
    directories play no part, so a space in one is no trap;
    the rest is as open(): shape (Z, H, W), mode, strict and the length
    check. Raises FormatError where the name does not parse, its dimensions
    do not fit a container, or its type is unknown.

    >>> volume = zel.open_raw("scans/vesk10_432x128x8x32f")
    """
    _check_mode(mode)
    volume = _raw_volume(path)
    return _mapped(path, mode, strict, 0, lambda file: volume)


def load_raw(path, strict=True):
    """Reads the raw volume at path by its name, in one pass.

    As open_raw(), into memory.

    >>> volume = zel.load_raw("scans/vesk10_432x128x8x32f")
    """
    volume = _raw_volume(path)
    return _loaded(path, strict, 0, lambda file: volume)


# ---- Writing.


def _volume_of(array, path):
    """The array as (Z, H, W) little-endian samples, and its token and code."""
    array = np.asanyarray(array)
    dtype = array.dtype
    token = None
    for name, code, known in _TYPES:
        if dtype.fields is None and dtype.newbyteorder("<") == np.dtype(known):
            token = name
    if token is None:
        raise TypeError(f"{_display(path)}: samples must be uint16, int16 or float32, "
                        f"not {dtype}")
    if array.ndim == 2:
        array = array[np.newaxis]
    if array.ndim != 3:
        raise ValueError(f"{_display(path)}: a volume is 3-D (Z, H, W) or 2-D (H, W), "
                         f"not {array.ndim}-D")
    z, h, w = array.shape
    if w > _MAX_W or h > _MAX_H or z > _MAX_Z:
        raise ValueError(f"{_display(path)}: {_DONT_FIT} (W={w} H={h} Z={z}; "
                         f"at most W={_MAX_W} H={_MAX_H} Z={_MAX_Z})")
    # Little-endian and in file order; no copy where it already is.
    array = np.ascontiguousarray(array, dtype=dtype.newbyteorder("<"))
    return array, token, _code_from_token(token)


def _encode(w, h, z, code):
    return bytes((w & 0xFF, w >> 8, h & 0xFF, h >> 8, z, code & 0xFF))


def _bytes_of(data):
    view = memoryview(data)
    # A view with a zero in its shape cannot be cast, and holds nothing.
    return view.cast("B") if view.nbytes else memoryview(b"")


def _write_samples(fd, offset, samples):
    """Writes the samples at offset: through numpy, which is faster than
    os.write, and again through os.write where numpy fails, since numpy
    says only that a write fell short, never why (a full disk?)."""
    try:
        with os.fdopen(os.dup(fd), "wb") as file:
            samples.tofile(file)
    except OSError:
        os.lseek(fd, offset, os.SEEK_SET)
        view = _bytes_of(samples)
        while view:
            view = view[os.write(fd, view):]


def _create_beside(path, mode):
    """A new file in path's directory, created with mode (less the umask):
    (descriptor, its name)."""
    directory, entry = os.path.split(os.fspath(path))
    for _ in range(100):
        # Shortened so that the longest legal name still has a temporary.
        hidden = f".{os.fsdecode(entry)[:60]}.zel-{os.urandom(6).hex()}"
        temporary = os.path.join(directory, os.fsencode(hidden) if isinstance(entry, bytes) else hidden)
        try:
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0),
                         mode)
        except FileExistsError:
            continue
        return fd, temporary
    raise FileExistsError(f"{_display(path)}: no free temporary name beside it")


def _put_on_disk(fd):
    (getattr(os, "fdatasync", None) or os.fsync)(fd)


# ---- The file that path stands for.


def _protection(name):
    """A switch of /proc/sys/fs, taken to be on where it cannot be read."""
    try:
        with builtins.open(f"/proc/sys/fs/{name}", "rb") as switch:
            return int(switch.read().strip() or b"1")
    except (OSError, ValueError):
        return 1


def _may_follow(directory, link):
    """Whether open() would follow the link for this process: in a sticky
    world-writable directory (/tmp), only its owner's links or the
    directory owner's, where fs.protected_symlinks is on. Another user's
    link there would aim the writer's own file at a place she picked."""
    shared = stat.S_ISVTX | stat.S_IWOTH
    if directory.st_mode & shared != shared or link.st_uid == os.geteuid():
        return True
    return link.st_uid == directory.st_uid or _protection("protected_symlinks") == 0


def _final_entry(path):
    """The directory entry that path's final symbolic links lead to, as
    raw2zel follows them: a link stays a link and the file it names is
    replaced, or created where it dangles."""
    name = os.fspath(path)
    for _ in range(_MAX_LINKS + 1):
        try:
            link = os.lstat(name)
        except FileNotFoundError:
            return name
        if not stat.S_ISLNK(link.st_mode):
            return name
        directory = os.path.dirname(name) or (b"." if isinstance(name, bytes) else ".")
        if not _may_follow(os.stat(directory), link):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        name = os.path.join(os.path.dirname(name), os.readlink(name))
    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)


def _replaced_file(target):
    """The status of the regular file at target that the new one replaces,
    or None."""
    try:
        old = os.stat(target, follow_symlinks=False)
    except FileNotFoundError:
        return None
    return old if stat.S_ISREG(old.st_mode) else None


# ---- What a replaced file keeps.


def _keep_access_acl(target, fd):
    """The old file's access ACL, or none where it had none, whatever the
    directory's default ACL gave the new file. Where the file system has no
    ACLs there is nothing to keep."""
    if not hasattr(os, "getxattr"):
        return
    try:
        acl = os.getxattr(target, _ACCESS_ACL, follow_symlinks=False)
    except OSError as error:
        if error.errno == errno.EOPNOTSUPP:
            return
        if error.errno != errno.ENODATA:
            raise
        try:
            os.removexattr(fd, _ACCESS_ACL)
        except OSError as error:
            if error.errno not in (errno.ENODATA, errno.EOPNOTSUPP):
                raise
        return
    os.setxattr(fd, _ACCESS_ACL, acl)


def _keep_access(fd, target, old):
    """Gives the new file, still empty and private, the old one's owner and
    group, ACL and mode, in that order: a change of owner clears the
    set-user-ID bits that the mode then restores, and the ACL goes before
    the mode, so that the mode never opens a default ACL's entries. Returns
    False where the new file cannot have the old one's owner and group."""
    if hasattr(os, "fchown"):
        try:
            os.fchown(fd, old.st_uid, old.st_gid)
        except OSError:
            return False
    _keep_access_acl(target, fd)
    if hasattr(os, "fchmod"):
        os.fchmod(fd, stat.S_IMODE(old.st_mode))
    else:
        os.chmod(fd, stat.S_IMODE(old.st_mode))
    return True


# ---- Writing the file.


def _write_data(fd, header, samples):
    view = memoryview(header)
    while view:
        view = view[os.write(fd, view):]
    _write_samples(fd, len(header), samples)


def _write_in_place(target, old, header, samples):
    """Rewrites the old file where it stands, which keeps its owner, group
    and access whole, as raw2zel and cp do with a file whose replacement
    would change hands. A failure part way leaves it part written."""
    fd = os.open(target, os.O_WRONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_BINARY", 0))
    try:
        now = os.fstat(fd)
        if (now.st_dev, now.st_ino) != (old.st_dev, old.st_ino):
            raise OSError(errno.EAGAIN, "the file changed while it was opened")
        os.ftruncate(fd, 0)
        _write_data(fd, header, samples)
    finally:
        os.close(fd)


def _write_beside(target, old, header, samples):
    """Writes a new file beside target and renames it over target once all
    is written. Returns False, having written nothing, where the new file
    could not have the old one's owner and group."""
    # A file that replaces another is private from its creation on, and
    # takes the old file's access before any data: it is never readable by
    # anyone who could not read the old one. A new name gets 0666 less the
    # umask, as open() gives it.
    fd, temporary = _create_beside(target, 0o666 if old is None else 0o600)
    try:
        try:
            kept = old is None or _keep_access(fd, target, old)
            if kept:
                _write_data(fd, header, samples)
            if kept and old is not None:
                # The rename can reach the disk before the data (xfs, ext4
                # mounted noauto_da_alloc): a power cut would leave an empty
                # file where the old one was. A new name needs no sync.
                _put_on_disk(fd)
        finally:
            os.close(fd)
        if kept:
            os.replace(temporary, target)
            return True
    except BaseException:
        _remove_temporary(temporary)
        raise
    _remove_temporary(temporary)
    return False


def _remove_temporary(temporary):
    try:
        os.unlink(temporary)
    except FileNotFoundError:
        pass


def _write_whole(path, header, samples):
    """Writes the header and samples to a file beside path and renames it
    over path once all are written: path is whole or as it was, whatever
    stops the write, KeyboardInterrupt included. A link at path is written
    through."""
    try:
        target = _final_entry(path)
        old = _replaced_file(target)
        if not _write_beside(target, old, header, samples):
            _write_in_place(target, old, header, samples)
    except OSError as error:
        if error.filename is None and error.errno is not None:
            raise OSError(error.errno, error.strerror, os.fspath(path)) from error
        raise


def save(path, array):
    """Writes array as a container at path, whole or not at all.

    array is 3-D (Z, H, W) or 2-D (H, W), then Z = 1, of dtype uint16,
    int16 or float32 in either byte order; samples are written
    little-endian. The container is written beside path and renamed into
    place once complete: after any exception, KeyboardInterrupt included,
    an existing file at path is unchanged and no temporary file is left. A
    replaced file's owner, group, ACL and permission bits pass to the new
    one before any data, which is synced before the rename, so that after a
    power cut path holds the old file or the new one; a new file gets 0666
    less the umask and is not synced. As raw2zel does, a file that the new
    one could not take the owner and group of (another user's) is
    rewritten where it stands instead, and is not whole after a failure;
    and a symbolic link at path stays a link, the file it names replaced
    (or created, where it dangles).

    Raises TypeError for any other dtype (never a silent cast), ValueError
    with "dimensions don't fit the container header" where W or H passes
    65535 or Z 255, and OSError where the file cannot be written.

    >>> zel.save("vol.zel", np.arange(60, dtype=np.uint16).reshape(3, 4, 5))
    """
    samples, _, code = _volume_of(array, path)
    z, h, w = samples.shape
    _write_whole(path, _encode(w, h, z, code), samples)


def save_raw(base, array):
    """Writes array as the raw volume BASE_WxHxZxTYPE, and returns that path.

    The name is composed as raw2zel's unpack composes it (base may hold
    directories); the array is taken as save() takes it, and the file is
    likewise whole or not at all. Raises FormatError where the composed
    name, directories included, passes 255 bytes, as raw2zel refuses it.

    >>> zel.save_raw("back/vesk10", volume)
    'back/vesk10_432x128x8x32f'
    """
    samples, token, _ = _volume_of(array, base)
    z, h, w = samples.shape
    path = _compose_name(base, w, h, z, token)
    if len(os.fsencode(path)) >= _TEXT_CAPACITY:
        raise FormatError(path, "the composed name passes 255 bytes of UTF-8")
    _write_whole(path, b"", samples)
    return path
