#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the package's tests with pytest against the programs of a build.
Usage: run.py BUILD_DIR. Exits 77, with the reason, where a module the
tests need is missing."""

import importlib.util
import os
import sys

missing = [m for m in ("numpy", "pytest", "hypothesis") if importlib.util.find_spec(m) is None]
if missing:
    print(f"skipped: {sys.executable} cannot import {', '.join(missing)} "
          "(Debian: python3-numpy python3-pytest python3-hypothesis)")
    sys.exit(77)

import pytest  # noqa: E402

os.environ["RAW2ZEL_BUILD"] = os.path.abspath(sys.argv[1])
status = pytest.main(["-q", "-rs", "-p", "no:cacheprovider", os.path.dirname(os.path.abspath(__file__))])
# No test collected is a failure here, not a pass.
sys.exit(1 if status == pytest.ExitCode.NO_TESTS_COLLECTED else int(status))
