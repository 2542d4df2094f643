#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The MATLAB and Octave functions of matlab/, run by GNU Octave, against
raw2zel, zel-info and the Python package: names, containers and raw
volumes, partial reads, errors, writes that fail part way, the help text,
and `pkg install` of the package's tarball. SyntaxTest needs no Octave: it
keeps Octave-only syntax out of the files MATLAB runs too. Each other case
starts Octave once or twice (its start-up is the slow part), never once a
name. Usage: matlab_test.py BUILD_DIR SOURCE_DIR [CLASS]"""

import contextlib
import glob
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

import harness
from machine_state import machine_problem, sysctl

BUILD = None
SOURCE = None
OCTAVE = shutil.which("octave-cli")
DEBIAN_PYTHON = "/usr/bin/python3"

CANT_PARSE = "can't parse input filename"
DONT_FIT = "dimensions don't fit the container header"
TYPES = [("16u", 16, "<u2", "uint16"), ("16s", -16, "<i2", "int16"), ("32f", 32, "<f4", "single")]


def quoted(text):
    """text as an Octave single-quoted string literal."""
    return "'" + text.replace("'", "''") + "'"


def header(w, h, z, code):
    return struct.pack("<HHBB", w, h, z, code & 0xFF)


def samples(fmt, count):
    """count little-endian samples that tell every position apart, negative
    and fractional ones included, as octave_samples makes them."""
    if fmt == "<u2":
        return struct.pack(f"<{count}H", *((i * 37) % 65536 for i in range(count)))
    if fmt == "<i2":
        return struct.pack(f"<{count}h", *((i * 37) % 65536 - 32768 for i in range(count)))
    return struct.pack(f"<{count}f", *((i - 7) * 1.5 for i in range(count)))


def octave_samples(token, w, h, z):
    """An Octave expression for the samples() of that type, as [W H Z]."""
    n = w * h * z
    values = {"16u": f"uint16(mod((0:{n - 1}) * 37, 65536))",
              "16s": f"int16(mod((0:{n - 1}) * 37, 65536) - 32768)",
              "32f": f"single(((0:{n - 1}) - 7) * 1.5)"}[token]
    return f"reshape({values}, [{w} {h} {z}])"


class OctaveTest(unittest.TestCase):
    def setUp(self):
        if OCTAVE is None:
            self.skipTest("GNU Octave is not installed (Debian: octave)")
        self._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-matlab-")
        self.dir = self._scratch.name

    def tearDown(self):
        self._scratch.cleanup()

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def octave(self, script, prefix=(), check=True, add_path=True, env=None, timeout=300):
        """Runs the script in one Octave, from the scratch directory, with
        matlab/ on its path; its standard output."""
        if add_path:
            script = f"addpath({quoted(os.path.join(SOURCE, 'matlab'))});\n" + script
        result = subprocess.run([*prefix, OCTAVE, "--norc", "--quiet", "--no-window-system",
                                 "--eval", script], cwd=self.dir, capture_output=True, text=True,
                                env=env, timeout=timeout)
        if check:
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def raw2zel(self, *args):
        subprocess.run([os.path.join(BUILD, "raw2zel"), *args], cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL)

    def files(self):
        return sorted(os.listdir(self.dir))


# ---- Names.

PIECES = ["x", "x", "x", "X", "_", "_", "0", "1", "7", "8", "9", "0x", "0X", "1F", "ff", "-", "+",
          " ", "\t", "\n", "\v", "\f", "\r", "16u", "16s", "32f", "XXX", "a", "vol", "é", "日",
          ".raw", "v2", "/", "00", "064", "65535", "65536", "255", "256", "2147483647",
          "2147483648", "-2147483648", "4294967296", "0x7fffffff", "0x80000000", "017777777777",
          "020000000000"]
TYPE_WORDS = ["16u", "16s", "32f", "16U", "8u", "XXX", "u", "16u.raw", "16u_v2", ""]
WORD_LETTERS = "abvx_-X.é日 \t0123456789" + "abv_-.é日0123456789" * 3


def generated_number(rng):
    """Mostly a number that fits a dimension, in any of the bases; now and
    then a negative one, one past 32 bits, or a sign or prefix with no digit."""
    if rng.random() < 0.05:
        return rng.choice(["", "-", "+", "0x", "08", "019", "+0x1f", "-0"])
    n = rng.randint(0, 2**32) if rng.random() < 0.1 else rng.choice([rng.randint(0, 300),
                                                                     rng.randint(0, 70000)])
    sign = rng.choice(["-", "+"]) if rng.random() < 0.1 else ""
    return sign + rng.choice([str(n), str(n), f"0{n:o}", f"0x{n:x}", f"0X{n:X}"])


def generated_name(rng):
    """A name of the convention's shape with its traps, or a free jumble of
    its pieces; one in six has a base of 200 to 300 bytes, for the limits."""
    if rng.random() < 1 / 5:
        return "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 14)))
    if rng.random() < 1 / 6:
        n = rng.randint(200, 300)
        base = "/".join(["a" * 200] * (n // 200) + ["b" * (n % 200)])
    else:
        base = "".join(rng.choice(WORD_LETTERS) for _ in range(rng.randint(0, 8)))
        if rng.random() < 0.1:
            base = "d x/" + base
    numbers = [generated_number(rng) for _ in range(3)]
    return (f"{base}{rng.choice(['_', '', 'x', '_ '])}{'x'.join(numbers)}x"
            f"{rng.choice(TYPE_WORDS)}{rng.choice(['', '', '_le', '.raw', 'x', ' ', 'X'])}")


def can_be_a_file(name):
    entries = name.encode().split(b"/")
    return all(e and e not in (b".", b"..") and len(e) <= 255 for e in entries)


class NameTest(OctaveTest):
    def parse_in_octave(self, names):
        """zel_parse_name of each name, in one Octave: a tuple of the fields,
        or the error's identifier and problem."""
        with open(self.path("names.hex"), "w") as f:
            f.write("".join(name.encode().hex() + "\n" for name in names))
        self.octave(r"""
            in = fopen('names.hex', 'r');
            out = fopen('parsed.txt', 'w');
            line = fgetl(in);
            while ischar(line)
              name = char(sscanf(line, '%2x')');
              try
                n = zel_parse_name(name);
                fprintf(out, 'ok %s %d %d %d %s %d\n', sprintf('%02x', double(n.base)), n.w, ...
                        n.h, n.z, sprintf('%02x', double(n.token)), n.code);
              catch caught
                fprintf(out, 'error %s %s\n', caught.identifier, ...
                        sprintf('%02x', double(caught.message)));
              end
              line = fgetl(in);
            end
            fclose(in);
            fclose(out);""")
        parsed = []
        with open(self.path("parsed.txt")) as f:
            for line, name in zip(f, names):
                fields = line.split()
                if fields[0] == "ok":
                    parsed.append((bytes.fromhex(fields[1]).decode(), int(fields[2]),
                                   int(fields[3]), int(fields[4]),
                                   bytes.fromhex(fields[5]).decode(), int(fields[6])))
                else:
                    message = bytes.fromhex(fields[2]).decode()
                    self.assertTrue(message.startswith(name + ": "), message)
                    parsed.append((fields[1], message[len(name) + 2:]))
        self.assertEqual(len(parsed), len(names))
        return parsed

    def test_documented_names(self):
        table = [
            ("vesk10_432x128x8x32f", ("vesk10", 432, 128, 8, "32f", 32)),
            ("data/set_one/vol_4x5x6x16u", ("data/set_one/vol", 4, 5, 6, "16u", 16)),
            ("box_4x5x6x16s", ("box", 4, 5, 6, "16s", -16)),
            ("vol_4x5x6x16u.raw", ("vol", 4, 5, 6, "16u.raw", 0)),
            ("vol_064x064x010x16u", ("vol", 52, 52, 8, "16u", 16)),
            ("vol_08x5x6x16u", ("vol", 0, 8, 5, "6", 0)),
            ("vol_0x10x8x2x16u", ("vol", 16, 8, 2, "16u", 16)),
            ("vol_4x0X1Fx6x16u", ("vol", 4, 31, 6, "16u", 16)),
            ("vol_+4x5x6x16u", ("vol", 4, 5, 6, "16u", 16)),
            ("vol_4x5x6x16u_le", ("vol_4", 5, 6, 16, "u", 0)),
            ("vol_65535x65535x255x16u", ("vol", 65535, 65535, 255, "16u", 16)),
            ("é/日_4x5x6x16u", ("é/日", 4, 5, 6, "16u", 16)),
            ("日" * 85 + "_4x5x6x16u", ("日" * 85, 4, 5, 6, "16u", 16)),
            (" " * (65535 - 13) + "vol_4x5x6x16u", ("vol", 4, 5, 6, "16u", 16)),
            ("vol_0xx5x6x16u", ("zel:name", CANT_PARSE)),
            ("vol_4X5X6X16u", ("zel:name", CANT_PARSE)),
            ("my data/vol_4x5x6x16u", ("zel:name", CANT_PARSE)),
            ("", ("zel:name", CANT_PARSE)),
            ("vol_2147483648x5x6x16u", ("zel:name", CANT_PARSE)),
            ("日" * 86 + "_4x5x6x16u", ("zel:name", CANT_PARSE)),
            ("vol_4x5x6x" + "u" * 256, ("zel:name", CANT_PARSE)),
            (" " * (65536 - 13) + "vol_4x5x6x16u", ("zel:name", CANT_PARSE)),
            ("vol_-4x5x6x16u", ("zel:name", DONT_FIT)),
            ("vol_65536x5x6x16u", ("zel:name", DONT_FIT)),
            ("vol_4x5x256x16u", ("zel:name", DONT_FIT)),
            ("vol_-2147483648x5x6x16u", ("zel:name", DONT_FIT)),
        ]
        parsed = self.parse_in_octave([name for name, _ in table])
        for (name, expected), got in zip(table, parsed):
            self.assertEqual(got, expected, name[:80])

    def test_generated_names_agree_with_zel_info(self):
        """At least 10,000 names, field by field and refusal by refusal,
        against zel-info --name, which reads them through raw2zel's scan."""
        rng = random.Random(20240521)
        names = []
        while len(names) < 10500:
            names.extend(n for n in (generated_name(rng) for _ in range(1000)) if can_be_a_file(n))
        os.mkdir(self.path("names"))
        made, records = [], {}
        for start in range(0, len(names), 500):
            batch = self.path("names", str(start))
            os.mkdir(batch)
            in_batch = []
            for name in dict.fromkeys(names[start:start + 500]):
                try:
                    os.makedirs(os.path.dirname(os.path.join(batch, name)), exist_ok=True)
                    with open(os.path.join(batch, name), "xb"):
                        pass
                except OSError:
                    continue  # another name of the batch is its directory, or the other way round
                in_batch.append(name)
            out = subprocess.run([os.path.join(BUILD, "zel-info"), "--name", "--json", "--",
                                  *in_batch], cwd=batch, capture_output=True).stdout
            for line in out.decode().splitlines():
                record = json.loads(line)
                records[(start, record["file"])] = record
            made.extend((start, name) for name in in_batch)
        self.assertGreaterEqual(len(made), 10000)
        parsed = self.parse_in_octave([name for _, name in made])
        verdicts = {"scans": 0, "refused": 0}
        for (start, name), got in zip(made, parsed):
            record = records[(start, name)]
            if record["verdict"] == "does not scan":
                expected = ("zel:name", CANT_PARSE)
            elif record["verdict"] == DONT_FIT:
                expected = ("zel:name", DONT_FIT)
            else:
                expected = (record["base"], record["w"], record["h"], record["z"], record["type"],
                            record["code"])
            self.assertEqual(got, expected, repr(name))
            verdicts["refused" if len(expected) == 2 else "scans"] += 1
        print(f"{len(made)} names compared with zel-info: {verdicts}")
        self.assertGreater(min(verdicts.values()), 1000)


# ---- What a replaced file keeps.

OTHER = 4242  # a uid with no account


def as_user(uid):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def other_user_problem():
    if os.geteuid() != 0:
        return "needs root, to act as another user"
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is needed to act as another user"
    return None


def acl_problem():
    missing = [tool for tool in ("getfacl", "setfacl") if shutil.which(tool) is None]
    return f"{', '.join(missing)} not installed (Debian: acl)" if missing else None


# Run as another user: lists the directory over and over, opens whatever
# it finds, and prints each name it could open, once.
POLLER = r"""
import os, sys
os.chdir(sys.argv[1])
print("ready", flush=True)
opened = set()
while True:
    for name in os.listdir("."):
        try:
            os.close(os.open(name, os.O_RDONLY))
        except OSError:
            continue
        if name not in opened:
            opened.add(name)
            print(name, flush=True)
"""


# ---- Containers and raw volumes.

class ContainerTest(OctaveTest):
    def raw_volumes(self, w=5, h=4, z=3):
        """A raw volume of each type, named by the convention; their names."""
        names = []
        for token, _, fmt, _ in TYPES:
            name = f"vol_{w}x{h}x{z}x{token}"
            self.write(name, samples(fmt, w * h * z))
            names.append(name)
        return names

    def test_zelwrite_writes_the_container_raw2zel_c_writes(self):
        cases = [(5, 4, 3), (65535, 1, 1), (1, 1, 255), (3, 2, 1)]
        script = []
        for w, h, z in cases:
            for token, _, fmt, _ in TYPES:
                name = f"vol_{w}x{h}x{z}x{token}"
                self.write(name, samples(fmt, w * h * z))
                self.raw2zel("c", name, f"{name}.raw2zel")
                script.append(f"zelwrite('{name}.zel', {octave_samples(token, w, h, z)});")
        self.octave("\n".join(script))
        for w, h, z in cases:
            for token, *_ in TYPES:
                name = f"vol_{w}x{h}x{z}x{token}"
                self.assertTrue(self.read(f"{name}.zel") == self.read(f"{name}.raw2zel"), name)
        self.assertEqual(len([f for f in self.files() if f.endswith(".zel")]), 12)

    def test_special_floats_keep_their_bits_both_ways(self):
        """Signalling and quiet NaNs with payloads, infinities, -0 and
        subnormals: read and written again, the very bytes of raw2zel c."""
        bits = [0x7F800001, 0xFF800001, 0x7FC00000, 0x7FC12345, 0xFFFFFFFF, 0x7F800000,
                0xFF800000, 0x80000000, 0x00000001, 0x807FFFFF, 0x3F800000, 0x7FA00000]
        self.write("vol_4x3x1x32f", struct.pack(f"<{len(bits)}I", *bits))
        # Octave keeps a 1 x 1 array as a scalar, which fwrite converts on its own path.
        self.write("vol_1x1x1x32f", struct.pack("<I", 0x7F800001))
        for name in ("vol_4x3x1x32f", "vol_1x1x1x32f"):
            self.raw2zel("c", name, f"{name}.zel")
            self.octave(f"zelwrite('again.zel', zelread('{name}.zel'));"
                        f"zelwrite_raw('again', zelread_raw('{name}'));")
            self.assertEqual(self.read("again.zel").hex(), self.read(f"{name}.zel").hex())
            self.assertEqual(self.read(f"again{name[3:]}").hex(), self.read(name).hex())

    def test_reads_of_raw2zel_containers_equal_the_raw_samples(self):
        script = []
        for name in self.raw_volumes():
            self.raw2zel("c", name, f"{name}.zel")
            for read, path in (("zelread", f"{name}.zel"), ("zelread_raw", name)):
                script.append(f"v = {read}('{path}'); f = fopen('{path}.{read}', 'w');"
                              f"fwrite(f, v, class(v)); fclose(f);"
                              f"printf('%s %s %s\\n', '{path}', class(v), mat2str(size(v)));")
        out = self.octave("\n".join(script).replace("printf(", "fprintf(")).stdout
        for name in self.raw_volumes():
            for read, path in (("zelread", f"{name}.zel"), ("zelread_raw", name)):
                self.assertTrue(self.read(f"{path}.{read}") == self.read(name), path)
        classes = dict(zip((t for t, *_ in TYPES), (c for *_, c in TYPES)))
        for name in self.raw_volumes():
            for path in (f"{name}.zel", name):
                self.assertIn(f"{path} {classes[name[-3:]]} [5 4 3]", out)

    def test_zelwrite_raw_names_and_writes_as_raw2zel_d(self):
        script = []
        os.mkdir(self.path("d"))
        os.mkdir(self.path("m"))
        for name in self.raw_volumes():
            self.raw2zel("c", name, f"{name}.zel")
            self.raw2zel("d", f"{name}.zel", f"d/{name[:3]}{name[-3:]}")
            script.append(f"printf('%s\\n', zelwrite_raw('m/{name[:3]}{name[-3:]}', "
                          f"zelread('{name}.zel')));")
        out = self.octave("\n".join(script).replace("printf(", "fprintf(")).stdout.split()
        self.assertEqual(sorted(out), [f"m/{n}" for n in sorted(os.listdir(self.path("d")))])
        for made in sorted(os.listdir(self.path("d"))):
            self.assertTrue(self.read(f"d/{made}") == self.read(f"m/{made}"), made)

    def test_partial_reads_equal_the_slices_of_whole_reads(self):
        self.write("vol_7x5x9x32f", samples("<f4", 7 * 5 * 9))
        self.raw2zel("c", "vol_7x5x9x32f", "v.zel")
        out = self.octave(r"""
            whole = zelread('v.zel');
            raw = zelread_raw('vol_7x5x9x32f');
            for s = {1, 9, [3 4 5], [5 3 3], 9:-1:1, 1:9, [2 7], zeros(1, 0), [4; 6], uint8(2)}
              part = zelread('v.zel', s{1});
              assert(isequal(part, whole(:, :, double(s{1}))), mat2str(s{1}));
              assert(isequal(size(part), [7 5 numel(s{1})]) || numel(s{1}) == 1);
              assert(isequal(zelread_raw('vol_7x5x9x32f', s{1}), raw(:, :, double(s{1}))));
            end
            for s = {0, 10, 1.5, -1, NaN}
              try
                zelread('v.zel', s{1});
                error('no error for %s', mat2str(s{1}));
              catch caught
                fprintf('%s %s\n', caught.identifier, caught.message);
              end
            end""").stdout.splitlines()
        not_whole = "zel:argument v.zel: SLICES must be whole numbers (1-based z indices)"
        self.assertEqual(out, ["zel:argument v.zel: slice 0 is outside 1..9",
                               "zel:argument v.zel: slice 10 is outside 1..9", not_whole,
                               "zel:argument v.zel: slice -1 is outside 1..9", not_whole])

    def test_a_partial_read_seeks_past_the_slices_not_asked_for(self):
        """Slice 3 of 4 of a sparse container read through strace: one read
        of its plane, and no read anywhere near the size of the file."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        plane = 4096 * 4096 * 4
        with open(self.path("big.zel"), "wb") as f:
            f.write(header(4096, 4096, 4, 32))
            f.truncate(6 + 4 * plane)
        self.octave("v = zelread('big.zel', 3); assert(isequal(size(v), [4096 4096]));",
                    prefix=["strace", "-f", "-e", "trace=read,pread64,lseek", "-o", "trace"])
        with open(self.path("trace")) as f:
            trace = f.read()
        opened = re.findall(r"read\((\d+), .*= (\d+)$", trace, re.M)
        self.assertLess(sum(int(n) for _, n in opened if int(n) > 1 << 20), 2 * plane)

    def test_errors_have_identifiers_and_name_the_file(self):
        self.write("empty.zel", b"")
        self.write("five.zel", header(2, 2, 1, 16)[:5])
        self.write("code8.zel", header(2, 2, 1, 8) + bytes(8))
        self.write("short.zel", header(2, 2, 1, 16) + bytes(5))
        self.write("over.zel", header(2, 2, 1, 16) + bytes(10))
        self.write("v_2x2x1x16u.raw", bytes(8))
        self.write("v_2x2x1x16u", bytes(9))
        os.mkdir(self.path("dir.zel"))
        cases = [
            ("zelread('empty.zel')", "zel:format", "empty.zel: shorter than the header"),
            ("zelinfo('five.zel')", "zel:format", "five.zel: shorter than the header"),
            ("zelread('code8.zel')", "zel:format", "code8.zel: unknown type code 8"),
            ("zelread('short.zel')", "zel:format", "short.zel: short by 3 bytes (the volume needs "
             "8 bytes of samples, the file has 5)"),
            ("zelread('short.zel', 'strict', false)", "zel:format", "short.zel: short by 3 bytes"),
            ("zelread('over.zel')", "zel:format", "over.zel: 2 bytes over (the volume needs 8 "
             "bytes of samples, the file has 10; 'strict', false reads the volume alone)"),
            ("zelread('missing.zel')", "zel:io", "missing.zel: cannot open: "),
            ("zelread('dir.zel')", "zel:io", "dir.zel: is a directory"),
            ("zelread('over.zel', 'strict')", "zel:argument", "over.zel: options come in pairs"),
            ("zelread('over.zel', 'sloppy', 1)", "zel:argument", "over.zel: the only option"),
            ("zelread_raw('v_2x2x1x16u.raw')", "zel:name", "v_2x2x1x16u.raw: unknown type token "
             "'16u.raw': the samples cannot be typed (known: '16u', '16s', '32f')"),
            ("zelread_raw('v_2X2X1X16u')", "zel:name", f"v_2X2X1X16u: {CANT_PARSE}"),
            ("zelread_raw('v_65536x1x1x16u')", "zel:name", f"v_65536x1x1x16u: {DONT_FIT}"),
            ("zelread_raw('v_2x2x1x16u')", "zel:format", "v_2x2x1x16u: 1 bytes over"),
            ("zelwrite('d.zel', zeros(2))", "zel:type", "d.zel: samples must be uint16, int16 or "
             "single, not double"),
            ("zelwrite('d.zel', true(2))", "zel:type", "d.zel: samples must be uint16, int16 or "
             "single, not logical"),
            ("zelwrite('d.zel', uint8(1))", "zel:type", "d.zel: samples must be uint16, int16 or "
             "single, not uint8"),
            ("zelwrite('d.zel', single(1i))", "zel:type", "d.zel: samples must be uint16, int16 or "
             "single, not complex single"),
            ("zelwrite('d.zel', zeros(65536, 1, 'uint16'))", "zel:format", f"d.zel: {DONT_FIT} "
             "(W=65536 H=1 Z=1; at most W=65535 H=65535 Z=255)"),
            ("zelwrite('d.zel', zeros(1, 65536, 'uint16'))", "zel:format", f"d.zel: {DONT_FIT}"),
            ("zelwrite('d.zel', zeros(1, 1, 256, 'uint16'))", "zel:format", f"d.zel: {DONT_FIT}"),
            ("zelwrite('d.zel', zeros(1, 1, 1, 2, 'uint16'))", "zel:format", "d.zel: a volume is "
             "[W H Z] or [W H], not 4-D"),
            ("zelwrite('dir.zel', zeros(1, 'uint16'))", "zel:io", "dir.zel: is a directory"),
            ("zelwrite('no/such/d.zel', zeros(1, 'uint16'))", "zel:io", "no/such/d.zel: cannot "
             "write beside it: "),
            ("zelwrite_raw(repmat('b', 1, 246), zeros(1, 'uint16'))", "zel:name",
             "b" * 246 + "_1x1x1x16u: the composed name passes 255 characters"),
        ]
        script = [f"try\n  {call};\n  fprintf('no error\\n');\ncatch caught\n"
                  f"  fprintf('%s|%s\\n', caught.identifier, caught.message);\nend"
                  for call, _, _ in cases]
        script.append("fprintf('%d open\\n', numel(fopen('all')));")
        out = self.octave("\n".join(script)).stdout.splitlines()
        # No file is left open by a call that failed.
        self.assertEqual(out.pop(), "0 open")
        self.assertEqual(len(out), len(cases))
        for (call, identifier, message), line in zip(cases, out):
            self.assertEqual(line.split("|", 1)[0], identifier, f"{call}: {line}")
            self.assertTrue(line.split("|", 1)[1].startswith(message), f"{call}: {line}")
        # Nothing was written by a refused write.
        self.assertFalse([f for f in self.files() if f.startswith((".", "d.zel", "b" * 10))])

    def test_a_raw_volume_is_read_by_its_own_name(self):
        # A directory's name plays no part, a space in it included; a raw
        # volume given to zelread says which reader fits it, and only then.
        os.makedirs(self.path("my data", "0x10_3x3x3x32f"))
        self.write("my data/0x10_3x3x3x32f/v_3x1x1x16u", b"\1\0\2\0\3\0")
        self.write("other", b"\1\0\2\0\3\0")
        out = self.octave(
            "disp(zelread_raw('my data/0x10_3x3x3x32f/v_3x1x1x16u')');\n"
            "for name = {'my data/0x10_3x3x3x32f/v_3x1x1x16u', 'other'}\n"
            "  try\n    zelread(name{1});\n  catch caught\n"
            "    fprintf('%s|%s\\n', caught.identifier, caught.message);\n  end\nend").stdout
        lines = out.splitlines()
        self.assertEqual(lines[0].split(), ["1", "2", "3"])
        self.assertTrue(lines[1].startswith("zel:format|my data/0x10_3x3x3x32f/v_3x1x1x16u: "),
                        out)
        self.assertTrue(lines[1].endswith("read it with zelread_raw"), out)
        self.assertTrue(lines[2].startswith("zel:format|other: "), out)
        self.assertNotIn("zelread_raw", lines[2])

    def test_strict_false_reads_the_volume_of_a_longer_file_and_zelinfo_says_why(self):
        self.write("v.zel", header(2, 1, 1, -16) + struct.pack("<2h", -3, 4) + b"tail")
        self.write("v_2x1x1x16s", struct.pack("<2h", -3, 4) + b"tail")
        self.write("x.zel", header(2, 1, 1, 0x80) + bytes(4))
        out = self.octave(r"""
            fprintf('%s\n', mat2str(zelread('v.zel', 'strict', false), 'class'));
            fprintf('%s\n', mat2str(zelread('v.zel', 1, 'strict', 0), 'class'));
            fprintf('%s\n', mat2str(zelread_raw('v_2x1x1x16s', 'strict', false), 'class'));
            i = zelinfo('v.zel');
            fprintf('%d %d %d %s %d %d %d %s\n', i.w, i.h, i.z, i.token, i.code, i.bytes, ...
                    i.whole, i.verdict);
            i = zelinfo('x.zel');
            fprintf('%d %d %d %s %d %d %d %s\n', i.w, i.h, i.z, i.token, i.code, i.bytes, ...
                    i.whole, i.verdict);""").stdout.splitlines()
        self.assertEqual(out, ["int16([-3;4])"] * 3 + [
            "2 1 1 16s -16 14 0 4 bytes over", "2 1 1 XXX -128 10 0 unknown type code -128"])

    def test_help_gives_signature_errors_and_example(self):
        functions = ("zelread", "zelinfo", "zelwrite", "zel_parse_name", "zelread_raw",
                     "zelwrite_raw")
        out = self.octave("".join(f"disp('@@ {f}'); help {f};\n" for f in functions)).stdout
        helps = dict(part.split("\n", 1) for part in out.split("@@ ")[1:])
        self.assertEqual(sorted(helps), sorted(functions))
        for shown in ("VOLUME = ZELREAD(PATH)", "VOLUME = ZELREAD(PATH, SLICES)", "'strict', false",
                      "zel:format", "zel:io", "Example:", "zelread('ball.zel', 8)"):
            self.assertIn(shown, helps["zelread"])
        examples = []
        for function in functions:
            self.assertIn("Errors (identifier", helps[function], function)
            self.assertNotIn("SPDX", helps[function], function)
            example = helps[function].split("Example:\n", 1)[1].split("\n\n", 1)[0]
            examples.append(textwrap.dedent(example))
        # The examples run, one after the other, as shown.
        self.octave("\n".join(examples))
        self.assertTrue({"ball.zel", "ball_64x48x16x16u", "ball_64x48x16x16s"} <= set(self.files()))

    def test_python_and_octave_read_the_same_values(self):
        """One container, read by the Python package and by Octave: each
        sample at the same (x, y, z), W varying fastest in both."""
        probe = subprocess.run([DEBIAN_PYTHON, "-c", "import numpy"], capture_output=True)
        if probe.returncode:
            self.skipTest(f"{DEBIAN_PYTHON} cannot import numpy (Debian: python3-numpy)")
        self.write("vol_7x5x3x16s", samples("<i2", 7 * 5 * 3))
        self.raw2zel("c", "vol_7x5x3x16s", "v.zel")
        self.octave(r"""
            v = zelread('v.zel');
            f = fopen('octave.txt', 'w');
            for z = 1:size(v, 3)
              for y = 1:size(v, 2)
                for x = 1:size(v, 1)
                  fprintf(f, '%d %d %d %d\n', x - 1, y - 1, z - 1, v(x, y, z));
                end
              end
            end
            fclose(f);""")
        python = subprocess.run([DEBIAN_PYTHON, "-c", (
            "import zel\n"
            "v = zel.load('v.zel')\n"
            "for z in range(v.shape[0]):\n"
            "    for y in range(v.shape[1]):\n"
            "        for x in range(v.shape[2]):\n"
            "            print(x, y, z, v[z, y, x])\n")], cwd=self.dir, capture_output=True,
            text=True, check=True, env=dict(os.environ, PYTHONPATH=os.path.join(SOURCE, "python")))
        self.assertEqual(self.read("octave.txt").decode().splitlines(), python.stdout.splitlines())
        self.assertEqual(len(python.stdout.splitlines()), 105)

    # What a replaced file keeps, and links, as raw2zel writes them.

    def facl(self, name):
        return subprocess.run(["getfacl", "-cpn", self.path(name)], capture_output=True,
                              check=True).stdout

    def setfacl(self, *args):
        result = subprocess.run(["setfacl", *args], capture_output=True)
        if result.returncode != 0:
            self.skipTest("no ACLs here: " + result.stderr.decode().strip())

    def identity(self, name):
        status = os.stat(self.path(name))
        return status.st_ino, status.st_uid, status.st_gid, status.st_mode & 0o7777

    def test_another_user_never_opens_a_private_files_replacement(self):
        """Polled by another user through many writes: a 0600 file, and where
        setfacl is there, a 0640 file of a group she is not in, in a
        directory whose default ACL names her."""
        problem = other_user_problem()
        if problem:
            self.skipTest(problem)
        os.chmod(self.dir, 0o755)
        cases = [(self.path("plain"), 0o600)]
        os.mkdir(self.path("plain"))
        if acl_problem() is None:
            os.mkdir(self.path("acl"))
            self.setfacl("-d", "-m", f"u:{OTHER}:rw", self.path("acl"))
            cases.append((self.path("acl"), 0o640))
        for directory, mode in cases:
            os.chmod(directory, 0o755)
            self.write(os.path.join(directory, "probe"), b"")  # shows that the poller opens what it may
            os.chmod(os.path.join(directory, "probe"), 0o644)
            self.write(os.path.join(directory, "v_2x3x4x16u"), b"old")
            os.chmod(os.path.join(directory, "v_2x3x4x16u"), mode)
            if directory.endswith("acl"):
                # Without the entry for her that the default ACL gave it.
                self.setfacl("-b", os.path.join(directory, "v_2x3x4x16u"))
            poller = subprocess.Popen([*as_user(OTHER), DEBIAN_PYTHON, "-c", POLLER, directory],
                                      stdout=subprocess.PIPE, text=True)
            try:
                self.assertEqual(poller.stdout.readline(), "ready\n")
                self.octave(f"cd({quoted(directory)});" + r"""
                    for n = 1:150
                      zelwrite('v_2x3x4x16u', zeros(2, 3, 4, 'uint16') + n);
                      zelwrite_raw('v', zeros(2, 3, 4, 'uint16') + n);
                    end""")
            finally:
                poller.terminate()
                opened = poller.communicate()[0].split()
            self.assertEqual(opened, ["probe"], directory)
            self.assertEqual(os.stat(os.path.join(directory, "v_2x3x4x16u")).st_mode & 0o777, mode)
            self.assertEqual(sorted(os.listdir(directory)), ["probe", "v_2x3x4x16u"])

    def test_a_replaced_file_keeps_its_owner_mode_and_acl(self):
        """The group bits of a file with an ACL are its mask: given to a file
        without the ACL, they would open it to the owning group."""
        problem = acl_problem()
        if problem:
            self.skipTest(problem)
        for name in ("v.zel", "r_1x1x1x16s"):
            self.write(name, b"old")
            os.chmod(self.path(name), 0o640)
        self.setfacl("-m", f"u:{OTHER}:rw,g::---", self.path("v.zel"))
        os.chmod(self.path("r_1x1x1x16s"), 0o4751 if os.geteuid() == 0 else 0o751)
        if os.geteuid() == 0:
            os.chown(self.path("v.zel"), OTHER, OTHER)
        before = {name: (self.identity(name)[1:], self.facl(name))
                  for name in ("v.zel", "r_1x1x1x16s")}
        self.octave("zelwrite('v.zel', zeros(2, 'uint16')); zelwrite_raw('r', int16(-2));")
        for name in ("v.zel", "r_1x1x1x16s"):
            self.assertEqual((self.identity(name)[1:], self.facl(name)), before[name], name)
        self.assertEqual(self.read("v.zel"), header(2, 2, 1, 16) + bytes(8))
        self.assertEqual(self.read("r_1x1x1x16s"), struct.pack("<h", -2))
        self.assertEqual(self.files(), ["r_1x1x1x16s", "v.zel"])

    def test_a_default_acl_does_not_open_a_private_file(self):
        """The directory's default ACL would give a user the new file that the
        old one, which has no ACL, kept from her."""
        problem = acl_problem()
        if problem:
            self.skipTest(problem)
        self.write("v.zel", b"old")
        os.chmod(self.path("v.zel"), 0o600)
        before = self.facl("v.zel")
        self.setfacl("-d", "-m", f"u:{OTHER}:rw,g::r,o::r", self.dir)
        self.octave("zelwrite('v.zel', zeros(2, 'uint16')); zelwrite('new.zel', zeros(2, 'uint16'));")
        self.assertEqual(self.facl("v.zel"), before)
        self.assertEqual(self.identity("v.zel")[3], 0o600)
        self.assertEqual(self.read("v.zel"), header(2, 2, 1, 16) + bytes(8))
        # A new name takes the default ACL, as any new file does.
        self.assertIn(f"user:{OTHER}:rw-".encode(), self.facl("new.zel"))

    def test_without_the_acl_tools_a_file_with_an_acl_is_written_in_place(self):
        """Where getfacl and setfacl are missing, an ACL can be neither copied
        nor cleared: the old file is written where it stands, keeping it."""
        problem = acl_problem()
        if problem:
            self.skipTest(problem)
        tools = self.path("bin")
        os.mkdir(tools)
        for tool in ("chown", "chmod", "ls", "grep", "readlink", "mktemp", "id"):
            os.symlink(shutil.which(tool), os.path.join(tools, tool))
        os.mkdir(self.path("d"))
        for name in ("acl.zel", "plain.zel", "d/plain.zel"):
            self.write(name, b"old")
            os.chmod(self.path(name), 0o640)
        self.setfacl("-m", f"u:{OTHER}:r", self.path("acl.zel"))
        self.setfacl("-d", "-m", f"u:{OTHER}:rw", self.path("d"))
        before = {name: (self.identity(name), self.facl(name))
                  for name in ("acl.zel", "plain.zel", "d/plain.zel")}
        # Octave puts its own directories and /usr/bin on the PATH it starts with.
        self.octave(f"setenv('PATH', {quoted(tools)});\n"
                    "for f = {'acl.zel', 'plain.zel', 'd/plain.zel'}\n"
                    "  zelwrite(f{1}, ones(2, 'uint16'));\n"
                    "end")
        for name in ("acl.zel", "plain.zel", "d/plain.zel"):
            self.assertEqual(self.read(name), header(2, 2, 1, 16) + struct.pack("<4H", 1, 1, 1, 1))
            self.assertEqual(self.facl(name), before[name][1], name)
        # In place where an ACL is in play; replaced where none is.
        self.assertEqual(self.identity("acl.zel"), before["acl.zel"][0])
        self.assertEqual(self.identity("d/plain.zel"), before["d/plain.zel"][0])
        self.assertNotEqual(self.identity("plain.zel")[0], before["plain.zel"][0][0])
        self.assertEqual(self.identity("plain.zel")[1:], before["plain.zel"][0][1:])
        self.assertEqual(self.files(), ["acl.zel", "bin", "d", "plain.zel"])
        self.assertEqual(os.listdir(self.path("d")), ["plain.zel"])

    def test_a_link_at_the_name_is_written_through(self):
        os.mkdir(self.path("sub"))
        self.write("real.zel", b"old")
        os.chmod(self.path("real.zel"), 0o640)
        os.symlink("real.zel", self.path("link.zel"))
        os.symlink("sub/next", self.path("chain.zel"))
        os.symlink("../real.zel", self.path("sub/next"))
        os.symlink("sub/made.zel", self.path("dangling.zel"))
        os.symlink(self.path("sub", "r_1x1x1x16u"), self.path("r_1x1x1x16u"))
        os.symlink("b.zel", self.path("a.zel"))
        os.symlink("a.zel", self.path("b.zel"))
        out = self.octave(r"""
            zelwrite('link.zel', uint16(1));
            assert(isequal(zelread('real.zel'), uint16(1)));
            zelwrite('chain.zel', uint16(2));
            zelwrite('dangling.zel', uint16(3));
            zelwrite_raw('r', uint16(4));
            try
              zelwrite('a.zel', uint16(5));
            catch caught
              fprintf('%s|%s\n', caught.identifier, caught.message);
            end""").stdout
        self.assertEqual(out, "zel:io|a.zel: cannot write: Too many levels of symbolic links\n")
        self.assertEqual(self.read("real.zel"), header(1, 1, 1, 16) + struct.pack("<H", 2))
        self.assertEqual(self.identity("real.zel")[3], 0o640)
        self.assertEqual(self.read("sub/made.zel"), header(1, 1, 1, 16) + struct.pack("<H", 3))
        self.assertEqual(self.read("sub/r_1x1x1x16u"), struct.pack("<H", 4))
        links = {"link.zel": "real.zel", "chain.zel": "sub/next", "sub/next": "../real.zel",
                 "dangling.zel": "sub/made.zel", "r_1x1x1x16u": self.path("sub", "r_1x1x1x16u"),
                 "a.zel": "b.zel", "b.zel": "a.zel"}
        for link, target in links.items():
            self.assertEqual(os.readlink(self.path(link)), target, link)
        self.assertEqual(self.files(), sorted(["a.zel", "b.zel", "chain.zel", "dangling.zel",
                                               "link.zel", "r_1x1x1x16u", "real.zel", "sub"]))
        self.assertEqual(sorted(os.listdir(self.path("sub"))),
                         ["made.zel", "next", "r_1x1x1x16u"])

    def test_another_users_link_in_a_sticky_shared_directory_is_not_followed(self):
        """As the kernel's fs.protected_symlinks refuses it to open(): such a
        link aims the writer's own file at a place the link's owner picked."""
        if os.geteuid() != 0:
            self.skipTest("needs root, to give a link to another user")
        with open("/proc/sys/fs/protected_symlinks") as f:
            protected = f.read().strip() != "0"
        if not protected:
            problem = machine_problem("fs.protected_symlinks")
            if problem:
                self.skipTest(problem)
        self.write("victim.zel", b"old")
        os.mkdir(self.path("tmp"))
        os.chmod(self.path("tmp"), 0o1777)
        os.symlink(self.path("victim.zel"), self.path("tmp", "out.zel"))
        os.lchown(self.path("tmp", "out.zel"), OTHER, OTHER)
        with contextlib.nullcontext() if protected else sysctl("fs.protected_symlinks", 1):
            out = self.octave(r"""
                try
                  zelwrite('tmp/out.zel', uint16(1));
                catch caught
                  fprintf('%s|%s\n', caught.identifier, caught.message);
                end""").stdout
        self.assertTrue(out.startswith("zel:io|tmp/out.zel: cannot write: Permission denied"), out)
        self.assertEqual(self.read("victim.zel"), b"old")
        self.assertEqual(os.listdir(self.path("tmp")), ["out.zel"])

    def test_a_file_that_would_change_hands_is_written_where_it_stands(self):
        """As raw2zel: another user's file, or one of a group the writer is not
        in, keeps its owner and group, its data rewritten in place."""
        problem = other_user_problem()
        if problem:
            self.skipTest(problem)
        os.chmod(self.dir, 0o777)
        # The checkout may lie where she cannot read (a private temporary
        # directory): she runs a copy of the functions.
        copy = tempfile.TemporaryDirectory(prefix="zel-functions-")
        self.addCleanup(copy.cleanup)
        os.chmod(copy.name, 0o755)
        readable = os.path.join(copy.name, "matlab")
        shutil.copytree(os.path.join(SOURCE, "matlab"), readable)
        cases = [("root's writable file", 0, 0, 0o666, ""),
                 ("own file of root's group", OTHER, 0, 0o660, ""),
                 ("root's read-only file", 0, 0, 0o644, "zel:io|v.zel: cannot write: ")]
        for case, uid, gid, mode, printed in cases:
            self.write("v.zel", b"old")
            os.chown(self.path("v.zel"), uid, gid)
            os.chmod(self.path("v.zel"), mode)
            before = self.identity("v.zel")
            out = self.octave(f"addpath({quoted(readable)});\n" + r"""
                try
                  zelwrite('v.zel', uint16(7));
                catch caught
                  fprintf('%s|%s\n', caught.identifier, caught.message);
                end""", prefix=as_user(OTHER), add_path=False,
                              env=dict(os.environ, HOME=self.dir)).stdout
            self.assertTrue(out.startswith(printed) and bool(out) == bool(printed), (case, out))
            self.assertEqual(self.identity("v.zel"), before, case)
            written = b"old" if printed else header(1, 1, 1, 16) + struct.pack("<H", 7)
            self.assertEqual(self.read("v.zel"), written, case)
            self.assertEqual(self.files(), ["v.zel"], case)
            os.unlink(self.path("v.zel"))

    def test_the_matlab_way_keeps_the_same(self):
        """MATLAB lacks Octave's stat, lstat, readlink and mkstemp, and asks
        ls, readlink and mktemp instead: the same writes through those."""
        shutil.copytree(os.path.join(SOURCE, "matlab"), self.path("m"))
        with open(self.path("m", "private", "zel_is_octave.m"), "w") as f:
            f.write("function yes = zel_is_octave()\n%ZEL_IS_OCTAVE  Not, here.\nyes = false;\nend\n")
        self.write("v.zel", b"old")
        if os.geteuid() == 0:
            os.chown(self.path("v.zel"), OTHER, OTHER)
        os.chmod(self.path("v.zel"), 0o4751 if os.geteuid() == 0 else 0o751)
        os.symlink("v.zel", self.path("link.zel"))
        os.symlink("made.zel", self.path("dangling.zel"))
        acl = acl_problem() is None
        if acl:
            self.setfacl("-m", f"u:{OTHER}:rw,g::---", self.path("v.zel"))
        before = self.identity("v.zel")[1:], self.facl("v.zel") if acl else None
        self.octave(f"addpath({quoted(self.path('m'))});"
                    "zelwrite('link.zel', uint16(1)); zelwrite('dangling.zel', uint16(2));",
                    add_path=False)
        self.assertEqual((self.identity("v.zel")[1:], self.facl("v.zel") if acl else None), before)
        self.assertEqual(self.read("v.zel"), header(1, 1, 1, 16) + struct.pack("<H", 1))
        self.assertEqual(self.read("made.zel"), header(1, 1, 1, 16) + struct.pack("<H", 2))
        self.assertEqual([os.readlink(self.path(n)) for n in ("link.zel", "dangling.zel")],
                         ["v.zel", "made.zel"])
        self.assertEqual(self.files(), ["dangling.zel", "link.zel", "m", "made.zel", "v.zel"])



# ---- Writes that fail part way.

class FailedWriteTest(OctaveTest):
    """The old file stays as it was and no temporary is left when a write
    stops part way: a full file system, a file size limit, Ctrl-C."""

    WRITE_AND_LIST = r"""
        zelwrite('out.zel', zeros(4, 4, 4, 'uint16'));
        try
          zelwrite('out.zel', zeros(512, 512, 8, 'single'));
          fprintf('written\n');
        catch caught
          fprintf('%s|%s\n', caught.identifier, caught.message);
        end
        listing = dir('.');
        fprintf('%s\n', strjoin(sort({listing(~[listing.isdir]).name}), ' '));
        info = zelinfo('out.zel');
        fprintf('%d %d %d %s, %d open\n', info.w, info.h, info.z, info.verdict, ...
                numel(fopen('all')));"""

    def assert_old_file_kept(self, out):
        lines = out.splitlines()
        self.assertEqual(len(lines), 3, out)
        self.assertRegex(lines[0], r"^zel:io\|out\.zel: cannot write")
        self.assertEqual(lines[1:], ["out.zel", "4 4 4 whole, 0 open"])

    def test_a_full_file_system(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a tmpfs in a private mount namespace needs root and unshare")
        # The mount lives and dies with the namespace: nothing to undo.
        script = self.WRITE_AND_LIST.replace("'out.zel'", "'small/out.zel'") \
            .replace("dir('.')", "dir('small')")
        os.mkdir(self.path("small"))
        command = (f"mount -t tmpfs -o size=1m tmpfs small && exec {OCTAVE} --norc --quiet "
                   "--no-window-system --eval \"$1\"")
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", command, "sh",
             f"addpath({quoted(os.path.join(SOURCE, 'matlab'))});" + script],
            cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assert_old_file_kept(result.stdout.replace("small/out.zel", "out.zel"))
        self.assertEqual(self.files(), ["small"])
        self.assertEqual(os.listdir(self.path("small")), [])

    def test_a_full_file_system_that_takes_all_but_the_last_flush(self):
        # 65,542 bytes onto a tmpfs of 64 KiB: every fwrite reports all its
        # samples, and Octave's fclose reports success when its last flush
        # failed. The length on disk tells: nothing is put in place.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a tmpfs in a private mount namespace needs root and unshare")
        script = r"""
            try
              zelwrite('small/out.zel', zeros(32, 32, 32, 'uint16'));
              fprintf('written\n');
            catch caught
              fprintf('%s|%s\n', caught.identifier, caught.message);
            end
            listing = dir('small');
            fprintf('[%s]\n', strjoin(sort({listing(~[listing.isdir]).name}), ' '));"""
        os.mkdir(self.path("small"))
        command = (f"mount -t tmpfs -o size=64k tmpfs small && exec {OCTAVE} --norc --quiet "
                   "--no-window-system --eval \"$1\"")
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", command, "sh",
             f"addpath({quoted(os.path.join(SOURCE, 'matlab'))});" + script],
            cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^zel:io\|small/out\.zel: cannot write", result.stdout)
        self.assertEqual(lines[1:], ["[]"])

    def test_a_file_size_limit(self):
        # SIGXFSZ ignored: the write fails with EFBIG instead of ending Octave.
        out = self.octave(self.WRITE_AND_LIST, prefix=[
            "sh", "-c", "trap '' XFSZ; ulimit -f 1024; exec \"$@\"", "sh"]).stdout
        self.assert_old_file_kept(out)

    def test_onto_a_directory_or_a_name_that_cannot_take_it(self):
        os.mkdir(self.path("d.zel"))
        out = self.octave(r"""
            for target = {'d.zel', 'no/such/out.zel'}
              try
                zelwrite(target{1}, zeros(2, 'int16'));
              catch caught
                fprintf('%s|%s\n', caught.identifier, caught.message);
              end
            end""").stdout.splitlines()
        self.assertEqual([line.split("|")[0] for line in out], ["zel:io", "zel:io"])
        self.assertEqual(self.files(), ["d.zel"])
        self.assertEqual(os.listdir(self.path("d.zel")), [])

    def test_ctrl_c_during_writes(self):
        """SIGINT, as Ctrl-C sends it, at some moment of a loop of writes:
        the file is the old one or a new one, whole, never a part, and no
        temporary is left."""
        script = r"""
            a = zeros(1024, 1024, 32, 'single');
            zelwrite('out.zel', zeros(4, 4, 4, 'uint16'));
            fprintf('ready\n');
            fflush(stdout);
            while true
              zelwrite('out.zel', a);
            end"""
        for delay in (0.05, 0.15, 0.3):
            with self.subTest(delay=delay):
                process = subprocess.Popen(
                    [OCTAVE, "--norc", "--quiet", "--no-window-system", "--eval",
                     f"addpath({quoted(os.path.join(SOURCE, 'matlab'))});" + script],
                    cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    self.assertEqual(process.stdout.readline(), "ready\n")
                    time.sleep(delay)
                    process.send_signal(signal.SIGINT)
                    process.communicate(timeout=60)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                self.assertEqual(self.files(), ["out.zel"])
                size = os.path.getsize(self.path("out.zel"))
                self.assertIn(size, (6 + 128, 6 + 1024 * 1024 * 32 * 4))


# ---- Syntax both run.

# What MATLAB cannot parse or does not have, with the reason.
OCTAVE_ONLY = [
    (r"#", "# comments: MATLAB's are %"),
    (r"!=|!(?!=)", "! and !=: MATLAB has ~ and ~="),
    (r"\bend(function|if|for|while|switch|_try_catch|_unwind_protect)\b", "Octave's end keywords"),
    (r"\b(unwind_protect|do|until)\b", "Octave-only blocks"),
    (r"\+\+|--|\+=|-=|\*=|/=|\^=", "increment and compound assignment"),
    (r"\*\*", "** for power: MATLAB has ^"),
    (r'"', 'double quotes: strings of another class in MATLAB'),
    (r"\)\s*\(|\}\s*\(|\)\s*\{", "indexing a call's result"),
    (r"\b(printf|puts|fputs|fdisp|fflush|rename|unlink|columns|rows|postpad|prepad|merge|ifelse|"
     r"index|rindex|print_usage|nthargout|isargout|inputname|mkstemp|endsWith|startsWith)\s*\(",
     "a function MATLAB lacks (call it through feval behind zel_is_octave)"),
]


def code_of(line):
    """The line with its comment dropped and its strings blanked."""
    code = []
    in_string = False
    for i, character in enumerate(line):
        if in_string:
            if character == "'":
                in_string = False
            code.append(" ")
            continue
        if character == "%":
            break
        if character == "'":
            # After a name, a closing bracket, a dot or a quote it is a transpose.
            previous = "".join(code).rstrip()[-1:]
            if previous and (previous.isalnum() or previous in ")]}._'") and \
                    line[i - 1] != " ":
                code.append(character)
                continue
            in_string = True
            code.append(" ")
            continue
        code.append(character)
    return "".join(code)


class SyntaxTest(unittest.TestCase):
    def files(self):
        found = sorted(glob.glob(os.path.join(SOURCE, "matlab", "**", "*.m"), recursive=True))
        self.assertGreater(len(found), 5)
        return found

    def test_no_octave_only_syntax(self):
        for path in self.files():
            with open(path, encoding="utf-8") as f:
                lines = f.read().splitlines()
            for number, line in enumerate(lines, 1):
                code = code_of(line)
                for pattern, why in OCTAVE_ONLY:
                    self.assertIsNone(re.search(pattern, code),
                                      f"{os.path.relpath(path, SOURCE)}:{number}: {why}: {line}")

    def test_every_function_ends_with_end_and_help_comes_first(self):
        for path in self.files():
            with open(path, encoding="utf-8") as f:
                lines = [code_of(line).strip() for line in f.read().splitlines()]
            functions = sum(1 for line in lines if line.startswith("function "))
            # Each function's end closes it: as many block ends as openings.
            opened = sum(len(re.findall(r"^(function|if|for|while|switch|try)\b", line))
                         for line in lines)
            ends = sum(1 for line in lines if line == "end")
            self.assertEqual(opened, ends, path)
            self.assertGreater(functions, 0, path)
            with open(path, encoding="utf-8") as f:
                text = f.read().splitlines()
            self.assertTrue(text[0].startswith("function "), path)
            self.assertTrue(text[1].startswith("%" + os.path.basename(path)[:-2].upper()), path)

    def test_the_check_finds_what_it_looks_for(self):
        for line in ["x = 1; # note", "if a != b", "endfunction", "x++;", "x += 1;",
                     'a = "text";', "n = size(x)(1);", "printf('%d', 1);", "unwind_protect",
                     "y = !x;"]:
            self.assertTrue(any(re.search(p, code_of(line)) for p, _ in OCTAVE_ONLY), line)
        for line in ["x = a'; % it's a transpose", "s = 'a # and != and \"';",
                     "if a ~= b  % endif", "feval('rename', a, b);", "y = [x' x'];"]:
            self.assertFalse(any(re.search(p, code_of(line)) for p, _ in OCTAVE_ONLY), line)


# ---- Octave's package manager.

class InstallTest(OctaveTest):
    def test_pkg_install_of_the_tarball(self):
        # The version's own: a build tree may keep an earlier version's too.
        with open(os.path.join(SOURCE, "matlab", "DESCRIPTION")) as f:
            version = re.search(r"^Version: (\S+)$", f.read(), re.M).group(1)
        tarballs = glob.glob(os.path.join(BUILD, f"zel-{version}.tar.gz"))
        self.assertEqual(len(tarballs), 1, "the build makes the Octave package tarball")
        prefix = self.path("prefix")
        os.mkdir(prefix)
        self.write("v.zel", header(2, 1, 1, 32) + struct.pack("<2f", 0.5, -2))
        # HOME too, so that nothing of the user's own Octave is read or written.
        out = self.octave(f"""
            pkg('prefix', {quoted(prefix)}, {quoted(prefix)});
            pkg('local_list', {quoted(os.path.join(prefix, 'packages'))});
            pkg('install', {quoted(tarballs[0])});
            pkg('load', 'zel');
            fprintf('%s\\n', which('zelread'));
            fprintf('%s\\n', mat2str(zelread('v.zel'), 'class'));
            [description] = pkg('describe', 'zel');
            fprintf('%s\\n', description{{1}}.name);""", add_path=False,
                          env=dict(os.environ, HOME=self.dir)).stdout.splitlines()
        self.assertTrue(out[0].startswith(prefix), out)
        self.assertEqual(out[1:], ["single([0.5;-2])", "zel"])

    def test_source_install_under_a_prefix(self):
        """cmake --install puts the functions in PREFIX/share/octave/site/m/raw2zel,
        private helpers included, where they work from."""
        prefix = self.path("prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True,
                       capture_output=True)
        folder = os.path.join(prefix, "share/octave/site/m/raw2zel")
        self.write("v.zel", header(1, 1, 2, -16) + struct.pack("<2h", -5, 7))
        out = self.octave(f"addpath({quoted(folder)}); fprintf('%s\\n', which('zelread'));"
                          "fprintf('%s\\n', mat2str(zelread('v.zel', 2), 'class'));",
                          add_path=False).stdout.splitlines()
        self.assertEqual(out, [os.path.join(folder, "zelread.m"), "int16(7)"])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    SOURCE = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
