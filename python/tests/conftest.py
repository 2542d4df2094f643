# SPDX-License-Identifier: MIT
import os
import sys

import pytest

# The package as it stands in the source tree, whatever is installed.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


@pytest.fixture
def build():
    """The build directory holding raw2zel and zel-info, from RAW2ZEL_BUILD."""
    directory = os.environ.get("RAW2ZEL_BUILD")
    if not directory or not os.path.exists(os.path.join(directory, "zel-info")):
        pytest.skip("RAW2ZEL_BUILD does not name a build with raw2zel and zel-info")
    return directory


@pytest.fixture
def inside(tmp_path):
    """Runs the test from within its scratch directory."""
    old = os.getcwd()
    os.chdir(tmp_path)
    try:
        yield tmp_path
    finally:
        os.chdir(old)
