#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zel-info on containers and on raw-volume names. Usage:
zel_info_test.py BUILD_DIR [TestClass ...]"""

import json
import os
import subprocess
import sys

import harness

from end_to_end_test import Raw2zelTest

BUILD = None
CONSISTENT, USAGE, INCONSISTENT, UNREADABLE = 0, 1, 2, 3


def tool(name):
    return os.path.join(BUILD, name)


class ZelInfoTest(Raw2zelTest):
    """In a scratch directory of its own, as the end-to-end tests."""

    def make(self, name, size):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(bytes(i & 0xFF for i in range(size)))
        return name

    def info(self, *args):
        return subprocess.run([tool("zel-info"), *args], cwd=self.dir, capture_output=True,
                              text=True)

    def test_names_read_other_than_meant_are_found(self):
        # name, size, verdict, a warning that must be there (or None)
        cases = [
            ("vol_4x5x6x16u", 240, "whole", None),
            ("dir/vesk10_432x128x8x32f", 432 * 128 * 8 * 4, "whole", None),
            ("box_4x5x6x16s", 240, "whole", None),
            ("scan_048x016x008x16s", 0, "unknown type", "leading zero"),
            ("vol_024x032x007x16u", 20 * 26 * 7 * 2, "whole", "octal"),
            ("vol_0x10x8x2x16u", 16 * 8 * 2 * 2, "whole", "hexadecimal"),
            ("vol_4x5x6x16u_v2", 240, "unknown type", "text after the type"),
            ("vol_4x5x6x16u.raw", 240, "unknown type", "unknown type token"),
            ("study 2023 01 05/vol_4x5x6x16u", 240, "unknown type",
             "white space in the path: the base name ends at the first; convert from within"),
            ("study/my vol_4x5x6x16u", 240, "does not scan",
             "white space in the file's name: the base name ends at the first; rename the file"),
            ("empty_4x5x6x16u", 0, "short by 240 bytes", None),
            ("long_4x5x6x16u", 250, "10 bytes over", None),
            ("wide_70000x1x1x16u", 140000, "dimensions don't fit the container header", None),
            ("mri_176x256x256x16s", 0, "dimensions don't fit the container header", None),
            ("zero_0x5x6x16u", 0, "whole", None),
            ("vol_4X5X6X16u", 10, "does not scan", "H cannot be read"),
            ("my data/vol_4x5x6x16u", 10, "does not scan", "W cannot be read"),
        ]
        for name, size, verdict, warning in cases:
            self.make(name, size)
            result = self.info("--name", name)
            lines = result.stdout.splitlines()
            self.assertTrue(lines[0].endswith(": " + verdict), (name, lines))
            warnings = [line for line in lines[1:] if line.startswith(name + ": warning: ")]
            self.assertEqual(len(warnings), len(lines) - 1, lines)
            if warning:
                self.assertTrue(any(warning in line for line in warnings), (name, lines))
            else:
                self.assertEqual(warnings, [], name)
            consistent = verdict == "whole" and not warning
            self.assertEqual(result.returncode, CONSISTENT if consistent else INCONSISTENT, name)
        # The header raw2zel would write, and the whole tree's status.
        result = self.info("--name", "dir/vesk10_432x128x8x32f")
        self.assertIn('"dir/vesk10" W=432 H=128 Z=8 B=32f=32, header B0 01 80 00 08 20',
                      result.stdout)
        # No header bytes for a name that raw2zel refuses.
        self.assertNotRegex(self.info("--name", "mri_176x256x256x16s").stdout, "header [0-9A-F]")
        self.assertNotIn('"header"', self.info("--name", "--json", "mri_176x256x256x16s").stdout)
        self.assertEqual(self.info("--name", *[c[0] for c in cases]).returncode, INCONSISTENT)
        self.assertEqual(self.info("--name", *[c[0] for c in cases[:3]]).returncode, CONSISTENT)

    def test_containers_are_checked_against_their_header(self):
        header = bytes([4, 0, 5, 0, 6, 16])
        cases = [("whole.zel", header + bytes(240), "whole"),
                 ("short.zel", header + bytes(200), "short by 40 bytes"),
                 ("over.zel", header + bytes(241), "1 bytes over"),
                 ("odd.zel", bytes([4, 0, 5, 0, 6, 8]) + bytes(240), "unknown type code"),
                 ("tiny.zel", header[:5], "shorter than the header")]
        for name, data, verdict in cases:
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
            result = self.info(name)
            self.assertEqual(result.stdout.splitlines()[-1].rsplit(": ", 1)[1], verdict, name)
            self.assertEqual(result.returncode,
                             CONSISTENT if verdict == "whole" else INCONSISTENT, name)
        self.assertIn("whole.zel: W=4 H=5 Z=6 B=16u=16, 240 bytes of samples, 240 expected",
                      self.info("whole.zel").stdout)

    def test_forms_for_scripts(self):
        self.make("a_4x5x6x16u", 240)
        self.make("b_064x5x6x16u", 240)
        rows = [line.split("\t") for line in
                self.info("--name", "--tsv", "a_4x5x6x16u", "b_064x5x6x16u").stdout.splitlines()]
        self.assertEqual(rows[0], ["a_4x5x6x16u", "a", "4", "5", "6", "16u", "16", "240", "240",
                                   "whole", ""])
        self.assertEqual(rows[1][:10], ["b_064x5x6x16u", "b", "52", "5", "6", "16u", "16", "240",
                                        "3120", "short by 2880 bytes"])
        self.assertIn("octal", rows[1][10])
        records = [json.loads(line) for line in
                   self.info("--name", "--json", "a_4x5x6x16u", "b_064x5x6x16u").stdout.splitlines()]
        self.assertEqual(records[0], {"file": "a_4x5x6x16u", "base": "a", "w": 4, "h": 5, "z": 6,
                                      "type": "16u", "code": 16, "header": "04 00 05 00 06 10",
                                      "sample_bytes": 240, "expected_bytes": 240,
                                      "verdict": "whole", "warnings": []})
        self.assertEqual(records[1]["w"], 52)
        quoted = self.make('q"\\\t_4x5x6x16u', 240)
        self.assertEqual(json.loads(self.info("--name", "--json", quoted).stdout)["file"], quoted)
        # A tab in a name does not shift the columns.
        row = self.info("--name", "--tsv", quoted).stdout.rstrip("\n").split("\t")
        self.assertEqual(len(row), 11, row)
        self.assertEqual(row[0], 'q"\\ _4x5x6x16u')

    def test_unreadable_files_and_usage(self):
        self.make("a_4x5x6x16u", 240)
        os.mkdir(os.path.join(self.dir, "d.zel"))
        for args in [["missing.zel"], ["d.zel"], ["--name", "missing_4x5x6x16u"],
                     ["--name", "d.zel", "a_4x5x6x16u"]]:
            result = self.info(*args)
            self.assertEqual(result.returncode, UNREADABLE, args)
            self.assertIn(f"zel-info: {args[-2] if args[-1] == 'a_4x5x6x16u' else args[-1]}: ",
                          result.stderr)
        # The worst status of all the files, whatever their order.
        self.make("b_064x5x6x16u", 240)
        for files in [["missing_1x1x1x16u", "b_064x5x6x16u"], ["b_064x5x6x16u", "missing_1x1x1x16u"]]:
            self.assertEqual(self.info("--name", *files).returncode, UNREADABLE, files)
        for args in [[], ["--name"], ["--bogus", "a.zel"]]:
            result = self.info(*args)
            self.assertEqual(result.returncode, USAGE, args)
            self.assertIn("Usage: zel-info", result.stderr)
        self.assertEqual(self.info("--help").returncode, CONSISTENT)
        for conflicting in [["--tsv", "--json"], ["--json", "--tsv"]]:
            result = self.info(*conflicting, "a_4x5x6x16u")
            self.assertEqual(result.returncode, USAGE, conflicting)
            self.assertIn("--tsv and --json" if conflicting[0] == "--tsv" else "--json and --tsv",
                          result.stderr)
        version = self.info("--version")
        self.assertEqual((version.returncode, version.stdout.split()[:2]),
                         (CONSISTENT, ["zel-info", "(raw2zel)"]))
        self.assertEqual(self.info("--name", "--", "a_4x5x6x16u").returncode, CONSISTENT)

    def test_files_without_a_length_to_check_are_unreadable(self):
        """A device or a pipe has no length to set against the header: never
        a size near 2**64."""
        with open(os.devnull) as empty:
            piped = subprocess.run([tool("zel-info"), "/dev/stdin"], stdin=empty,
                                   capture_output=True, text=True)
        for result, name in [(self.info("/dev/zero"), "/dev/zero"), (piped, "/dev/stdin")]:
            self.assertEqual(result.returncode, UNREADABLE, name)
            self.assertEqual(result.stdout, "", name)
            self.assertIn(f"zel-info: {name}: ", result.stderr)

    def test_each_file_gets_its_own_reason(self):
        # A device's reason is not carried over to the missing file after it.
        result = self.info("/dev/null", "missing.zel")
        self.assertIn("zel-info: /dev/null: not a regular file", result.stderr)
        self.assertIn("zel-info: missing.zel: No such file or directory", result.stderr)

    def test_a_file_the_run_cannot_read_is_named(self):
        if os.geteuid() == 0:
            self.skipTest("root reads a file of mode 000")
        self.make("closed_4x5x6x16u", 240)
        os.chmod(os.path.join(self.dir, "closed_4x5x6x16u"), 0)
        result = self.info("--name", "closed_4x5x6x16u")
        self.assertEqual((result.returncode, result.stdout), (UNREADABLE, ""))
        self.assertIn("zel-info: closed_4x5x6x16u: Permission denied", result.stderr)

    def test_an_option_given_twice_is_no_conflict(self):
        self.make("a_4x5x6x16u", 240)
        for twice in [["--tsv", "--tsv"], ["--json", "--json"], ["--name", "--name"]]:
            self.assertEqual(self.info("--name", *twice, "a_4x5x6x16u").returncode, CONSISTENT,
                             twice)

    def test_output_past_the_buffer_keeps_every_character(self):
        # Lines across two 64 KiB buffers, shifted a character at a time so
        # that some piece of text ends exactly at the buffer's end.
        names = [self.make(f"v{i}_1x1x1x16u", 2) for i in range(1600)]
        for shift in range(16):
            first = self.make("a" * (shift + 1) + "_1x1x1x16u", 2)
            result = self.info("--name", "--tsv", first, *names)
            self.assertGreater(len(result.stdout), 65536)
            expected = "".join(f"{name}\t{name[:-len('_1x1x1x16u')]}\t1\t1\t1\t16u\t16\t2\t2\t"
                               "whole\t\n" for name in [first, *names])
            self.assertEqual(result.stdout, expected, shift)

    def test_a_raw_volume_given_as_a_container_is_named_as_such(self):
        self.make("scan01_4x5x6x16u", 240)
        result = self.info("scan01_4x5x6x16u")
        self.assertEqual(result.returncode, INCONSISTENT)
        self.assertIn("a raw volume? Read it with --name", result.stdout)
        # A container whose length differs from its header gets no such hint.
        with open(os.path.join(self.dir, "c.zel"), "wb") as f:
            f.write(bytes([4, 0, 5, 0, 6, 16]) + bytes(10))
        self.assertNotIn("--name", self.info("c.zel").stdout)

    def test_a_full_standard_output_is_a_failure(self):
        self.make("a_4x5x6x16u", 240)
        with open(os.path.join(self.dir, "c.zel"), "wb") as f:
            f.write(bytes([4, 0, 5, 0, 6, 16]) + bytes(240))
        runs = [["c.zel"], ["--tsv", "c.zel"], ["--json", "c.zel"], ["--name", "a_4x5x6x16u"],
                ["--help"], ["--version"]]
        for args in runs:
            with open("/dev/full", "w") as full:
                result = subprocess.run([tool("zel-info"), *args], cwd=self.dir, stdout=full,
                                        stderr=subprocess.PIPE, text=True)
            self.assertEqual(result.returncode, UNREADABLE, args)
            self.assertIn("standard output: No space left on device", result.stderr, args)
        for writer in ["zel-nhdr", "zel-mhd"]:
            for args in [["--help"], ["--version"]]:
                with open("/dev/full", "w") as full:
                    result = subprocess.run([tool(writer), *args], stdout=full,
                                            stderr=subprocess.PIPE, text=True)
                self.assertEqual(result.returncode, USAGE, (writer, args))
                self.assertIn("standard output", result.stderr, (writer, args))

    def test_header_writers_say_their_version_and_usage(self):
        for writer in ["zel-nhdr", "zel-mhd"]:
            version = subprocess.run([tool(writer), "--version"], capture_output=True, text=True)
            self.assertEqual((version.returncode, version.stdout.split()[:2]),
                             (CONSISTENT, [writer, "(raw2zel)"]))
            usage = subprocess.run([tool(writer), "--help"], capture_output=True, text=True)
            self.assertEqual(usage.returncode, CONSISTENT)
            self.assertTrue(usage.stdout.startswith(f"Usage: {writer} "), usage.stdout)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
