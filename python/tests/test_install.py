# SPDX-License-Identifier: MIT
"""pip installs the package into a virtual environment without a network,
and the installed package is the one imported."""

import os
import shutil
import subprocess
import sys

import pytest

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def test_pip_install_into_a_virtual_environment_offline(tmp_path):
    try:
        import ensurepip  # noqa: F401
        import setuptools  # noqa: F401
    except ImportError as missing:
        pytest.skip(f"{sys.executable} cannot make a venv with pip: {missing}")
    # A copy, so that the build leaves nothing in the source tree.
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(env)], check=True)
    python = str(env / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-build-isolation",
                    "--quiet", str(source)], check=True,
                   env={**os.environ, "PIP_NO_CACHE_DIR": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    where = subprocess.run([python, "-c", "import zel; print(zel.__file__)"], cwd=tmp_path,
                           capture_output=True, text=True, check=True).stdout
    assert where.startswith(str(env))
