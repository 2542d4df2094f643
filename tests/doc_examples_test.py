#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the examples of the pages that show a session (zel-info(1)'s
EXAMPLES, docs/batch.md's "One command a step" and "Check first") as they are printed, one shell a
command, in one scratch directory, and compares what they print with what
the page shows. A shown line that starts with two spaces continues the line
before it, folded to fit the page. Usage:
doc_examples_test.py BUILD_DIR SOURCE_DIR"""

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

ROFF_ESCAPES = [("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\")]


def session(lines):
    """Splits a session into (command, shown output lines) pairs."""
    steps = []
    for line in lines:
        if line.startswith("$ "):
            steps.append([line[2:], []])
        elif not steps:
            continue
        elif not steps[-1][1] and steps[-1][0].rstrip().endswith(("\\", "|")):
            steps[-1][0] += "\n" + line
        elif line.startswith("  ") and steps[-1][1]:
            steps[-1][1][-1] += " " + line[2:]
        else:
            steps[-1][1].append(line)
    return steps


def manual_page_blocks(page):
    """The .EX blocks of the page's EXAMPLES section, as plain text."""
    with open(os.path.join(SOURCE, "man", page)) as f:
        text = f.read()
    examples = text.split(".SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
    blocks = re.findall(r"^\.EX\n(.*?)^\.EE$", examples, re.M | re.S)
    plain = []
    for block in blocks:
        for escape, character in ROFF_ESCAPES:
            block = block.replace(escape, character)
        plain.append(("console", block.splitlines()))
    return plain


def markdown_blocks(document, heading):
    """The code blocks of one section, in order, with their languages."""
    with open(os.path.join(SOURCE, "docs", document)) as f:
        text = f.read()
    section = text.split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]
    return [(language, body.splitlines())
            for language, body in re.findall(r"```(\w+)\n(.*?)```", section, re.S)]


class DocumentedExamplesTest(unittest.TestCase):
    def run_blocks(self, blocks, prepare=None, check=None):
        with tempfile.TemporaryDirectory(prefix="raw2zel-examples-") as directory:
            if prepare:
                prepare(directory)
            environment = dict(os.environ, PATH=os.pathsep.join(
                [BUILD, os.path.join(SOURCE, "scripts"), os.environ["PATH"]]))
            commands = 0
            for language, lines in blocks:
                steps = session(lines) if language == "console" else [["\n".join(lines), None]]
                for command, shown in steps:
                    result = subprocess.run(["sh", "-c", command], cwd=directory, env=environment,
                                            capture_output=True, text=True, timeout=60)
                    commands += 1
                    if shown is not None:
                        self.assertEqual(result.stdout.splitlines(), shown,
                                         f"$ {command}\n{result.stderr}")
            if check:
                check(directory)
            return commands

    def test_zel_info_manual_page(self):
        self.assertGreater(self.run_blocks(manual_page_blocks("zel-info.1")), 5)

    def test_raw2zel_manual_page_tree_examples(self):
        """The examples over a tree, on one whose directory names hold spaces."""
        names = {"data/vol_4x5x6x16u": 240, "data/study 2023/scan_2x3x4x32f": 96,
                 "data/a b/c d/v_1x1x1x16s": 2}

        def prepare(directory):
            for name, size in names.items():
                os.makedirs(os.path.dirname(os.path.join(directory, name)), exist_ok=True)
                with open(os.path.join(directory, name), "wb") as f:
                    f.write(bytes(range(size % 256)) * (size // 256) + bytes(range(size % 256)))

        def check(directory):
            for listed in ("pack-failed.tsv", "unpack-failed.tsv"):
                self.assertEqual(os.path.getsize(os.path.join(directory, listed)), 0, listed)
            for name in names:
                with open(os.path.join(directory, name), "rb") as a, \
                        open(os.path.join(directory, "back", name), "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)

        tree = manual_page_blocks("raw2zel.1")[1:]
        self.assertGreater(self.run_blocks(tree, prepare, check), 5)

    def test_batch_check_first(self):
        self.assertGreater(self.run_blocks(markdown_blocks("batch.md", "Check first")), 2)

    def test_batch_steps(self):
        self.assertGreater(self.run_blocks(markdown_blocks("batch.md", "One command a step")), 6)

    def test_previews_shown_in_the_interop_page(self):
        """The pictures are made again and must be the very bytes shown."""
        def check(directory):
            for picture in ("preview-ball.png", "preview-ball-swapped.png"):
                with open(os.path.join(directory, picture), "rb") as made, \
                        open(os.path.join(SOURCE, "docs", picture), "rb") as shown:
                    self.assertTrue(made.read() == shown.read(), f"{picture} differs")

        unavailable = harness.preview_unavailable(BUILD)
        if unavailable:
            self.skipTest(unavailable)
        blocks = markdown_blocks("interop.md", "Look before you trust a name")
        self.assertEqual(self.run_blocks(blocks, check=check), 4)

    def test_python_examples(self):
        """docs/python.md's examples, in order, in one Python, as printed."""
        python = "/usr/bin/python3"
        if subprocess.run([python, "-c", "import numpy"], capture_output=True).returncode:
            self.skipTest(f"{python} cannot import numpy")
        ran = 0
        with tempfile.TemporaryDirectory(prefix="raw2zel-examples-") as directory:
            for section in ("Examples", "Other tools"):
                for language, lines in markdown_blocks("python.md", section):
                    needs = lines[0][len("# needs: "):] if lines[0].startswith("# needs: ") else None
                    if language != "python" or needs and subprocess.run(
                            [python, "-c", f"import {needs}"], capture_output=True).returncode:
                        continue
                    with open(os.path.join(directory, "examples.py"), "a") as f:
                        f.write("\n".join(lines) + "\n")
                    ran += 1
            result = subprocess.run([python, "examples.py"], cwd=directory, capture_output=True,
                                    text=True, env=dict(os.environ,
                                                        PYTHONPATH=os.path.join(SOURCE, "python")))
            self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreater(ran, 5)

    def test_matlab_examples(self):
        """docs/matlab.md's examples, in order, in one Octave, as printed."""
        octave = shutil.which("octave-cli")
        if octave is None:
            self.skipTest("GNU Octave is not installed (Debian: octave)")
        blocks = [lines for section in ("Examples", "Partial reads")
                  for language, lines in markdown_blocks("matlab.md", section)
                  if language == "matlab"]
        self.assertGreater(len(blocks), 5)
        script = "\n".join(["addpath('" + os.path.join(SOURCE, "matlab").replace("'", "''") + "');"]
                           + ["\n".join(lines) for lines in blocks])
        with tempfile.TemporaryDirectory(prefix="raw2zel-examples-") as directory:
            result = subprocess.run([octave, "--norc", "--quiet", "--no-window-system", "--eval",
                                     script], cwd=directory, capture_output=True, text=True,
                                    timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("cut.zel: short by 4 bytes", result.stdout)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    SOURCE = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
