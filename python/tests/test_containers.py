# SPDX-License-Identifier: MIT
"""Containers and raw volumes read, mapped and written: shapes, types, the
errors that name the file, and writes that are whole or absent."""

import errno
import os
import stat
import subprocess
import sys

import numpy as np
import pytest

import zel

TYPES = [("16u", 16, np.uint16), ("16s", -16, np.int16), ("32f", 32, np.float32)]


def volume(dtype, shape=(3, 4, 5)):
    """Samples that tell every position apart, negative and fractional ones included."""
    values = np.arange(np.prod(shape)).reshape(shape) - 7
    return (values * 1.5 if dtype == np.float32 else values).astype(dtype)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def container_bytes(w, h, z, code, samples=b""):
    return bytes([w & 255, w >> 8, h & 255, h >> 8, z, code & 255]) + samples


@pytest.mark.parametrize("token, code, dtype", TYPES)
def test_read_back_in_every_way(tmp_path, token, code, dtype):
    samples = volume(dtype)
    path = tmp_path / "v.zel"
    write(path, container_bytes(5, 4, 3, code, samples.astype(samples.dtype.newbyteorder("<")).tobytes()))
    assert zel.header(path) == zel.Header(5, 4, 3, token, code)
    for read in (zel.load(path), zel.open(path)):
        assert read.shape == (3, 4, 5)
        assert read.dtype == np.dtype(dtype).newbyteorder("<")
        np.testing.assert_array_equal(read, samples)
    assert isinstance(zel.open(path), np.memmap)
    # array[z, y, x] with W fastest: the sample at x=1 of row y=2, slice 1.
    assert zel.load(path)[1, 2, 1] == samples.reshape(-1)[1 * 20 + 2 * 5 + 1]


def test_memmap_modes(tmp_path):
    path = tmp_path / "v.zel"
    zel.save(path, volume(np.uint16))
    with pytest.raises(ValueError):
        zel.open(path)[0, 0, 0] = 9  # read-only by default
    copy = zel.open(path, mode="c")
    copy[0, 0, 0] = 9
    del copy
    assert zel.load(path)[0, 0, 0] == volume(np.uint16)[0, 0, 0]
    mapped = zel.open(path, mode="r+")
    mapped[2, 3, 4] = 12345
    mapped.flush()
    del mapped
    assert zel.load(path)[2, 3, 4] == 12345
    assert zel.header(path) == zel.Header(5, 4, 3, "16u", 16)
    with pytest.raises(ValueError, match="mode"):
        zel.open(path, mode="w+")  # would truncate the container


def test_readwrite_is_r_plus_by_its_long_name(tmp_path):
    path = tmp_path / "v.zel"
    zel.save(path, volume(np.uint16))
    mapped = zel.open(path, mode="readwrite")
    mapped[0, 0, 0] = 9
    mapped.flush()
    del mapped
    assert zel.load(path)[0, 0, 0] == 9


def test_unknown_codes_have_a_header_but_no_samples(tmp_path):
    path = tmp_path / "v.zel"
    for code, shown in [(0, 0), (0x80, -128), (8, 8)]:
        write(path, container_bytes(2, 2, 1, code, b"\0" * 8))
        assert zel.header(path) == zel.Header(2, 2, 1, "XXX", shown)
        for read in (zel.load, zel.open):
            with pytest.raises(zel.FormatError, match=f"v.zel: unknown type code {shown}$"):
                read(path)


@pytest.mark.parametrize("data, problem", [
    (b"", "shorter than the header"),
    (b"\x02\x00\x02\x00\x01", "shorter than the header"),
    (container_bytes(2, 2, 1, 16, b"\0" * 5), "short by 3 bytes"),
    (container_bytes(2, 2, 1, 16, b"\0" * 10), "2 bytes over"),
    (container_bytes(65535, 65535, 255, 32), "short by 4380732949500 bytes"),
])
def test_length_errors_name_the_file(tmp_path, data, problem):
    path = tmp_path / "cut.zel"
    write(path, data)
    for read in (zel.load, zel.open):
        with pytest.raises(zel.FormatError) as caught:
            read(path)
        assert str(caught.value).startswith(f"{path}: {problem}")
        assert caught.value.filename == path
    if problem == "shorter than the header":
        with pytest.raises(zel.FormatError, match=problem):
            zel.header(path)


def test_not_strict_reads_the_volume_of_a_longer_file_only(tmp_path):
    path = tmp_path / "v.zel"
    samples = volume(np.int16)
    write(path, container_bytes(5, 4, 3, -16, samples.tobytes() + b"trailer"))
    for read in (zel.load, zel.open):
        np.testing.assert_array_equal(read(path, strict=False), samples)
    write(path, container_bytes(5, 4, 3, -16, samples.tobytes()[:-1]))
    for read in (zel.load, zel.open):
        with pytest.raises(zel.FormatError, match="short by 1 bytes"):
            read(path, strict=False)


def test_a_container_read_from_a_pipe_is_checked_at_its_end(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    for extra, problem in [(b"", None), (b"!", "1 bytes over")]:
        pid = os.fork()
        if pid == 0:
            with open(fifo, "wb") as f:
                f.write(container_bytes(2, 1, 1, 16, b"\1\0\2\0" + extra))
            os._exit(0)
        try:
            if problem is None:
                np.testing.assert_array_equal(zel.load(fifo), [[[1, 2]]])
            else:
                with pytest.raises(zel.FormatError, match=problem):
                    zel.load(fifo)
        finally:
            os.waitpid(pid, 0)


def test_empty_volume(inside):
    zel.save("empty.zel", np.zeros((0, 4, 5), np.float32))
    assert zel.header("empty.zel") == zel.Header(5, 4, 0, "32f", 32)
    assert zel.open("empty.zel").shape == zel.load("empty.zel").shape == (0, 4, 5)
    # An empty raw volume is an empty file, which mmap refuses.
    path = zel.save_raw("empty", np.zeros((0, 4, 5), np.uint16))
    assert zel.open_raw(path).shape == zel.load_raw(path).shape == (0, 4, 5)


@pytest.mark.parametrize("token, code, dtype", TYPES)
@pytest.mark.parametrize("order", ["<", ">"])
def test_save_writes_little_endian_whatever_the_order(tmp_path, token, code, dtype, order):
    samples = volume(dtype).astype(np.dtype(dtype).newbyteorder(order))
    path = tmp_path / "v.zel"
    zel.save(path, samples)
    little = volume(dtype).astype(np.dtype(dtype).newbyteorder("<")).tobytes()
    assert path.read_bytes() == container_bytes(5, 4, 3, code, little)


def test_save_takes_plane_and_strided_arrays(tmp_path):
    path = tmp_path / "v.zel"
    zel.save(path, np.array([[1, 2, 3], [4, 5, 6]], np.uint16))
    assert zel.header(path) == zel.Header(3, 2, 1, "16u", 16)
    strided = volume(np.uint16, (4, 6, 8))[::2, :, ::2]
    zel.save(path, strided)
    np.testing.assert_array_equal(zel.load(path), strided)


@pytest.mark.parametrize("dtype", [np.float64, np.uint8, np.int32, np.uint32, bool, np.float16,
                                   np.complex64, [("a", "<u2")]])
def test_save_refuses_other_types_without_a_cast(tmp_path, dtype):
    with pytest.raises(TypeError, match="uint16, int16 or float32"):
        zel.save(tmp_path / "v.zel", np.zeros((2, 2, 2), dtype))
    assert not os.listdir(tmp_path)


def test_save_takes_the_largest_dimensions(tmp_path):
    path = tmp_path / "v.zel"
    for shape in ((1, 1, 65535), (1, 65535, 1), (255, 1, 1)):
        zel.save(path, np.zeros(shape, np.uint16))
        assert zel.header(path)[:3] == shape[::-1]


@pytest.mark.parametrize("shape, problem", [
    ((1, 1, 65536), "dimensions don't fit the container header"),
    ((1, 65536, 1), "dimensions don't fit the container header"),
    ((256, 1, 1), "dimensions don't fit the container header"),
    ((2,), "1-D"),
    ((1, 1, 1, 1), "4-D"),
])
def test_save_refuses_shapes_the_header_cannot_hold(tmp_path, shape, problem):
    samples = np.lib.stride_tricks.as_strided(np.zeros(1, np.uint16), shape, [0] * len(shape))
    with pytest.raises(ValueError, match=problem):
        zel.save(tmp_path / "v.zel", samples)
    assert not os.listdir(tmp_path)


def test_save_is_whole_or_absent(tmp_path, monkeypatch):
    path = tmp_path / "v.zel"
    zel.save(path, volume(np.uint16))
    old = path.read_bytes()
    # A write that fails half-way: past the file size limit (EFBIG).
    script = ("import resource, signal, sys, numpy as np, zel\n"
              "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
              "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
              "try:\n"
              "    zel.save(sys.argv[1], np.zeros((9, 99, 99), np.uint16))\n"
              "except OSError as error:\n"
              "    sys.exit(error.errno)\n")
    result = subprocess.run([sys.executable, "-c", script, str(path)],
                            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == errno.EFBIG
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["v.zel"]
    # Ctrl-C once the samples are written, before the rename.
    real_replace = os.replace

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "replace", interrupted)
    with pytest.raises(KeyboardInterrupt):
        zel.save(path, volume(np.uint16, (9, 9, 9)))
    monkeypatch.setattr(os, "replace", real_replace)
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["v.zel"]


def test_an_error_mid_write_names_the_file(tmp_path, monkeypatch):
    def full(*args):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(zel, "_write_samples", full)
    with pytest.raises(OSError) as caught:
        zel.save(tmp_path / "v.zel", volume(np.uint16))
    assert caught.value.errno == errno.ENOSPC
    assert caught.value.filename == str(tmp_path / "v.zel")
    assert os.listdir(tmp_path) == []


def test_samples_that_numpy_wrote_in_part_are_written_again_from_their_start(tmp_path):
    """numpy's write may fail part way; the write that follows, which tells
    why, starts where the samples do."""
    class PartWritten(np.ndarray):
        def tofile(self, file):
            file.write(self.tobytes()[:3])
            file.flush()
            raise OSError("a write fell short")

    data = np.arange(6, dtype="<u2")
    with open(tmp_path / "v", "wb") as file:
        file.write(b"HEADER")
        file.flush()
        zel._write_samples(file.fileno(), 6, data.view(PartWritten))
    assert (tmp_path / "v").read_bytes() == b"HEADER" + data.tobytes()


def test_save_syncs_the_data_before_renaming_over_an_old_file(tmp_path, monkeypatch):
    """A rename that reaches the disk before the data would leave an empty
    file where the old one was after a power cut; a new name needs no sync."""
    steps = []
    real_replace = os.replace
    monkeypatch.setattr(os, "fdatasync", lambda fd: steps.append("sync"), raising=False)
    monkeypatch.setattr(os, "fsync", lambda fd: steps.append("sync"))
    monkeypatch.setattr(os, "replace", lambda *args: (steps.append("rename"), real_replace(*args)))
    path = tmp_path / "v.zel"
    zel.save(path, volume(np.uint16))
    assert steps == ["rename"]
    steps.clear()
    zel.save(path, volume(np.uint16, (2, 3, 4)))
    assert steps == ["sync", "rename"]


def test_save_onto_a_directory_leaves_nothing(tmp_path):
    (tmp_path / "d.zel").mkdir()
    with pytest.raises(OSError):
        zel.save(tmp_path / "d.zel", volume(np.uint16))
    assert os.listdir(tmp_path) == ["d.zel"]


@pytest.mark.parametrize("umask, mode", [(0o027, 0o640), (0o002, 0o664)])
def test_new_files_follow_the_umask_and_replaced_ones_keep_their_mode(tmp_path, umask, mode):
    old_umask = os.umask(umask)
    try:
        zel.save(tmp_path / "new.zel", volume(np.uint16))
        assert stat.S_IMODE(os.stat(tmp_path / "new.zel").st_mode) == mode
        os.chmod(tmp_path / "new.zel", 0o604)
        zel.save(tmp_path / "new.zel", volume(np.int16))
        assert stat.S_IMODE(os.stat(tmp_path / "new.zel").st_mode) == 0o604
        assert zel.header(tmp_path / "new.zel").token == "16s"
    finally:
        os.umask(old_umask)


# ---- Raw volumes.


@pytest.mark.parametrize("token, code, dtype", TYPES)
def test_raw_volumes_by_their_names(inside, token, code, dtype):
    samples = volume(dtype)
    os.mkdir("back")
    path = zel.save_raw("back/v", samples)
    assert path == f"back/v_5x4x3x{token}"
    assert zel.save_raw(b"back/v", samples) == f"back/v_5x4x3x{token}".encode()
    assert open(path, "rb").read() == samples.astype(samples.dtype.newbyteorder("<")).tobytes()
    for read in (zel.load_raw(path), zel.open_raw(path)):
        np.testing.assert_array_equal(read, samples)
    mapped = zel.open_raw(path, mode="r+")
    mapped[0, 0, 0] = 3
    mapped.flush()
    del mapped
    assert zel.load_raw(path)[0, 0, 0] == 3


@pytest.mark.parametrize("name, size, problem", [
    ("v_2x2x1x16u.raw", 8, "unknown type token '16u.raw'"),
    ("v_2x2x1x8u", 4, "unknown type token '8u'"),
    ("v_2x2x1x16u", 6, "short by 2 bytes"),
    ("v_2x2x1x16u", 9, "1 bytes over"),
    ("v_2x2x16u", 8, "unknown type token 'u'"),  # read as Z=16
    ("v_2X2X1X16u", 8, "can't parse input filename"),
    ("v_65536x1x1x16u", 8, "dimensions don't fit the container header"),
])
def test_raw_volume_errors_name_the_file(inside, name, size, problem):
    write(name, b"\0" * size)
    for read in (zel.load_raw, zel.open_raw):
        with pytest.raises(zel.FormatError) as caught:
            read(name)
        assert str(caught.value).startswith(f"{name}: {problem}")


def test_raw_not_strict_and_a_directory_with_a_space(inside):
    write("v_2x1x1x16u", b"\1\0\2\0tail")
    np.testing.assert_array_equal(zel.load_raw("v_2x1x1x16u", strict=False), [[[1, 2]]])
    # The volume is read from the file's own name: a directory's plays no
    # part, as in zel-batch. A space in the file's own name still ends it.
    os.makedirs("my data/0x10_3x3x3x32f")
    write("my data/0x10_3x3x3x32f/v_2x1x1x16u", b"\1\0\2\0")
    for read in (zel.load_raw, zel.open_raw):
        np.testing.assert_array_equal(read("my data/0x10_3x3x3x32f/v_2x1x1x16u"), [[[1, 2]]])
    write("my data/v 2_2x1x1x16u", b"\1\0\2\0")
    with pytest.raises(zel.FormatError) as caught:
        zel.load_raw("my data/v 2_2x1x1x16u")
    assert str(caught.value).startswith("my data/v 2_2x1x1x16u: ")


def test_a_raw_volume_given_to_the_container_readers_says_which_reader_fits(inside):
    write("v_3x1x1x16u", b"\1\0\2\0\3\0")
    write("other", b"\1\0\2\0\3\0")
    for read in (zel.load, zel.open):
        with pytest.raises(zel.FormatError) as caught:
            read("v_3x1x1x16u")
        assert str(caught.value).endswith("read it with zel.load_raw() or zel.open_raw()")
        with pytest.raises(zel.FormatError) as caught:
            read("other")
        assert "load_raw" not in str(caught.value)


def test_save_raw_refuses_a_name_raw2zel_refuses(inside):
    with pytest.raises(zel.FormatError, match="passes 255 bytes of UTF-8"):
        zel.save_raw("b" * 246, np.zeros((1, 1, 1), np.uint16))
    assert zel.save_raw("b" * 245, np.zeros((1, 1, 1), np.uint16)) == "b" * 245 + "_1x1x1x16u"


def test_help_says_what_each_function_does():
    for name in ("open", "load", "header", "save", "parse_name", "open_raw", "load_raw",
                 "save_raw"):
        doc = getattr(zel, name).__doc__
        assert ">>>" in doc and "Raises" in doc or name in ("load", "load_raw"), name
    assert "array[z, y, x]" in zel.__doc__
