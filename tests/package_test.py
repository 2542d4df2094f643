#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the Debian package with cpack, checks it with lintian, unpacks it
into a scratch root with dpkg-deb -x, converts a sample with the packaged
binary, and, as root and where RAW2ZEL_MACHINE_TESTS=1 asks for it, installs
it with dpkg -i and purges it again.
Usage: package_test.py BUILD_DIR"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from machine_state import machine_lock, machine_problem

BUILD = None
# Debian's folder for the site's .m files, which Octave searches.
OCTAVE_SITE = "usr/share/octave/site/m/raw2zel"


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.problem = next((f"{tool} is not installed" for tool in
                            ("cpack", "dpkg-deb", "dpkg", "dpkg-shlibdeps")
                            if shutil.which(tool) is None), None)
        if cls.problem:
            return
        cls._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-package-")
        cls.dir = cls._scratch.name
        subprocess.run(["cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", cls.dir], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        (cls.deb,) = glob.glob(os.path.join(cls.dir, "*.deb"))

    @classmethod
    def tearDownClass(cls):
        if not cls.problem:
            cls._scratch.cleanup()

    def setUp(self):
        if self.problem:
            self.skipTest(self.problem)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                              text=True, check=True).stdout.strip()

    def test_control_fields(self):
        architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                      text=True, check=True).stdout.strip()
        self.assertEqual(self.field("Package"), "raw2zel")
        self.assertEqual(self.field("Architecture"), architecture)
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+-\d+$")
        self.assertIn("6-byte header", self.field("Description"))
        self.assertEqual(os.path.basename(self.deb),
                         f"raw2zel_{self.field('Version')}_{architecture}.deb")

    def test_packaged_files_work(self):
        root = os.path.join(self.dir, "root")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        for path in ["usr/bin/raw2zel", "usr/bin/zel-nhdr", "usr/bin/zel-mhd", "usr/bin/zel-info",
                     "usr/share/man/man1/zel-info.1.gz", "usr/share/doc/raw2zel/docs/batch.md",
                     "usr/share/raw2zel/open-zel.ijm", "usr/share/raw2zel/make-sample",
                     "usr/bin/zel-batch", "usr/share/man/man1/raw2zel.1.gz",
                     "usr/share/man/man1/zel-nhdr.1.gz", "usr/share/man/man1/zel-mhd.1.gz",
                     "usr/share/doc/raw2zel/copyright", "usr/share/doc/raw2zel/changelog.Debian.gz",
                     "usr/share/doc/raw2zel/README.md",
                     "usr/lib/python3/dist-packages/zel/__init__.py",
                     f"{OCTAVE_SITE}/zelread.m", f"{OCTAVE_SITE}/zelwrite.m",
                     f"{OCTAVE_SITE}/private/zel_scan_name.m"]:
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        # The installed README's links hold where it is installed.
        doc = os.path.join(root, "usr/share/doc/raw2zel")
        with open(os.path.join(doc, "README.md")) as f:
            links = re.findall(r"\]\(([^)#]+)\)", f.read())
        self.assertTrue(links)
        for link in links:
            self.assertTrue(os.path.exists(os.path.join(doc, link)), link)
        tool = os.path.join(root, "usr/bin/raw2zel")
        work = os.path.join(self.dir, "work")
        os.mkdir(work)
        data = bytes(range(256)) * 3
        with open(os.path.join(work, "vol_8x8x6x16u"), "wb") as f:
            f.write(data)
        packed = subprocess.run([tool, "c", "vol_8x8x6x16u", "vol.zel"], cwd=work,
                                capture_output=True)
        self.assertEqual((packed.returncode, packed.stdout), (0, b'"vol" W=8 H=8 Z=6 B=16u=16\n'))
        unpacked = subprocess.run([tool, "d", "vol.zel", "back"], cwd=work, capture_output=True)
        self.assertEqual(unpacked.returncode, 0)
        with open(os.path.join(work, "back_8x8x6x16u"), "rb") as f:
            self.assertEqual(f.read(), data)
        # The Python package, from where the package puts it.
        self.assert_python_reads(os.path.join(root, "usr/lib/python3/dist-packages"), work,
                                 "vol.zel", (6, 8, 8))
        # The MATLAB and Octave functions, from where the package puts them.
        self.assert_octave_reads(os.path.join(root, OCTAVE_SITE), work, "vol.zel", "[8 8 6]")

    def assert_python_reads(self, site, work, container, shape):
        """Debian's python3 imports zel from site and reads the container in work."""
        self.assertTrue(os.path.isfile(os.path.join(site, "zel/__init__.py")), site)
        python = "/usr/bin/python3"
        if subprocess.run([python, "-c", "import numpy"], capture_output=True).returncode != 0:
            return  # the import is all that can be checked without numpy
        read = subprocess.run(
            [python, "-c", f"import zel; print(zel.__file__); print(zel.load('{container}').shape)"],
            cwd=work, capture_output=True, text=True, check=True,
            env={**os.environ, "PYTHONPATH": site, "PYTHONDONTWRITEBYTECODE": "1"})
        self.assertEqual(read.stdout.splitlines(),
                         [os.path.join(site, "zel/__init__.py"), str(shape)])

    def assert_octave_reads(self, folder, work, container, size):
        """Octave finds zelread in folder, added to its path or (folder None)
        by itself, and reads the container in work."""
        octave = shutil.which("octave-cli")
        if octave is None:
            return  # the files' presence is all that can be checked without Octave
        add = f"addpath('{folder}'); " if folder else ""
        read = subprocess.run(
            [octave, "--norc", "--quiet", "--no-window-system", "--eval",
             f"{add}disp(which('zelread')); disp(mat2str(size(zelread('{container}'))))"],
            cwd=work, capture_output=True, text=True, check=True)
        self.assertEqual(read.stdout.splitlines(),
                         [os.path.join(folder or "/" + OCTAVE_SITE, "zelread.m"), size])

    def test_lintian_finds_no_error_or_warning(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        # Tags that are deliberate carry an override in the package, with the reason.
        result = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual([line for line in result.stdout.splitlines()
                          if line.startswith(("E:", "W:"))], [])

    def test_installs_with_dpkg_and_removes_cleanly(self):
        problem = machine_problem("the package database")
        if problem:
            self.skipTest(problem)
        with machine_lock():
            self.install_use_and_purge()

    def install_use_and_purge(self):
        if subprocess.run(["dpkg", "-s", "raw2zel"], capture_output=True).returncode == 0:
            self.skipTest("a raw2zel package is installed already; not replacing it")
        subprocess.run(["dpkg", "-i", self.deb], check=True, capture_output=True)
        try:
            work = os.path.join(self.dir, "installed")
            os.mkdir(work)
            with open(os.path.join(work, "vol_2x1x1x16u"), "wb") as f:
                f.write(b"abcd")
            packed = subprocess.run(["/usr/bin/raw2zel", "c", "vol_2x1x1x16u", "v.zel"],
                                    cwd=work, capture_output=True)
            self.assertEqual((packed.returncode, packed.stdout),
                             (0, b'"vol" W=2 H=1 Z=1 B=16u=16\n'))
            for writer in ["zel-nhdr", "zel-mhd"]:
                subprocess.run([f"/usr/bin/{writer}", "v.zel"], cwd=work, check=True)
            self.assertTrue(os.path.exists(os.path.join(work, "v.mhd")))
            self.assert_python_reads("/usr/lib/python3/dist-packages", work, "v.zel", (1, 1, 2))
            # Debian's Octave searches its site folder, subfolders included.
            self.assert_octave_reads(None, work, "v.zel", "[2 1]")
            checked = subprocess.run(["/usr/bin/zel-info", "v.zel"], cwd=work,
                                     capture_output=True, text=True)
            self.assertEqual((checked.returncode, checked.stdout),
                             (0, "v.zel: W=2 H=1 Z=1 B=16u=16, 4 bytes of samples, 4 expected: "
                                 "whole\n"))
            if shutil.which("man"):
                for page in ["raw2zel", "zel-nhdr", "zel-mhd", "zel-info"]:
                    subprocess.run(["man", "-w", page], check=True, capture_output=True)
        finally:
            subprocess.run(["dpkg", "-P", "raw2zel"], check=True, capture_output=True)
        self.assertFalse(os.path.exists("/usr/bin/raw2zel"))
        # Purged: the package database holds no record of it.
        self.assertNotEqual(subprocess.run(["dpkg", "-s", "raw2zel"],
                                           capture_output=True).returncode, 0)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
