#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the batch recipes of docs/batch.md, as they stand there, on a
generated tree, and checks the lists of failures and every byte. Usage:
batch_recipes_test.py BUILD_DIR SOURCE_DIR [TestClass ...]"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness

BUILD = None
SOURCE = None

# Files of the tree: the convention's, whole; traps that pack without an
# error but read other than meant (a space in a directory ends the base
# name); and ones that fail.
GOOD = {"data/vesk10_432x128x8x32f": 432 * 128 * 8 * 4,
        "data/Xray_3x2x1x16s": 12,
        "data/one/two/deep_7x3x2x32f": 168}
TRAPS = {"data/scan_048x016x008x16s": 48 * 16 * 8 * 2,
         "data/study 2023 01 05/vol_4x5x6x16u": 240,
         "data/empty_4x5x6x16u": 0}
FAILING = {"data/a_bxcxdx16u": 10}  # matches the pattern but does not scan
LEFT_OUT = {"data/vol_4x5x6x16u.raw": 240, "data/vol_4x5x6x16u_v2": 240}


def recipes():
    with open(os.path.join(SOURCE, "docs", "batch.md")) as f:
        text = f.read()
    return dict(re.findall(r"<!-- recipe: ([\w-]+) -->\n```sh\n(.*?)```", text, re.S))


def content(name, size):
    seed = sum(name.encode())
    return bytes((seed + i * 7) & 0xFF for i in range(size))


class BatchRecipeTest(unittest.TestCase):
    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-batch-")
        self.dir = self._scratch.name
        for name, size in {**GOOD, **TRAPS, **FAILING, **LEFT_OUT}.items():
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            with open(self.path(name), "wb") as f:
                f.write(content(name, size))
        self.recipes = recipes()

    def tearDown(self):
        self._scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_recipe(self, name):
        environment = dict(os.environ, PATH=BUILD + os.pathsep + os.environ["PATH"])
        subprocess.run(["sh", "-c", self.recipes[name]], cwd=self.dir, env=environment,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=300)

    def lines(self, name):
        with open(self.path(name)) as f:
            return sorted(f.read().splitlines())

    def test_check_lists_every_trap_and_failing_name(self):
        self.run_recipe("check")
        checked = [line.split("\t")[0] for line in self.lines("check.tsv")]
        self.assertEqual(checked, sorted([*GOOD, *TRAPS, *FAILING]))
        suspicious = [line.split("\t")[0] for line in self.lines("suspicious.tsv")]
        self.assertEqual(suspicious, sorted([*TRAPS, *FAILING]))

    def check_pack_and_unpack(self, pack, unpack):
        self.run_recipe(pack)
        self.assertEqual([line.split("\t")[0] for line in self.lines("failed.tsv")], ["2"])
        self.assertIn("data/a_bxcxdx16u", self.lines("failed.tsv")[0])
        for name in [*GOOD, *TRAPS]:
            self.assertTrue(os.path.exists(self.path(name + ".zel")), name)
        # A container shorter than its header fails the unpack.
        with open(self.path("data/short.zel"), "wb") as f:
            f.write(b"\x01\x00")
        self.run_recipe(unpack)
        self.assertEqual(len(self.lines("failed.tsv")), 1)
        self.assertTrue(self.lines("failed.tsv")[0].startswith("3\t"))
        self.assertIn("data/short.zel", self.lines("failed.tsv")[0])
        for name, size in GOOD.items():
            with open(self.path("back/" + name), "rb") as f:
                self.assertEqual(f.read(), content(name, size), name)

    def test_pack_and_unpack_with_a_shell_loop(self):
        self.check_pack_and_unpack("pack-loop", "unpack-loop")

    def test_pack_and_unpack_with_gnu_parallel(self):
        if shutil.which("parallel") is None:
            self.skipTest("GNU parallel is not installed (Debian package parallel)")
        self.check_pack_and_unpack("pack-parallel", "unpack-parallel")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    SOURCE = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
