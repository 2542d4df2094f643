# SPDX-License-Identifier: MIT
"""pip installs the package into a virtual environment without a network,
and the installed package is the one imported."""

import os
import re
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


DOC = os.path.join(SOURCE, "..", "docs", "python.md")
DEBIAN_SITE = "/usr/lib/python3/dist-packages"


def interpreter_without_debians_modules():
    """A python3 on PATH that does not import from Debian's directory (a
    pyenv or conda one, say), as its real path; None where there is none."""
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(directory, "python3")
        if not os.access(candidate, os.X_OK):
            continue
        probe = subprocess.run([candidate, "-c", "import sys; print(sys.executable); "
                                f"print({DEBIAN_SITE!r} in sys.path)"],
                               capture_output=True, text=True)
        lines = probe.stdout.split()
        if probe.returncode == 0 and len(lines) == 2 and lines[1] == "False":
            return lines[0]
    return None


def documented_venv_commands():
    with open(DOC) as f:
        install = f.read().split("\n## Install\n", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"```sh\n(.*?)```", install, re.S)
    return block


def test_the_documented_venv_install_works_whatever_python3_comes_first(tmp_path):
    """The doc's commands, run where another python3 comes first on PATH,
    install from Debian's interpreter; the other interpreter's own venv
    either installs too or stops for the reason the doc gives."""
    other = interpreter_without_debians_modules()
    if other is None:
        pytest.skip("no python3 on PATH but Debian's: nothing else to make a venv from")
    for module in ("ensurepip", "setuptools", "wheel", "numpy"):
        if subprocess.run(["/usr/bin/python3", "-c", f"import {module}"]).returncode:
            pytest.skip(f"/usr/bin/python3 cannot import {module} (Debian: python3-venv, "
                        "python3-setuptools, python3-wheel, python3-numpy)")
    shutil.copytree(SOURCE, tmp_path / "python", ignore=shutil.ignore_patterns("tests", "__pycache__"))
    environment = {**os.environ, "PATH": os.path.dirname(other) + os.pathsep + os.environ["PATH"],
                   "PIP_NO_CACHE_DIR": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
    subprocess.run(["sh", "-ec", documented_venv_commands()], cwd=tmp_path, env=environment,
                   check=True, capture_output=True)
    loaded = subprocess.run([str(tmp_path / "env/bin/python"), "-c",
                             "import zel, numpy; print(zel.__file__)"], cwd=tmp_path,
                            capture_output=True, text=True, check=True).stdout
    assert loaded.startswith(str(tmp_path / "env"))

    subprocess.run([other, "-m", "venv", "--system-site-packages", str(tmp_path / "other")],
                   check=True, capture_output=True, env=environment)
    attempt = subprocess.run([str(tmp_path / "other/bin/pip"), "install", "--no-index",
                              "--no-build-isolation", str(tmp_path / "python")],
                             cwd=tmp_path, env=environment, capture_output=True, text=True)
    if attempt.returncode != 0:
        with open(DOC) as f:
            said = re.search(r'pip stops at "([^"]+)"', " ".join(f.read().split())).group(1)
        assert said in attempt.stdout + attempt.stderr
