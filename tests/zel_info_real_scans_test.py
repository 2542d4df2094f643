#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zel-info --check on real scans that Debian ships (tests/real_scans.py
says which): each volume under its true name in every type its values
allow, and under the misnamings that keep or nearly keep its length. True
names are never warned; each misnaming of a volume of 4,096 samples or more
gets the warning of the table below, which names the true shape or type;
a smaller volume gets no warning that names anything else. Prints the
table of cases, warned and silent. Needs numpy, nibabel, pydicom and the
data packages; skips with the reason where one is missing.
Usage: zel_info_real_scans_test.py BUILD_DIR"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import harness

try:
    import numpy  # noqa: F401  (the loader's)
except ImportError:
    print("numpy is not installed: the scans cannot be read")
    sys.exit(77)
import real_scans

BUILD = None

# What each misnaming is told, for a volume of w x h x z (true) named nw x
# nh x nz: the warning that names the true shape or type.
EXPECTED = {
    "W and H swapped": "rows line up at width {w}, not {h}: W and H swapped?",
    "W-1 or W+1, H adjusted": "rows line up at width {w}, not {nw}: {w}x{h}x{z}?",
    "H and Z swapped": "slices line up at height {h}, not {z}: H and Z swapped?",
    "16s data named 16u": "the samples read smoother as 16s: signed samples named 16u?",
    "16u data above 32767 named 16s":
        "the samples read smoother as 16u: unsigned samples named 16s?",
    "32f data named 16u or 16s (width 2W)":
        "even and odd samples differ in kind: 32-bit floats read as 16-bit samples? "
        "{w}x{h}x{z}x32f?",
    # The start says the share of samples that do not look like floats.
    "16-bit data named 32f (width W/2)":
        "do not look like floats (wild exponents, or two alike 16-bit halves): "
        "16-bit samples named 32f?",
}

# Misnamings that no sample warning can tell, and why.
UNTOLD = {
    # A masked template: its values are 0 to 16 or 101 to 116, stretched
    # to fill 16 bits, so that read as 16s it is small negative numbers
    # beside zero and small positive ones, as likely a volume as the
    # unsigned one.
    "natbrainlab16ustretched5_157x189x136x16s":
        "a masked template stretched to 16 bits reads as well as 16s",
}

SMALLEST_JUDGED = 4096


class RealScansTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="raw2zel-scans-")
        cls.cases, missing = real_scans.build_set(cls.scratch.name)
        if missing:
            cls.scratch.cleanup()
            raise unittest.SkipTest("; ".join(missing))
        result = subprocess.run([os.path.join(BUILD, "zel-info"), "--name", "--check", "--json",
                                 *[case[0] for case in cls.cases]], cwd=cls.scratch.name,
                                capture_output=True, text=True)
        cls.reports = [json.loads(line) for line in result.stdout.splitlines()]
        cls.stderr = result.stderr
        print("\n".join(real_scans.table(real_scans.judge(cls.cases, cls.reports))))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def each(self, wanted):
        """(file, kind, true (w, h, z, token), report) of the cases wanted."""
        self.assertEqual(len(self.reports), len(self.cases), self.stderr)
        return [(file, kind, true, report)
                for (file, kind, true, count), report in zip(self.cases, self.reports)
                if wanted(kind, count)]

    def test_true_names_are_never_warned(self):
        cases = self.each(lambda kind, _: kind == "true name")
        warned = [(file, report["verdict"], report["warnings"]) for file, _, _, report in cases
                  if report["verdict"] != "whole" or report["warnings"]]
        self.assertEqual(warned, [])
        self.assertGreater(len(cases), 40)

    def test_each_misnaming_of_a_judged_volume_gets_its_warning(self):
        cases = self.each(lambda kind, count: kind != "true name" and count >= SMALLEST_JUDGED)
        missed = []
        for file, kind, (w, h, z, _), report in cases:
            nw, nh, nz = (int(n) for n in file.rsplit("_", 1)[1].split("x")[:3])
            expected = EXPECTED[kind].format(w=w, h=h, z=z, nw=nw, nh=nh, nz=nz)
            if not any(expected in text for text in report["warnings"]) and file not in UNTOLD:
                missed.append((file, expected, report["warnings"]))
        self.assertEqual(missed, [])
        self.assertGreater(len(cases), 200)

    def test_a_small_volume_is_never_told_a_wrong_shape_or_type(self):
        wrong = [(file, report["warnings"]) for file, kind, (w, h, z, _), report in self.each(
            lambda kind, count: kind != "true name" and count < SMALLEST_JUDGED)
            if report["warnings"] and not real_scans.names_truth(kind, w, h, z,
                                                                 report["warnings"])]
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
