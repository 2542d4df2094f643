# SPDX-License-Identifier: MIT
"""Names read as raw2zel reads them: a table of the convention's traps, and
generated names checked against zel-info --name, which reads names through
raw2zel's own scan."""

import json
import os
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zel
from zel import RawName

CANT_PARSE = "can't parse input filename"
DONT_FIT = "dimensions don't fit the container header"


@pytest.mark.parametrize("name, expected", [
    ("vesk10_432x128x8x32f", ("vesk10", 432, 128, 8, "32f", 32)),
    ("data/set_one/vol_4x5x6x16u", ("data/set_one/vol", 4, 5, 6, "16u", 16)),
    ("box_4x5x6x16s", ("box", 4, 5, 6, "16s", -16)),
    ("vol_4x5x6x16u.raw", ("vol", 4, 5, 6, "16u.raw", 0)),
    ("vol_010x8x2x16u", ("vol", 8, 8, 2, "16u", 16)),
    ("vol_064x064x010x16u", ("vol", 52, 52, 8, "16u", 16)),
    ("vol_08x5x6x16u", ("vol", 0, 8, 5, "6", 0)),
    ("vol_0x10x8x2x16u", ("vol", 16, 8, 2, "16u", 16)),
    ("vol_4x0X1Fx6x16u", ("vol", 4, 31, 6, "16u", 16)),
    ("vol_+4x5x6x16u", ("vol", 4, 5, 6, "16u", 16)),
    ("vol_4x5x16u", ("vol", 4, 5, 16, "u", 0)),
    ("vol_4x5x6x16u_le", ("vol_4", 5, 6, 16, "u", 0)),
    ("vol4x5x6x16u", ("vol4", 5, 6, 16, "u", 0)),
    ("vol_65535x65535x255x16u", ("vol", 65535, 65535, 255, "16u", 16)),
    ("dir/vol_4x5x6x32f", ("dir/vol", 4, 5, 6, "32f", 32)),
    ("é/日_4x5x6x16u", ("é/日", 4, 5, 6, "16u", 16)),
    (" " * (65535 - 13) + "vol_4x5x6x16u", ("vol", 4, 5, 6, "16u", 16)),
])
def test_name_reads_as_raw2zel_reads_it(name, expected):
    assert zel.parse_name(name) == RawName(*expected)


@pytest.mark.parametrize("name, problem", [
    ("vol_0xx5x6x16u", CANT_PARSE),
    ("vol_4x5x6x", CANT_PARSE),
    ("box/vol_4x5x16u", CANT_PARSE),
    ("my_dir/vol4x5x6x16u", CANT_PARSE),
    ("x", CANT_PARSE),
    ("_", CANT_PARSE),
    ("vol_4X5X6X16u", CANT_PARSE),
    ("my data/vol_4x5x6x16u", CANT_PARSE),
    ("vol", CANT_PARSE),
    ("", CANT_PARSE),
    ("vol_2147483648x5x6x16u", CANT_PARSE),  # past 32 bits: no number
    ("a" * 256 + "_4x5x6x16u", CANT_PARSE),  # a base name of 256 bytes
    ("vol_4x5x6x" + "u" * 256, CANT_PARSE),
    (" " * (65536 - 13) + "vol_4x5x6x16u", CANT_PARSE),  # fills the work buffer
    ("vol_-4x5x6x16u", DONT_FIT),
    ("vol_65536x5x6x16u", DONT_FIT),
    ("vol_4x65536x6x16u", DONT_FIT),
    ("vol_4x5x256x16u", DONT_FIT),
    ("vol_-2147483648x5x6x16u", DONT_FIT),
])
def test_name_refused_as_raw2zel_refuses_it(name, problem):
    with pytest.raises(zel.FormatError, match=problem) as caught:
        zel.parse_name(name)
    assert caught.value.problem == problem
    assert caught.value.filename == name


def test_name_limits_are_bytes_not_characters():
    # 85 three-byte characters are 255 bytes: the most a base name holds.
    assert zel.parse_name("日" * 85 + "_4x5x6x16u").base == "日" * 85
    with pytest.raises(zel.FormatError, match=CANT_PARSE):
        zel.parse_name("日" * 86 + "_4x5x6x16u")


def test_bytes_and_path_like_names():
    assert zel.parse_name(b"vol_4x5x6x16s") == RawName(b"vol", 4, 5, 6, b"16s", -16)
    import pathlib
    assert zel.parse_name(pathlib.Path("d/vol_4x5x6x16u")).base == "d/vol"


# ---- Generated names against zel-info, which reads them as raw2zel does.

PIECES = ["x", "x", "x", "X", "_", "_", "0", "1", "7", "8", "9", "0x", "0X", "1F", "ff", "-", "+",
          " ", "\t", "\n", "\v", "\f", "\r", "16u", "16s", "32f", "XXX", "a", "vol", "é", "日",
          ".raw", "v2", "/", "00", "064", "65535", "65536", "255", "256", "2147483647",
          "2147483648", "-2147483648", "4294967296", "0x7fffffff", "0x80000000", "017777777777",
          "020000000000"]

numbers = st.one_of(
    st.integers(-70000, 70000).map(str),
    st.integers(0, 2**32).map(lambda n: f"0{n:o}"),
    st.integers(0, 2**32).map(lambda n: f"0x{n:x}"),
    st.integers(0, 2**32).map(lambda n: f"0X{n:X}"),
    st.sampled_from(["", "-", "+", "0x", "08", "019", "+0x1f", "-0"]),
)
types = st.sampled_from(["16u", "16s", "32f", "16U", "8u", "XXX", "u", "16u.raw", "16u_v2", ""])
words = st.text(st.sampled_from("abvx_-X.é日 \t0123456789"), min_size=0, max_size=8)
# Long stretches of one letter, split into legal entries, find the 255-byte limits.
long_words = st.integers(200, 300).map(lambda n: "/".join(["a" * 200] * (n // 200) + ["b" * (n % 200)]))

structured = st.builds(
    lambda base, sep, w, h, z, kind, tail: f"{base}{sep}{w}x{h}x{z}x{kind}{tail}",
    st.one_of(words, long_words, words.map(lambda w: "d x/" + w)), st.sampled_from(["_", "", "x", "_ "]),
    numbers, numbers, numbers, types, st.sampled_from(["", "", "_le", ".raw", "x", " ", "X"]))
free_form = st.lists(st.sampled_from(PIECES), min_size=1, max_size=14).map("".join)
names = st.one_of(structured, structured, free_form)


def can_be_a_file(name):
    """Whether the name can be made as a relative path with file at its end."""
    entries = name.encode().split(b"/")
    return all(e and e not in (b".", b"..") and len(e) <= 255 for e in entries)


def make_files(directory, batch):
    made = []
    for name in dict.fromkeys(n for n in batch if can_be_a_file(n)):
        path = os.path.join(directory, name)
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "xb"):
                pass
        except OSError:
            continue  # another name of the batch is its directory, or the other way round
        made.append(name)
    return made


def zel_info_reads(build, directory, batch):
    out = subprocess.run([os.path.join(build, "zel-info"), "--name", "--json", "--", *batch],
                         cwd=directory, capture_output=True, check=False).stdout
    records = (json.loads(line) for line in out.decode("utf-8").splitlines())
    return {record["file"]: record for record in records}


def check_agrees(name, record):
    verdict = record["verdict"]
    if verdict in ("does not scan", DONT_FIT):
        problem = CANT_PARSE if verdict == "does not scan" else DONT_FIT
        with pytest.raises(zel.FormatError) as caught:
            zel.parse_name(name)
        assert caught.value.problem == problem, name
        return
    read = zel.parse_name(name)
    assert (read.base, read.w, read.h, read.z, read.token, read.code) == (
        record["base"], record["w"], record["h"], record["z"], record["type"],
        record["code"]), name


compared = []


@settings(max_examples=125, deadline=None, derandomize=True, database=None,
          suppress_health_check=list(HealthCheck))
@given(st.lists(names, min_size=100, max_size=100))
def run_generated_batch(build, directory, batch):
    scratch = os.path.join(directory, str(len(compared)))
    os.mkdir(scratch)
    made = make_files(scratch, batch)
    reads = zel_info_reads(build, scratch, made)
    for name in made:
        assert name in reads, f"zel-info said nothing of {name!r}"
        check_agrees(name, reads[name])
    compared.extend(made)


def test_generated_names_agree_with_zel_info(build, tmp_path):
    run_generated_batch(build, str(tmp_path))
    print(f"{len(compared)} names compared with zel-info")
    assert len(compared) >= 10000
