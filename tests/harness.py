# SPDX-License-Identifier: MIT
"""Runs a test module's cases for CTest: exits 0 when they pass, 1 when one
fails, and 77 (which CTest reports as skipped) when every case was skipped.
And what the tests of several modules ask of a build."""

import os
import subprocess
import sys
import tempfile
import unittest


def run_tests():
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)


def preview_unavailable(build):
    """Why the build's zel-info cannot draw a preview, or None: built
    without Debian's libstb-dev, it says so when asked for one."""
    with tempfile.TemporaryDirectory(prefix="raw2zel-probe-") as directory:
        with open(os.path.join(directory, "probe.zel"), "wb") as f:
            f.write(bytes([1, 0, 1, 0, 1, 16, 0, 0]))
        probe = subprocess.run([os.path.join(build, "zel-info"), "--preview", "probe.png",
                                "probe.zel"], cwd=directory, capture_output=True, text=True)
    if "built without a PNG writer" in probe.stderr:
        return "zel-info was built without a PNG writer (Debian: libstb-dev)"
    return None
