# SPDX-License-Identifier: MIT
"""Runs a test module's cases for CTest: exits 0 when they pass, 1 when one
fails, and 77 (which CTest reports as skipped) when every case was skipped."""

import sys
import unittest


def run_tests():
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
