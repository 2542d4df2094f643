#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zel-batch check --check over structured volumes (tests/check_families.py):
a width is never suggested for a true name, whatever the content repeats
at. Prints the counts of every wrong suggestion and of the warnings. Needs
numpy. Usage: check_families_test.py BUILD_DIR"""

import collections
import os
import sys
import tempfile
import unittest

try:
    import numpy  # noqa: F401
except ImportError:
    print("numpy is not installed: the volumes cannot be generated")
    sys.exit(77)

import check_families  # noqa: E402

BUILD = None


def width_of(name):
    return name.rsplit("_", 1)[1].split("x")[0]


class FamiliesTest(unittest.TestCase):
    def test_no_wrong_width_is_suggested(self):
        with tempfile.TemporaryDirectory(prefix="raw2zel-families-") as scratch:
            outcomes = check_families.check_families(os.path.join(BUILD, "zel-batch"), scratch)
        counts = check_families.summarize(outcomes)
        print(f"\n{counts['true']} true names: {len(counts['wrong on true'])} given another "
              f"name; {counts['misnamed']} misnamed: {len(counts['wrong on misnamed'])} given a "
              f"wrong name; {counts['warned']} of the {counts['large misnamed']} misnamed of "
              "4,096 samples or more warned", file=sys.stderr)
        by_family = collections.Counter(name.rsplit("-", 3)[0]
                                        for name, *_ in counts["wrong on true"])
        print(f"  true names given another name, by family: {dict(by_family)}", file=sys.stderr)
        # Widths: a period of the content (a grating, stripes, a lattice, a
        # checkerboard) lines up better than a true width, and is never
        # taken for it.
        wrong_widths = [(name, suggested) for name, _, kind, _, suggested, _ in outcomes
                        if kind is None and suggested is not None and
                        width_of(suggested) != width_of(name)]
        self.assertEqual(wrong_widths, [])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
