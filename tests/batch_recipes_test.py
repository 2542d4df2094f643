#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs the batch recipes of docs/batch.md, as they stand there, on a
generated tree: with a shell loop and GNU parallel on this machine, with
GNU parallel over ssh to an sshd of the test's own, and as a job array of
a one-node Slurm cluster of the test's own. Checks the failure lists, that
a job killed or a task cancelled leaves its files missing, that running
again converts only what is left, and every byte. Usage:
batch_recipes_test.py BUILD_DIR SOURCE_DIR [TestClass ...]

The daemons (sshd, munged, slurmctld, slurmd) run on free ports of
127.0.0.1 with their configuration and state in the scratch directory,
and are stopped by their PIDs; sshd runs in a private mount namespace
whose /run and /root are scratch, so that remote sessions write nothing
to the machine's home directory."""

import fcntl
import glob
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

BUILD = None
SOURCE = None

# Files of the tree: the convention's, whole (a space in a directory's name
# among them); traps that pack without an error but come out other than
# meant; and ones that fail.
GOOD = {"data/vesk10_432x128x8x32f": 432 * 128 * 8 * 4,
        "data/Xray_3x2x1x16s": 12,
        "data/one/two/deep_7x3x2x32f": 168,
        "data/study 2023 01 05/vol_4x5x6x16u": 240,
        # Characters a shell or awk could take for something else.
        "data/tab\tdir/vol_2x2x1x16u": 8,
        "data/back\\nslash/vol_2x1x1x16u": 4,
        "data/$HOME 'q\"/vol_1x1x1x32f": 4,
        "data/-dash/vol_1x2x1x16s": 4,
        "data/v[1]_2x1x1x16u": 4,
        "data/v1_2x1x1x16u": 4,
        "data/set_one/vol_2x2x2x16u": 16,
        # An empty volume packs into a container of the header alone.
        "data/zero_0x5x6x16u": 0}
TRAPS = {"data/scan_048x016x008x16s": 48 * 16 * 8 * 2,  # octal, unknown type
         "data/empty_4x5x6x16u": 0}  # cut short
FAILING = {"data/a_bxcxdx16u": 10}  # matches the pattern but does not scan
LEFT_OUT = {"data/vol_4x5x6x16u.raw": 240, "data/vol_4x5x6x16u_v2": 240,
            "data/notes.txt": 3, "data/vol_4x5x6x8u": 120, "data/vol_4X5X6X16u": 240}
# Reasons zel-batch list gives them, and the symbolic link the tree holds.
LEFT_OUT_REASONS = sorted([".raw after the type\tdata/vol_4x5x6x16u.raw",
                           "text after the type\tdata/vol_4x5x6x16u_v2",
                           "no dimensions and type\tdata/notes.txt",
                           "unknown type\tdata/vol_4x5x6x8u",
                           "uppercase X between the fields\tdata/vol_4X5X6X16u",
                           "symbolic link\tdata/link_3x2x1x16s"])
# What packing the tree leaves on the failure list.
PACK_FAILED = sorted(["2\tdata/a_bxcxdx16u", "not-whole\tdata/empty_4x5x6x16u",
                      "not-whole\tdata/scan_048x016x008x16s"])


def recipes():
    with open(os.path.join(SOURCE, "docs", "batch.md")) as f:
        text = f.read()
    return dict(re.findall(r"<!-- recipe: ([\w-]+) -->\n```sh\n(.*?)```", text, re.S))


def content(name, size):
    """A file's bytes, different for each name: where the name gives a
    volume of that size, samples smooth along rows, columns and slices, as
    a scan's are, which zel-info --check passes."""
    seed = sum(name.encode())
    shape = re.search(r"_(\d+)x(\d+)x(\d+)x(16u|16s|32f)$", name)
    if not shape:
        return bytes((seed + i * 7) & 0xFF for i in range(size))
    w, h, z = (int(n) for n in shape.groups()[:3])
    code = {"16u": "H", "16s": "h", "32f": "f"}[shape.group(4)]
    if w * h * z * struct.calcsize(code) != size:
        return bytes((seed + i * 7) & 0xFF for i in range(size))
    return struct.pack(f"<{w * h * z}{code}", *(
        int(seed % 100 + 2 * x + 3 * y + 50 * k + math.sqrt(x * y))
        for k in range(z) for y in range(h) for x in range(w)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing_tools(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    return f"not installed: {', '.join(missing)}" if missing else None


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(0.1)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Tree(unittest.TestCase):
    """A scratch directory with the generated tree, where recipes run."""

    @staticmethod
    def problem():
        """What the group needs that this machine lacks, or None."""
        return None

    def setUp(self):
        problem = self.problem()
        if problem:
            self.skipTest(problem)
        self._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-batch-")
        # Removed last, once the daemons a group starts (cleanups of its
        # own, which run first) no longer write there.
        self.addCleanup(self._scratch.cleanup)
        self.dir = self._scratch.name
        os.chmod(self.dir, 0o755)
        for name, size in {**GOOD, **TRAPS, **FAILING, **LEFT_OUT}.items():
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            with open(self.path(name), "wb") as f:
                f.write(content(name, size))
        os.symlink("Xray_3x2x1x16s", self.path("data/link_3x2x1x16s"))
        self.recipes = recipes()
        # GNU parallel keeps its state here, not in the home directory.
        self.environment = dict(os.environ, PATH=BUILD + os.pathsep + os.environ["PATH"],
                                PARALLEL_HOME=self.path(".parallel"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_recipe(self, name, timeout=300, cwd=None):
        result = subprocess.run(["sh", "-c", self.recipes[name]], cwd=cwd or self.dir,
                                env=self.environment, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=timeout)
        return result.stderr.decode(errors="replace")

    def lines(self, name):
        with open(self.path(name)) as f:
            return sorted(f.read().splitlines())

    def check_round_trip(self):
        for name, size in GOOD.items():
            with open(self.path("back/" + name), "rb") as f:
                self.assertEqual(f.read(), content(name, size), name)

    def tree_state(self, top):
        """Every file below top with its bytes, mode and times: what must
        not change when a tree is converted into another."""
        state = {}
        for directory, _, files in os.walk(self.path(top)):
            for name in files:
                path = os.path.join(directory, name)
                status = os.lstat(path)
                with open(path, "rb") as f:
                    state[path] = (f.read(), status.st_mode, status.st_mtime_ns)
        return state

    def check_pack_into(self, pack, environment=None):
        """Packs into converted/ with the recipe, and checks that the tree
        is as it was and the containers round-trip."""
        self.run_recipe("list")
        before = self.tree_state("data")
        self.run_recipe(pack)
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED)
        self.assertEqual(self.tree_state("data"), before)
        for name, size in GOOD.items():
            with open(self.path(f"converted/{name}.zel"), "rb") as f:
                self.assertEqual(f.read()[6:], content(name, size), name)
        self.recipes["unpack-loop"] = self.recipes["unpack-loop"].replace("find -H data",
                                                                          "find -H converted")
        self.run_recipe("unpack-loop")
        self.environment["INTO"] = "converted"
        self.run_recipe("round-trip")
        self.assertEqual(self.lines("round-trip.tsv"), sorted(
            [f"same\t{name}" for name in [*GOOD, "data/empty_4x5x6x16u"]] +
            ["renamed\tdata/scan_048x016x008x16s\tback/converted/data/scan_4x8x14xXXX",
             "no-container\tdata/a_bxcxdx16u"]))

    def check_rerun(self, pack, rerun, results=("pack.tsv",)):
        """Packs, loses the results and containers of two files as a job
        that died would, and checks that the rerun converts them alone."""
        self.run_recipe("list")
        self.run_recipe(pack)
        lost = ["data/Xray_3x2x1x16s", "data/one/two/deep_7x3x2x32f"]
        for pattern in results:
            for result in glob.glob(self.path(pattern)):
                with open(result) as f:
                    kept = [line for line in f if line.rstrip("\n").split("\t", 1)[1] not in lost]
                with open(result, "w") as f:
                    f.writelines(kept)
        for name in lost:
            os.unlink(self.path(name + ".zel"))
        self.run_recipe(rerun)
        self.assertEqual(self.lines("pack-retry.list"),
                         sorted([*lost, *[line.split("\t")[1] for line in PACK_FAILED]]))
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED)
        for name in lost:
            self.assertTrue(os.path.exists(self.path(name + ".zel")), name)

    def add_short_container(self):
        """A container shorter than its header, which fails the unpack."""
        with open(self.path("data/short.zel"), "wb") as f:
            f.write(b"\x01\x00")


class LocalRecipeTest(Tree):
    def test_check_flags_exactly_what_the_run_fails_or_reads_wrongly(self):
        self.run_recipe("check")
        checked = [line.split("\t")[0] for line in self.lines("check.tsv")]
        shown = [name.replace("\t", " ") for name in [*GOOD, *TRAPS, *FAILING]]
        self.assertEqual(checked, sorted(shown))
        suspicious = [line.split("\t")[0] for line in self.lines("suspicious.tsv")]
        self.assertEqual(suspicious, sorted([*TRAPS, *FAILING]))

    def test_every_entry_of_the_tree_is_in_exactly_one_list(self):
        self.run_recipe("list")
        self.assertEqual(self.lines("pack.list"), sorted([*GOOD, *TRAPS, *FAILING]))
        self.assertEqual(self.lines("left-out.tsv"), LEFT_OUT_REASONS)
        entries = [os.path.relpath(os.path.join(d, n), self.dir)
                   for d, dirs, files in os.walk(self.path("data")) for n in files + [
                       x for x in dirs if os.path.islink(os.path.join(d, x))]]
        self.assertEqual(len(entries), len(self.lines("pack.list")) +
                         len(self.lines("left-out.tsv")))

    def test_check_names_a_file_the_run_cannot_read(self):
        if os.geteuid() != 0 or missing_tools("setpriv"):
            self.skipTest("needs root and setpriv, to run as a user who cannot read a file")
        os.chmod(self.path("data/Xray_3x2x1x16s"), 0)
        # The programs in a directory that user reaches, wherever the build lies.
        programs = self.path("bin")
        os.mkdir(programs)
        for program in ["zel-batch", "zel-info", "raw2zel"]:
            shutil.copy2(os.path.join(BUILD, program), programs)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        result = subprocess.run([*nobody, os.path.join(programs, "zel-batch"), "check",
                                 "data/Xray_3x2x1x16s", "data/vesk10_432x128x8x32f"],
                                cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(result.returncode, 3)
        self.assertIn("zel-batch: data/Xray_3x2x1x16s: Permission denied", result.stderr)
        self.assertEqual([line.split("\t")[9] for line in result.stdout.splitlines()],
                         ["unreadable", "whole"])
        packed = subprocess.run([*nobody, os.path.join(programs, "raw2zel"), "c",
                                 "data/Xray_3x2x1x16s", "/tmp/never.zel"], cwd=self.dir)
        self.assertEqual(packed.returncode, 1)

    def test_zel_batch_usage(self):
        batch = os.path.join(BUILD, "zel-batch")
        helped = subprocess.run([batch, "--help"], capture_output=True, text=True)
        self.assertEqual(helped.returncode, 0)
        self.assertIn("zel-batch account pack [--into DIR] LIST RESULT...", helped.stdout)
        # (the arguments, what is wrong as the first line says it, or "")
        cases = [([], ""), (["bogus"], "zel-batch: bogus: no such command\n"),
                 (["account", "pack"], ""), (["unpack"], ""),
                 (["pack", "--into", "", "v_2x1x1x16u"], ""),
                 (["verify", "--remove-files", "data"],
                  "zel-batch: --remove-files: not an option of this step\n"),
                 (["convert"], "zel-batch: no directory given\n")]
        for args, said in cases:
            result = subprocess.run([batch, *args], cwd=self.dir, capture_output=True, text=True)
            self.assertEqual(result.returncode, 2, args)
            self.assertTrue(result.stderr.startswith(said + "Usage:"), (args, result.stderr))
        # A directory mistyped is named, and the records of the last run stay.
        with open(self.path("pack.list"), "w") as f:
            f.write("data/kept\n")
        # (check of a path that is not a directory looks at it as a file,
        # and writes no record either)
        for step, status in [("convert", 2), ("verify", 2), ("check", 3)]:
            result = subprocess.run([batch, step, "dta"], cwd=self.dir, capture_output=True,
                                    text=True)
            self.assertEqual(result.returncode, status, step)
            self.assertIn("dta: ", result.stderr)
            with open(self.path("pack.list")) as f:
                self.assertEqual(f.read(), "data/kept\n", step)

    def check_pack_and_unpack(self, pack, unpack):
        self.run_recipe("list")
        self.run_recipe(pack)
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED)
        self.assertEqual(len(self.lines("pack.tsv")), len(self.lines("pack.list")))
        self.add_short_container()
        self.run_recipe(unpack)
        self.assertEqual(self.lines("unpack-failed.tsv"), ["3\tdata/short.zel"])
        self.check_round_trip()
        self.run_recipe("round-trip")
        self.assertEqual(self.lines("round-trip.tsv"), sorted(
            [f"same\t{name}" for name in [*GOOD, "data/empty_4x5x6x16u"]] +
            ["renamed\tdata/scan_048x016x008x16s\tback/data/scan_4x8x14xXXX",
             "no-container\tdata/a_bxcxdx16u"]))

    def test_pack_into_another_tree_with_a_shell_loop_and_gnu_parallel(self):
        self.check_pack_into("pack-into-loop")
        if missing_tools("parallel"):
            self.skipTest(missing_tools("parallel") + " (Debian package parallel)")
        shutil.rmtree(self.path("converted"))
        shutil.rmtree(self.path("back"))
        self.check_pack_into("pack-into-parallel")

    def test_read_only_tree_converts_into_another(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to bind-mount the tree read-only")
        data = self.path("data")
        subprocess.run(["mount", "--bind", data, data], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", data], check=True)
            self.assertNotEqual(subprocess.run(["touch", os.path.join(data, "probe")],
                                               stderr=subprocess.DEVNULL).returncode, 0)
            self.check_pack_into("pack-into-loop")
        finally:
            subprocess.run(["umount", data], check=True)

    def test_pack_into_refuses_paths_that_leave_the_directory(self):
        os.makedirs(self.path("work"))
        batch = os.path.join(BUILD, "zel-batch")
        result = subprocess.run([batch, "pack", "--into", "converted",
                                 "../data/vesk10_432x128x8x32f"], cwd=self.path("work"),
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout),
                         (1, "1\t../data/vesk10_432x128x8x32f\n"))
        self.assertIn("must be relative and free of ..", result.stderr)
        self.assertFalse(os.path.exists(self.path("data/vesk10_432x128x8x32f.zel")))

    def test_retire_removes_only_proven_originals(self):
        self.run_recipe("list")
        renamed, differs = "data/oct_010x2x2x16u", "data/changed_2x2x2x16u"
        # The tree's link, which pack never follows: its conversion fails.
        link, never = "data/link_3x2x1x16s", "data/never_1x1x1x16u"
        extra = {renamed: 64, differs: 16, never: 2}
        for name, size in extra.items():
            with open(self.path(name), "wb") as f:
                f.write(content(name, size))
        with open(self.path("pack.list"), "a") as f:
            f.write(f"{renamed}\n{differs}\n{link}\n")
        for name in [*GOOD, *TRAPS, *FAILING, renamed, differs]:
            os.utime(self.path(name), ns=(1_000_000_000, 1_500_000_000_000_000_000))
        os.chmod(self.path("data/Xray_3x2x1x16s"), 0o600)
        self.run_recipe("pack-loop")
        with open(self.path(differs + ".zel"), "r+b") as f:
            f.seek(10)
            f.write(b"!")
        with open(self.path("pack.list"), "a") as f:
            f.write(f"{never}\n")
        self.run_recipe("retire")
        self.assertEqual(self.lines("retired.tsv"), sorted(
            [f"retired\t{name}" for name in GOOD] +
            ["failed\tdata/a_bxcxdx16u", "not-whole\tdata/empty_4x5x6x16u",
             "renamed\tdata/scan_048x016x008x16s", f"renamed\t{renamed}",
             f"differs\t{differs}", f"failed\t{link}", f"missing\t{never}"]))
        for name, size in GOOD.items():
            self.assertFalse(os.path.lexists(self.path(name)), name)
            status = os.stat(self.path(name + ".zel"))
            self.assertEqual(status.st_mtime_ns, 1_500_000_000_000_000_000, name)
            with open(self.path(name + ".zel"), "rb") as f:
                self.assertEqual(f.read()[6:], content(name, size), name)
        # A private original gave a private container.
        self.assertEqual(os.stat(self.path("data/Xray_3x2x1x16s.zel")).st_mode & 0o777, 0o600)
        for name in [*TRAPS, *FAILING, renamed, differs, link, never]:
            self.assertTrue(os.path.lexists(self.path(name)), name)
        # The other way: containers go once their raw files are proven.
        self.run_recipe("unpack-loop")
        result = subprocess.run(["sh", "-c", "zel-batch retire unpack unpack.list back unpack.tsv"],
                                cwd=self.dir, env=self.environment, capture_output=True,
                                text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        unpacked = sorted(result.stdout.splitlines())
        for name in GOOD:
            self.assertIn(f"retired\t{name}.zel", unpacked)
            self.assertFalse(os.path.exists(self.path(name + ".zel")))
        self.assertIn("renamed\tdata/scan_048x016x008x16s.zel", unpacked)
        self.assertIn("not-whole\tdata/empty_4x5x6x16u.zel", unpacked)
        self.check_round_trip()

    def batch(self, *args):
        return subprocess.run([os.path.join(BUILD, "zel-batch"), *args], cwd=self.dir,
                              capture_output=True, text=True)

    def test_unpack_names_and_collisions(self):
        # Named by hand: nothing after the last _ is cut unless it reads as raw2zel composes.
        for name in ["data/mouse_01.zel", "data/mouse_02.zel", "data/vol_4x5x6x16u.zel",
                     "data/odd_4x5x6x16.zel"]:
            with open(self.path(name), "wb") as f:
                f.write(bytes([2, 0, 1, 0, 1, 16]) + name.encode()[-4:])
        result = self.batch("unpack", "back", "data/mouse_01.zel", "data/vol_4x5x6x16u.zel",
                            "data/odd_4x5x6x16.zel")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.path("back/data"))),
                         ["mouse_01_2x1x1x16u", "odd_4x5x6x16_2x1x1x16u", "vol_2x1x1x16u"])
        # Two containers that do unpack to one file: the later is refused.
        with open(self.path("data/a_9x9x9x16u.zel"), "wb") as f:
            f.write(bytes([2, 0, 1, 0, 1, 16]) + b"AAAA")
        with open(self.path("data/a_9x9x9x16u"), "wb") as f:
            f.write(b"raw!")
        os.makedirs(self.path("data/a_9x9x9x16u.zel.d"))
        with open(self.path("data/a.zel"), "wb") as f:
            f.write(bytes([2, 0, 1, 0, 1, 16]) + b"BBBB")
        result = self.batch("unpack", "back", "data/a_9x9x9x16u.zel", "data/a.zel")
        self.assertEqual((result.returncode, result.stdout.splitlines()),
                         (1, ["0\tdata/a_9x9x9x16u.zel", "1\tdata/a.zel"]))
        self.assertIn("data/a.zel: unpacks to ", result.stderr)
        self.assertIn("as data/a_9x9x9x16u.zel does", result.stderr)
        with open(self.path("back/data/a_2x1x1x16u"), "rb") as f:
            self.assertEqual(f.read(), b"AAAA")
        # Run in two jobs, the later overwrites: account lists the one lost.
        with open(self.path("unpack.list"), "w") as f:
            f.write("data/a_9x9x9x16u.zel\ndata/a.zel\n")
        first = self.batch("unpack", "back", "data/a_9x9x9x16u.zel").stdout
        second = self.batch("unpack", "back", "data/a.zel").stdout
        with open(self.path("unpack.tsv"), "w") as f:
            f.write(first + second)
        accounted = self.batch("account", "unpack", "unpack.list", "back", "unpack.tsv")
        self.assertEqual((accounted.returncode, accounted.stdout),
                         (1, "collision\tdata/a_9x9x9x16u.zel\n"))

    def test_statuses_of_jobs_and_of_the_reckoning(self):
        self.run_recipe("list")
        # A container that does not exist fails its unpack.
        result = self.batch("unpack", "back", "data/none.zel")
        self.assertEqual((result.returncode, result.stdout), (1, "1\tdata/none.zel\n"))
        # A job whose only leftover is an empty input fails, as account will list it.
        result = self.batch("pack", "data/empty_4x5x6x16u")
        self.assertEqual((result.returncode, result.stdout), (1, "0\tdata/empty_4x5x6x16u\n"))
        result = self.batch("pack", "data/Xray_3x2x1x16s")
        self.assertEqual(result.returncode, 0)
        with open(self.path("pack.tsv"), "w") as f:
            f.write("0\tdata/Xray_3x2x1x16s\n")
        accounted = self.batch("account", "pack", "pack.list", "pack.tsv")
        self.assertEqual(accounted.returncode, 1)
        self.assertIn("missing\tdata/vesk10_432x128x8x32f", accounted.stdout)
        self.assertNotIn("data/Xray_3x2x1x16s", accounted.stdout)
        # A full disk under the failure list: status 3, and a message.
        with open("/dev/full", "w") as full:
            failed = subprocess.run([os.path.join(BUILD, "zel-batch"), "account", "pack",
                                     "pack.list", "pack.tsv"], cwd=self.dir, stdout=full,
                                    stderr=subprocess.PIPE, text=True)
        self.assertEqual(failed.returncode, 3)
        self.assertIn("standard output: No space left on device", failed.stderr)
        # A results line that a full disk cut short is not read, and the
        # next run's lines start on a line of their own.
        with open(self.path("pack.tsv"), "a") as f:
            f.write("0\tdata/vesk10_432x1")
        with open(self.path("pack.tsv"), "a") as f:
            self.assertEqual(subprocess.run([os.path.join(BUILD, "zel-batch"), "pack",
                                             "data/one/two/deep_7x3x2x32f"], cwd=self.dir,
                                            stdout=f).returncode, 0)
        accounted = self.batch("account", "pack", "pack.list", "pack.tsv").stdout
        self.assertNotIn("data/one/two/deep_7x3x2x32f", accounted)
        self.assertIn("missing\tdata/vesk10_432x128x8x32f", accounted)

    def test_a_full_disk_mid_run_loses_no_record_and_the_rerun_converts_the_rest(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to mount a small tmpfs")
        disk = self.path("disk")
        os.makedirs(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=600k", "none", disk], check=True)
        try:
            names = [f"data/d{i % 3}/v{i:02}_64x64x1x16u" for i in range(40)]
            for name in names:
                os.makedirs(os.path.dirname(os.path.join(disk, name)), exist_ok=True)
                with open(os.path.join(disk, name), "wb") as f:
                    f.write(content(name, 8192))
            subprocess.run(["sh", "-c", self.recipes["list"]], cwd=disk, env=self.environment,
                           check=True)
            subprocess.run(["sh", "-c", self.recipes["pack-loop"]], cwd=disk,
                           env=self.environment, stderr=subprocess.DEVNULL)
            converted = [n for n in names if os.path.exists(os.path.join(disk, n + ".zel"))]
            self.assertTrue(0 < len(converted) < len(names), len(converted))
            subprocess.run(["mount", "-o", "remount,size=4m", disk], check=True)
            rerun = subprocess.run(["sh", "-c", self.recipes["pack-rerun-loop"]], cwd=disk,
                                   env=self.environment, capture_output=True, text=True)
            with open(os.path.join(disk, "pack-failed.tsv")) as f:
                self.assertEqual(f.read(), "", rerun.stderr)
            for name in names:
                with open(os.path.join(disk, name + ".zel"), "rb") as f:
                    self.assertEqual(f.read()[6:], content(name, 8192), name)
        finally:
            subprocess.run(["umount", disk], check=True)

    def test_a_failure_names_its_likely_cause(self):
        os.makedirs(self.path("ro"))
        with open(self.path("ro/v_1x1x1x16u"), "wb") as f:
            f.write(b"ab")
        os.link(self.path("data/Xray_3x2x1x16s"), self.path("data/Xray_3x2x1x16s.zel"))
        result = self.batch("pack", "data/Xray_3x2x1x16s")
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"data/Xray_3x2x1x16s: raw2zel failed on {os.uname().nodename}: "
                      "the output is the input", result.stderr)
        if os.geteuid() == 0:
            # Root writes any directory: a read-only mount refuses it all the same.
            subprocess.run(["mount", "--bind", self.path("ro"), self.path("ro")], check=True)
            subprocess.run(["mount", "-o", "remount,bind,ro", self.path("ro")], check=True)
            cause = "Read-only file system"
        else:
            os.chmod(self.path("ro"), 0o555)
            cause = "Permission denied"
        try:
            result = self.batch("pack", "ro/v_1x1x1x16u")
        finally:
            if os.geteuid() == 0:
                subprocess.run(["umount", self.path("ro")], check=True)
            os.chmod(self.path("ro"), 0o755)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"ro/v_1x1x1x16u: raw2zel failed on {os.uname().nodename}: "
                      f"cannot create a file in ro: {cause}", result.stderr)

    def test_records_kept_apart_from_the_tree_through_a_link(self):
        records = self.path("records")
        os.mkdir(records)
        os.symlink(self.path("data"), os.path.join(records, "data"))
        for recipe in ["list", "pack-loop", "unpack-loop"]:
            self.run_recipe(recipe, cwd=records)
        with open(os.path.join(records, "pack-failed.tsv")) as f:
            self.assertEqual(sorted(f.read().splitlines()), PACK_FAILED)
        with open(os.path.join(records, "unpack.list")) as f:
            self.assertEqual(len(f.read().splitlines()), len(GOOD) + len(TRAPS))
        for name, size in GOOD.items():
            with open(os.path.join(records, "back", name), "rb") as f:
                self.assertEqual(f.read(), content(name, size), name)

    def test_progress_on_a_terminal_only(self):
        if missing_tools("script"):
            self.skipTest(missing_tools("script") + " (Debian package bsdutils)")
        batch = os.path.join(BUILD, "zel-batch")
        command = f"{batch} pack data/Xray_3x2x1x16s data/v1_2x1x1x16u > pack.tsv"
        shown = subprocess.run(["script", "-qec", command, "/dev/null"], cwd=self.dir,
                               capture_output=True).stdout
        self.assertIn(b"\rzel-batch: 1 of 2 files\rzel-batch: 2 of 2 files\r\n", shown)
        quiet = self.batch("pack", "data/Xray_3x2x1x16s")
        self.assertEqual(quiet.stderr, "")

    def test_rerun_with_a_shell_loop(self):
        self.check_rerun("pack-loop", "pack-rerun-loop")

    def test_pack_and_unpack_with_a_shell_loop(self):
        self.check_pack_and_unpack("pack-loop", "unpack-loop")

    def test_pack_and_unpack_with_gnu_parallel(self):
        if missing_tools("parallel"):
            self.skipTest(missing_tools("parallel") + " (Debian package parallel)")
        self.check_pack_and_unpack("pack-parallel", "unpack-parallel")

    def test_a_killed_job_leaves_its_files_missing_and_the_rerun_converts_them(self):
        if missing_tools("parallel", "pgrep"):
            self.skipTest(missing_tools("parallel", "pgrep"))
        self.run_recipe("list")
        # A job that hangs until it is killed, with a file after it: the
        # test holds a write lease on the file, which makes the job's open
        # wait (the batch opens nothing but regular files, so a FIFO
        # cannot hold it).
        stuck, after = "data/stuck_1x1x1x16u", "data/after_1x1x1x16u"
        for name, data in [(stuck, b"ab"), (after, b"cd")]:
            with open(self.path(name), "wb") as f:
                f.write(data)
        with open(self.path("pack.list"), "a") as f:
            f.write(f"{stuck}\n{after}\n")
        asked = threading.Event()
        previous = signal.signal(signal.SIGIO, lambda *_: asked.set())
        lease = os.open(self.path(stuck), os.O_RDONLY)
        try:
            fcntl.fcntl(lease, fcntl.F_SETLEASE, fcntl.F_WRLCK)
            run = subprocess.Popen(["sh", "-c", self.recipes["pack-parallel"]], cwd=self.dir,
                                   env=self.environment, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
            try:
                # The job's open asks the lease back, and waits.
                wait_for(asked.is_set, 40, "the stuck job never ran")
                for pid in self.pids(f"zel-batch pack .*{stuck}"):
                    os.kill(pid, 9)
                run.wait(timeout=60)
            finally:
                stop(run)
        finally:
            os.close(lease)
            signal.signal(signal.SIGIO, previous)
        failed = self.lines("pack-failed.tsv")
        self.assertIn(f"missing\t{stuck}", failed)
        self.assertIn(f"missing\t{after}", failed)
        self.run_recipe("pack-rerun")
        self.assertEqual(self.lines("pack-retry.list"),
                         sorted([stuck, after, *[line.split("\t")[1] for line in PACK_FAILED]]))
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED)

    @staticmethod
    def pids(pattern):
        found = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True)
        return [int(pid) for pid in found.stdout.split()]


class SshNodes:
    """An sshd of the test's own on 127.0.0.1, reached as node1 and node2:
    key-only, its own host key and configuration, and the PATH a
    non-interactive ssh command gets, which does not hold the programs."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory)
        for key in ["host_key", "user_key"]:
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(directory, key)], check=True)
        shutil.copy(self.file("user_key.pub"), self.file("authorized_keys"))
        port = free_port()
        with open(self.file("sshd_config"), "w") as f:
            f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {self.file('host_key')}\n"
                    f"PidFile {self.file('sshd.pid')}\n"
                    f"AuthorizedKeysFile {self.file('authorized_keys')}\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                    "PermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\n"
                    "PrintMotd no\n")
        user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True,
                                                        text=True).stdout.strip()
        with open(self.file("ssh_config"), "w") as f:
            f.write(f"Host node1 node2\n  HostName 127.0.0.1\n  Port {port}\n  User {user}\n"
                    f"  IdentityFile {self.file('user_key')}\n  IdentitiesOnly yes\n"
                    "  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                    "  LogLevel ERROR\n  BatchMode yes\n")
        # sshd wants /run/sshd, which only a running system service makes:
        # a private /run, and a private home for what remote sessions write.
        script = ('mount -t tmpfs none /run && mkdir -m 755 /run/sshd && '
                  f'mount -t tmpfs none "$HOME" && exec "$0" -D -e -f "$1"')
        with open(self.file("sshd.log"), "w") as log:
            self.process = subprocess.Popen(
                ["unshare", "-m", "sh", "-c", script, shutil.which("sshd") or "/usr/sbin/sshd",
                 self.file("sshd_config")], stderr=log)
        try:
            wait_for(lambda: self.answers(), 30, "sshd never answered")
        except BaseException:
            self.stop()
            raise

    def file(self, name):
        return os.path.join(self.dir, name)

    def answers(self):
        if self.process.poll() is not None:
            with open(self.file("sshd.log")) as f:
                raise RuntimeError("sshd ended: " + f.read())
        return subprocess.run(["ssh", "-F", self.file("ssh_config"), "node1", "true"],
                              capture_output=True, timeout=30).returncode == 0

    def stop(self):
        stop(self.process)


def ssh_problem():
    if os.geteuid() != 0:
        return "needs root, to start an sshd of its own in a private mount namespace"
    return missing_tools("parallel", "sshd", "ssh", "ssh-keygen", "unshare") or (
        None if os.path.exists("/usr/sbin/sshd") or shutil.which("sshd")
        else "sshd is not installed (openssh-server)")


class StepsTest(Tree):
    """One command a step on the generated tree: the same records as the
    recipes, counts that add up to the tree, and reruns that finish."""

    def step(self, *args, cwd=None, **options):
        return subprocess.run([os.path.join(BUILD, "zel-batch"), *args], cwd=cwd or self.dir,
                              env=self.environment, capture_output=True, text=True, **options)

    def entries(self, top="data"):
        return sum(len(files) + len([d for d in dirs if os.path.islink(os.path.join(base, d))])
                   for base, dirs, files in os.walk(self.path(top)))

    def summary(self, stderr):
        """The counts of a convert's summary line."""
        found = re.search(r"(\d+) entries: (\d+) converted, (\d+) not .*, (\d+) left out", stderr)
        self.assertIsNotNone(found, stderr)
        return [int(n) for n in found.groups()]

    def test_convert_writes_the_records_of_the_recipes(self):
        entries = self.entries()
        result = self.step("convert", "data")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED)
        self.assertEqual(self.lines("left-out.tsv"), LEFT_OUT_REASONS)
        total, converted, failed, left_out = self.summary(result.stderr)
        self.assertEqual((total, converted + failed + left_out), (entries, entries))
        self.assertEqual(failed, len(PACK_FAILED))
        self.assertIn("data/a_bxcxdx16u: not converted: can't parse input filename: W is",
                      result.stderr)
        self.assertIn("records in the working directory: pack.list", result.stderr)
        # The recipes continue from the records: account agrees.
        accounted = subprocess.run(["sh", "-c", "zel-batch account pack pack.list pack.tsv"],
                                   cwd=self.dir, env=self.environment, capture_output=True,
                                   text=True)
        self.assertEqual(sorted(accounted.stdout.splitlines()), PACK_FAILED)
        for name, size in GOOD.items():
            with open(self.path(name + ".zel"), "rb") as f:
                self.assertEqual(f.read()[6:], content(name, size), name)
        # Run again, nothing proven is written again.
        stamps = {name: os.stat(self.path(name + ".zel")).st_mtime_ns for name in GOOD}
        time.sleep(0.01)
        again = self.step("convert", "data")
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertEqual({name: os.stat(self.path(name + ".zel")).st_mtime_ns for name in GOOD},
                         stamps)
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED)

    def test_check_flags_what_the_check_recipe_flags(self):
        result = self.step("check", "--check", "data/")
        self.assertEqual(result.returncode, 2, result.stderr)
        stepped = self.lines("suspicious.tsv")
        for record in ["pack.list", "check.tsv", "suspicious.tsv"]:
            os.rename(self.path(record), self.path("step-" + record))
        self.run_recipe("check")
        self.assertEqual(stepped, self.lines("suspicious.tsv"))
        self.assertEqual(self.lines("step-pack.list"), self.lines("pack.list"))
        self.assertIn("data/scan_048x016x008x16s: unknown type", result.stderr)

    def test_verify_names_every_container_that_does_not_hold_its_original(self):
        self.step("convert", "data")
        with open(self.path("data/Xray_3x2x1x16s.zel"), "r+b") as f:
            f.seek(8)
            f.write(b"!")
        os.unlink(self.path("data/v1_2x1x1x16u.zel"))
        result = self.step("verify", "data")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(sorted(result.stdout.splitlines()), sorted([
            "differs\tdata/Xray_3x2x1x16s", "no-container\tdata/v1_2x1x1x16u",
            "not-whole\tdata/empty_4x5x6x16u", "renamed\tdata/scan_048x016x008x16s",
            "no-container\tdata/a_bxcxdx16u"]))
        self.assertEqual(len(self.lines("verify.tsv")), len(self.lines("pack.list")))

    def test_remove_files_through_a_linked_tree_from_records_elsewhere(self):
        records = self.path("records")
        os.mkdir(records)
        os.symlink(self.path("data"), os.path.join(records, "data"))
        result = self.step("convert", "--remove-files", "data", cwd=records)
        self.assertEqual(result.returncode, 1, result.stderr)
        with open(os.path.join(records, "retired.tsv")) as f:
            retired = sorted(f.read().splitlines())
        self.assertEqual([line for line in retired if not line.startswith("retired")], sorted([
            "failed\tdata/a_bxcxdx16u", "not-whole\tdata/empty_4x5x6x16u",
            "renamed\tdata/scan_048x016x008x16s"]))
        for name, size in GOOD.items():
            self.assertFalse(os.path.lexists(self.path(name)), name)
            with open(self.path(name + ".zel"), "rb") as f:
                self.assertEqual(f.read()[6:], content(name, size), name)
        self.assertIn("data/scan_048x016x008x16s: kept (renamed)", result.stderr)

    def test_remove_files_without_a_place_for_its_record(self):
        # (the record that cannot be written) The failure list, which retire
        # must not go without, or retired.tsv itself: nothing goes, and the
        # step says so in its status, whatever the conversions did.
        for record in ["pack-failed.tsv", "retired.tsv"]:
            os.mkdir(self.path(record))
            result = self.step("convert", "--remove-files", "data")
            self.assertEqual(result.returncode, 3, result.stderr)
            self.assertIn(f"{record}: refused: a directory stands at the record's name", result.stderr)
            for name in GOOD:
                self.assertTrue(os.path.exists(self.path(name)), (record, name))
            os.rmdir(self.path(record))

    def test_an_unreadable_file_says_why(self):
        if os.geteuid() != 0 or missing_tools("setpriv"):
            self.skipTest("needs root and setpriv, to run as a user who cannot read a file")
        os.chmod(self.path("data/Xray_3x2x1x16s"), 0)
        for directory, dirs, _ in os.walk(self.dir):
            os.chmod(directory, 0o777)
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        result = subprocess.run([*nobody, os.path.join(BUILD, "zel-batch"), "convert", "data"],
                                cwd=self.dir, capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("1\tdata/Xray_3x2x1x16s", self.lines("pack-failed.tsv"))
        self.assertIn("data/Xray_3x2x1x16s: raw2zel failed on", result.stderr)
        self.assertIn("the input cannot be read: Permission denied", result.stderr)

    def read_only(self, directory):
        subprocess.run(["mount", "--bind", directory, directory], check=True)
        self.addCleanup(subprocess.run, ["umount", directory], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", directory], check=True)

    def test_a_read_only_tree_with_a_misnamed_file(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to bind-mount the tree read-only")
        # A ball whose W and H are swapped in its name.
        ball = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "make-sample"),
                               self.path("data"), "16u", "40", "24", "6"], check=True,
                              capture_output=True, text=True).stdout.strip()
        swapped = self.path("data/ball_24x40x6x16u")
        os.rename(ball, swapped)
        before = self.tree_state("data")
        self.read_only(self.path("data"))
        checked = self.step("check", "--check", "data")
        self.assertEqual(checked.returncode, 2, checked.stderr)
        with open(self.path("suggested-names"), "rb") as f:
            self.assertEqual(f.read(), b"data/ball_24x40x6x16u\0ball_40x24x6x16u\0")
        result = self.step("convert", "--into", "converted", "--names", "suggested-names",
                           "data")
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED, result.stderr)
        with open(self.path("converted/data/ball_40x24x6x16u.zel"), "rb") as f:
            self.assertEqual(f.read(6), bytes([40, 0, 24, 0, 6, 16]))
        self.assertEqual(self.tree_state("data"), before)
        # The originals stay: the tree may not be written; and a container
        # that does not prove its original keeps it in any case.
        kept = self.step("convert", "--into", "converted", "--remove-files", "data")
        with open(self.path("retired.tsv")) as f:
            retired = f.read().splitlines()
        self.assertIn("retired\tdata/ball_24x40x6x16u", retired)
        self.assertIn("not-removed\tdata/ball_24x40x6x16u", retired)
        self.assertIn("Read-only file system", kept.stderr)
        self.assertEqual(self.tree_state("data"), before)
        subprocess.run(["umount", self.path("data")], check=True)
        with open(self.path("converted/data/ball_40x24x6x16u.zel"), "r+b") as f:
            f.seek(100)
            f.write(b"!!")
        self.step("convert", "--into", "converted", "--remove-files", "data")
        self.assertIn("differs\tdata/ball_24x40x6x16u", self.lines("retired.tsv"))
        self.assertTrue(os.path.exists(swapped))
        subprocess.run(["mount", "--bind", self.path("data"), self.path("data")], check=True)

    def test_a_file_system_that_fills_up_mid_run_and_the_rerun(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, for a small tmpfs that fills up")
        disk = self.path("converted")
        os.mkdir(disk)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", disk], check=True)
        try:
            # The large volume (1.7 MiB) cannot fit: its job says why.
            result = self.step("convert", "--into", "converted", "data")
            self.assertEqual(result.returncode, 1)
            self.assertIn("1\tdata/vesk10_432x128x8x32f", self.lines("pack-failed.tsv"))
            self.assertIn("no space left on the device of", result.stderr)
            subprocess.run(["mount", "-o", "remount,size=8m", disk], check=True)
            rerun = self.step("convert", "--into", "converted", "data")
            self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED, rerun.stderr)
            for name, size in GOOD.items():
                with open(os.path.join(disk, name + ".zel"), "rb") as f:
                    self.assertEqual(f.read()[6:], content(name, size), name)
        finally:
            subprocess.run(["umount", disk], check=True)


class SshRecipeTest(Tree):
    problem = staticmethod(ssh_problem)

    def setUp(self):
        super().setUp()
        self.nodes = SshNodes(self.path(".ssh-nodes"))
        self.addCleanup(self.nodes.stop)
        self.environment["PARALLEL_SSH"] = f"ssh -F {self.nodes.file('ssh_config')}"

    def test_remote_path_lacks_the_programs(self):
        result = subprocess.run(["ssh", "-F", self.nodes.file("ssh_config"), "node1",
                                 "command -v zel-batch || echo absent"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.stdout.strip(), "absent")

    def test_pack_and_unpack_over_ssh(self):
        self.run_recipe("list")
        self.run_recipe("pack-ssh")
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED)
        self.add_short_container()
        self.run_recipe("unpack-ssh")
        self.assertEqual(self.lines("unpack-failed.tsv"), ["3\tdata/short.zel"])
        self.check_round_trip()

    def test_rerun_over_ssh(self):
        self.check_rerun("pack-ssh", "pack-rerun-ssh")

    def test_pack_into_another_tree_over_ssh(self):
        self.check_pack_into("pack-into-ssh")

    def test_a_node_without_the_tree_names_itself(self):
        self.run_recipe("list")
        # A list made elsewhere: its paths lead nowhere on the nodes.
        with open(self.path("pack.list"), "a") as f:
            f.write("elsewhere/vol_1x1x1x16u\n")
        stderr = self.run_recipe("pack-ssh")
        self.assertIn("1\telsewhere/vol_1x1x1x16u", self.lines("pack-failed.tsv"))
        self.assertIn("zel-batch: elsewhere/vol_1x1x1x16u: not found on", stderr)


class SlurmCluster:
    """A one-node Slurm cluster of the test's own: munged, slurmctld and
    slurmd on free ports, with their key, sockets, configuration and state
    in the scratch directory."""

    def __init__(self, directory):
        self.dir = directory
        self.processes = []
        os.makedirs(self.file("state"))
        os.makedirs(self.file("spool"))
        with open(self.file("munge.key"), "wb") as f:
            f.write(os.urandom(1024))
        os.chmod(self.file("munge.key"), 0o400)
        self.socket = self.file("munge.socket")
        self.conf = self.file("slurm.conf")
        with open(self.conf, "w") as f:
            f.write(f"""ClusterName=zeltest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort={free_port()}
SlurmdPort={free_port()}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket={self.socket}
StateSaveLocation={self.file('state')}
SlurmdSpoolDir={self.file('spool')}
SlurmctldPidFile={self.file('slurmctld.pid')}
SlurmdPidFile={self.file('slurmd.pid')}
SlurmctldLogFile={self.file('slurmctld.log')}
SlurmdLogFile={self.file('slurmd.log')}
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SwitchType=switch/none
MinJobAge=600
NodeName=zelnode NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=2 State=UNKNOWN
PartitionName=zel Nodes=zelnode Default=YES MaxTime=INFINITE State=UP
""")
        self.environment = dict(os.environ, SLURM_CONF=self.conf)
        try:
            self.start(["munged", "-F", "-f", f"--socket={self.socket}",
                        f"--key-file={self.file('munge.key')}",
                        f"--pid-file={self.file('munged.pid')}",
                        f"--log-file={self.file('munged.log')}",
                        f"--seed-file={self.file('munged.seed')}"], "munged")
            wait_for(lambda: os.path.exists(self.socket), 30, "munged never made its socket")
            self.start(["slurmctld", "-D", "-f", self.conf], "slurmctld")
            self.start(["slurmd", "-D", "-f", self.conf, "-N", "zelnode"], "slurmd")
            wait_for(self.node_is_idle, 60, "the node never became idle: " + self.logs())
        except BaseException:
            self.stop()
            raise

    def file(self, name):
        return os.path.join(self.dir, name)

    def start(self, command, name):
        with open(self.file(name + ".out"), "w") as log:
            self.processes.append(subprocess.Popen(command, stdout=log, stderr=log,
                                                   env=self.environment))

    def node_is_idle(self):
        for process in self.processes:
            if process.poll() is not None:
                raise RuntimeError(f"{process.args[0]} ended: " + self.logs())
        result = subprocess.run(["sinfo", "-h", "-N", "-o", "%t"], capture_output=True,
                                text=True, env=self.environment)
        return result.stdout.strip() == "idle"

    def logs(self):
        text = ""
        for name in ["munged.out", "slurmctld.log", "slurmd.log", "slurmctld.out", "slurmd.out"]:
            if os.path.exists(self.file(name)):
                with open(self.file(name)) as f:
                    text += f"--- {name}\n" + f.read()[-2000:]
        return text

    def stop(self):
        for process in reversed(self.processes):
            stop(process)


def slurm_problem():
    if os.geteuid() != 0:
        return "needs root, to run slurmd and munged of its own"
    return missing_tools("munged", "slurmctld", "slurmd", "sbatch", "scancel", "sinfo",
                         "scontrol")


class SlurmRecipeTest(Tree):
    problem = staticmethod(slurm_problem)

    def setUp(self):
        super().setUp()
        self.cluster = SlurmCluster(self.path(".slurm"))
        self.addCleanup(self.cluster.stop)
        self.environment["SLURM_CONF"] = self.cluster.conf
        with open(self.path("pack.sbatch"), "w") as f:
            f.write(self.recipes["pack-sbatch"])

    def slurm(self, *command):
        return subprocess.run(command, cwd=self.dir, env=self.environment, capture_output=True,
                              text=True, timeout=120)

    def test_a_cancelled_task_leaves_its_files_missing_and_its_rerun_converts_them(self):
        self.run_recipe("list")
        os.mkdir(self.path("results"))
        # Held at submission, so that task 3 is cancelled before any task runs.
        submitted = self.slurm("sbatch", "--parsable", "--hold", "pack.sbatch")
        self.assertEqual(submitted.returncode, 0, submitted.stderr + self.cluster.logs())
        job = submitted.stdout.strip().split(";")[0]
        self.assertEqual(self.slurm("scancel", f"{job}_3").returncode, 0)
        self.assertEqual(self.slurm("scontrol", "release", job).returncode, 0)
        wait_for(lambda: self.slurm("squeue", "-h", "-j", job).stdout.strip() == "", 240,
                 "the job array never ended: " + self.cluster.logs())
        subprocess.run(["sh", "-c", "zel-batch account pack pack.list results/pack-*.tsv "
                        "> pack-failed.tsv"], cwd=self.dir, env=self.environment)
        with open(self.path("pack.list")) as f:
            listed = f.read().splitlines()
        task3 = [name for at, name in enumerate(listed) if at % 10 == 3]
        self.assertTrue(task3)
        missing = [line.split("\t", 1)[1] for line in self.lines("pack-failed.tsv")
                   if line.startswith("missing\t")]
        self.assertEqual(missing, sorted(task3))
        # The documented recipe, with the cancelled task alone resubmitted.
        rerun = self.recipes["pack-slurm"].replace("sbatch --parsable pack.sbatch",
                                                   "sbatch --parsable --array=3 pack.sbatch")
        self.assertNotEqual(rerun, self.recipes["pack-slurm"])
        result = subprocess.run(["sh", "-c", rerun], cwd=self.dir, env=self.environment,
                                capture_output=True, text=True, timeout=300)
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED,
                         result.stderr + self.cluster.logs())

    def test_rerun_and_unpack_through_slurm(self):
        os.mkdir(self.path("results"))
        self.check_rerun("pack-slurm", "pack-rerun-slurm", results=("results/pack-*.tsv",))
        with open(self.path("unpack.sbatch"), "w") as f:
            f.write(self.recipes["unpack-sbatch"])
        self.add_short_container()
        self.run_recipe("unpack-slurm")
        self.assertEqual(self.lines("unpack-failed.tsv"), ["3\tdata/short.zel"],
                         self.cluster.logs())
        self.check_round_trip()

    def test_pack_into_another_tree_as_documented(self):
        self.check_pack_into("pack-into-slurm")

    def test_pack_as_documented_and_unpack(self):
        self.run_recipe("list")
        self.run_recipe("pack-slurm")
        self.assertEqual(self.lines("pack-failed.tsv"), PACK_FAILED, self.cluster.logs())
        # Slurm flags exactly the tasks with a file on the failure list,
        # one whose only leftover is an empty input among them.
        with open(self.path("pack.list")) as f:
            listed = f.read().splitlines()
        left = {line.split("\t", 1)[1] for line in self.lines("pack-failed.tsv")}
        expected = {task: "FAILED" if any(name in left for name in listed[task::10])
                    else "COMPLETED" for task in range(10)}
        shown = self.slurm("scontrol", "-o", "show", "job").stdout
        states = {int(task): state for task, state in
                  re.findall(r"ArrayTaskId=(\d+) .*?JobState=(\w+)", shown)}
        self.assertEqual(states, expected, shown)
        self.add_short_container()
        self.run_recipe("unpack-loop")
        self.check_round_trip()


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    SOURCE = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
