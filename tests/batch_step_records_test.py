#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What the steps of zel-batch (check, convert, verify) leave on record, and
what they keep, whatever goes wrong: a full disk under the records, a bad
names file, a container that is the only copy of a volume, a writer the
change time does not show, a kill at any instant. Run by CTest as:
batch_step_records_test.py BUILD_DIR [TEST...]"""

import mmap
import os
import pty
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness

BUILD = None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def samples(size, seed=1):
    return bytes((seed * 37 + i * 11) & 0xFF for i in range(size))


def swapped_ball(seed=0):
    """A 40x24x6 ball of 16u samples under a name with W and H swapped, so
    that the check suggests its true name; seed varies its samples."""
    w, h, z = 40, 24, 6
    data = bytearray()
    for k in range(z):
        for y in range(h):
            for x in range(w):
                inside = (x - 20) ** 2 + (y - 12) ** 2 + (k - 3) ** 2 * 9 < 100
                value = 1000 + 40 * x + seed if inside else 10 + (x * 7 + y * 3) % 5
                data += value.to_bytes(2, "little")
    return bytes(data)


class Step(unittest.TestCase):
    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-step-")
        self.addCleanup(self._scratch.cleanup)
        self.dir = self._scratch.name

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, name, data):
        os.makedirs(os.path.dirname(self.path(name)) or self.dir, exist_ok=True)
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def batch(self, *args, cwd=None, **options):
        return subprocess.run([os.path.join(BUILD, "zel-batch"), *args], cwd=cwd or self.dir,
                              capture_output=True, text=True, timeout=300, **options)

    def records(self):
        """Every file of the working directory but the tree, as bytes."""
        return {name: self.read(name) for name in sorted(os.listdir(self.dir))
                if os.path.isfile(self.path(name)) and name != "zel-batch.lock"}

    def last_lines(self, record):
        """The status of each path by its last line in a record."""
        last = {}
        with open(self.path(record)) as f:
            for line in f.read().splitlines():
                status, path = line.split("\t", 1)
                last[path] = status
        return last


class RecordsTest(Step):
    def test_a_mistyped_directory_or_names_file_touches_no_record(self):
        self.write("data/v_2x1x1x16u", samples(4))
        self.assertEqual(self.batch("convert", "data").returncode, 0)
        before = self.records()
        # (arguments, the message)
        for arguments, said in [(["dta"], "dta: No such file or directory; nothing was done"),
                                (["--names", "nmes", "data"],
                                 "--names nmes: No such file or directory; nothing was done"),
                                (["--into", "pack.tsv", "data"],
                                 "--into pack.tsv: Not a directory; nothing was done")]:
            result = self.batch("convert", *arguments)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(said, result.stderr)
            self.assertEqual(self.records(), before)
        # verify makes no tree: a --into that is not there is a mistake.
        result = self.batch("verify", "--into", "convertd", "data")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("--into convertd: No such file or directory; nothing was done",
                      result.stderr)
        self.assertEqual(self.records(), before)

    def test_a_full_disk_under_the_records_keeps_the_last_runs(self):
        # The working directory is a small tmpfs, filled after a first run:
        # every rerun exits 3 naming the record and how to run again, and
        # the last run's records stay whole.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a tmpfs in a private mount namespace needs root and unshare")
        for i in range(20):
            self.write(f"data/v{i:02}_2x1x1x16u", samples(4, i))
        os.mkdir(self.path("work"))
        script = """set -e
            mount -t tmpfs -o size=256k tmpfs work
            cd work
            "$1" convert ../data 2> ../first.err
            "$1" verify ../data 2> ../verify.err > /dev/null || true
            for f in pack.list pack-failed.tsv left-out.tsv pack.tsv verify.tsv; do
              cp $f ../$f.before
            done
            dd if=/dev/zero of=filler bs=4k 2>/dev/null || true
            for run in 1 2; do
              status=0; "$1" convert ../data 2> ../run$run.err || status=$?
              echo $status
            done
            status=0; "$1" verify ../data > /dev/null 2> ../verify.err || status=$?
            echo $status
            for f in pack.list pack-failed.tsv left-out.tsv pack.tsv verify.tsv; do
              cmp $f ../$f.before
            done
            ls | grep '[.]part$' || true
            cat ../run1.err"""
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 script, "sh", os.path.join(BUILD, "zel-batch")],
                                cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(result.stdout.startswith("3\n3\n3\nzel-batch: "), result.stdout)
        self.assertIn("No space left on device: the records of the last run are kept; make room, "
                      "or run again from a directory on another file system", result.stdout)

    def test_retired_lines_reach_the_disk_before_their_removals(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed, to see the order of the calls")
        for i in range(3):
            self.write(f"data/v{i}_2x1x1x16u", samples(4, i))
        options = os.environ.get("ASAN_OPTIONS", "")
        environment = dict(os.environ,
                           ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")
        traced = subprocess.run(["strace", "-f", "-y", "-e", "trace=fdatasync,unlinkat",
                                 os.path.join(BUILD, "zel-batch"), "convert", "--remove-files",
                                 "data"], cwd=self.dir, capture_output=True, text=True,
                                env=environment, timeout=120)
        self.assertEqual(traced.returncode, 0, traced.stderr)
        calls = [line for line in traced.stderr.splitlines()
                 if "fdatasync(" in line or "unlinkat(" in line]
        synced = [i for i, line in enumerate(calls)
                  if "fdatasync(" in line and "retired.tsv" in line]
        removed = [i for i, line in enumerate(calls)
                   if "unlinkat(" in line and "_2x1x1x16u\"" in line and "= 0" in line]
        self.assertEqual(len(removed), 3, "\n".join(calls))
        self.assertTrue(synced and synced[0] < removed[0], "\n".join(calls))


class RebuiltRecordTest(Step):
    def test_a_rebuilt_record_is_synced_before_it_takes_the_name(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed, to see the order of the calls")
        self.write("data/v_2x1x1x16u", samples(4))
        options = os.environ.get("ASAN_OPTIONS", "")
        environment = dict(os.environ,
                           ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")
        traced = subprocess.run(["strace", "-f", "-y", "-e", "trace=fdatasync,rename",
                                 os.path.join(BUILD, "zel-batch"), "convert", "data"],
                                cwd=self.dir, capture_output=True, text=True, env=environment,
                                timeout=120)
        self.assertEqual(traced.returncode, 0, traced.stderr)
        calls = traced.stderr.splitlines()
        for record in ["pack.list", "left-out.tsv", "pack-failed.tsv"]:
            synced = [i for i, line in enumerate(calls)
                      if "fdatasync(" in line and f"{record}.part>" in line]
            renamed = [i for i, line in enumerate(calls)
                       if f'rename("{record}.part", "{record}")' in line]
            self.assertTrue(synced and renamed and synced[-1] < renamed[0],
                            record + "\n" + "\n".join(calls))

    def test_workers_that_cannot_write_their_lines_leave_the_last_record(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed, to make the workers' writes fail")
        for i in range(3):
            self.write(f"data/v{i}_2x1x1x16u", samples(4, i))
        self.assertEqual(self.batch("convert", "data").returncode, 0)
        self.assertEqual(self.batch("verify", "data").returncode, 0)
        before = self.read("verify.tsv")
        options = os.environ.get("ASAN_OPTIONS", "")
        environment = dict(os.environ,
                           ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")
        # The result lines are written whole with writev; the lists not.
        traced = subprocess.run(["strace", "-f", "-o", os.devnull, "-e",
                                 "inject=writev:error=ENOSPC", os.path.join(BUILD, "zel-batch"),
                                 "verify", "data"], cwd=self.dir, capture_output=True, text=True,
                                env=environment, timeout=120)
        self.assertEqual(traced.returncode, 3, traced.stderr)
        self.assertIn("verify.tsv: No space left on device: the records of the last run are kept",
                      traced.stderr)
        self.assertEqual(self.read("verify.tsv"), before)
        self.assertEqual([name for name in os.listdir(self.dir) if name.endswith(".part")], [])

    def test_a_refused_record_leaves_no_temporary(self):
        self.write("data/v_2x1x1x16u", samples(4))
        self.assertEqual(self.batch("convert", "data").returncode, 0)
        self.write("other", b"mine\n")
        os.remove(self.path("pack-failed.tsv"))
        os.link(self.path("other"), self.path("pack-failed.tsv"))
        result = self.batch("convert", "data")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("pack-failed.tsv: refused: a file with other hard links", result.stderr)
        self.assertEqual(self.read("other"), b"mine\n")
        self.assertEqual([name for name in os.listdir(self.dir) if name.endswith(".part")], [])


class NamesTest(Step):
    def setUp(self):
        super().setUp()
        self.write("data/v_2x1x1x16u", samples(4))
        self.write("data/w_2x1x1x16u", samples(4, 2))

    def test_a_names_file_is_checked_whole_before_anything_is_written(self):
        v = b"data/v_2x1x1x16u\0"
        # (the names file, what is said of it)
        for names, said in [
                (b"data/v_2x1x1x16u\nv_1x2x1x16u\n", "pair 1 (data/v_2x1x1x16u) is cut short"),
                (v + b"sub/v_1x2x1x16u\0", "pair 1 (data/v_2x1x1x16u): the corrected name must "
                 "be one entry of 1 to 250 bytes, without '/'"),
                (v + b"v" * 251 + b"\0", "pair 1 (data/v_2x1x1x16u): the corrected name"),
                (v + b"v_1x2x1x16u\0" + v + b"v_1x2x1x16u\0",
                 "pair 2 (data/v_2x1x1x16u): the path is given twice"),
                (v + b"v_1x2x1x16u\0data/gone_2x1x1x16u\0x_1x2x1x16u\0",
                 "pair 2 (data/gone_2x1x1x16u): not a file of the trees given")]:
            with self.subTest(names=names):
                self.write("names", names)
                before = self.records()
                result = self.batch("convert", "--names", "names", "data")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(f"names: {said}", result.stderr)
                self.assertIn("nothing was done", result.stderr)
                self.assertEqual(self.records(), before)
                self.assertEqual(sorted(os.listdir(self.path("data"))),
                                 ["v_2x1x1x16u", "w_2x1x1x16u"])

    def test_the_kept_names_serve_later_steps_and_can_be_passed_back(self):
        names = b"data/v_2x1x1x16u\0v_1x2x1x16u\0"
        self.write("names", names)
        self.assertEqual(self.batch("convert", "--names", "names", "data").returncode, 0)
        self.assertEqual(self.read("pack.names"), names)
        for passed in ["./pack.names", "pack.names", self.path("pack.names")]:
            result = self.batch("convert", "--names", passed, "data")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(self.read("pack.names"), names, passed)
        self.assertEqual(self.batch("verify", "data").returncode, 0)
        self.assertTrue(os.path.exists(self.path("data/v_1x2x1x16u.zel")))


class OnlyCopyTest(Step):
    def check_and_convert(self, cwd=None, tree="data", names="suggested-names"):
        checked = self.batch("check", "--check", tree, cwd=cwd)
        self.assertEqual(checked.returncode, 2, checked.stderr)
        return self.batch("convert", "--names", names, "--remove-files", tree, cwd=cwd)

    def test_a_new_file_whose_name_leads_to_a_retired_volumes_container(self):
        # The flow the docs give: a volume is converted and removed, its
        # container its only copy; a misnamed file is then suggested that
        # volume's name, and converted under it: it must not take it.
        self.write("data/ball_40x24x6x16u", swapped_ball(0))
        first = self.batch("convert", "--remove-files", "data")
        self.assertEqual(first.returncode, 0, first.stderr)
        only_copy = self.read("data/ball_40x24x6x16u.zel")
        self.write("data/ball_24x40x6x16u", swapped_ball(1))
        result = self.check_and_convert()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("data/ball_24x40x6x16u: not converted (conflict): "
                      "data/ball_40x24x6x16u.zel is a file "
                      "that this directory's records do not show written from this one",
                      result.stderr)
        self.assertEqual(self.read("data/ball_40x24x6x16u.zel"), only_copy)
        self.assertEqual(self.read("data/ball_24x40x6x16u"), swapped_ball(1))
        self.assertEqual(self.last_lines("pack-failed.tsv"), {"data/ball_24x40x6x16u": "1"})

    def test_a_new_file_under_a_retired_files_own_name(self):
        # Found to differ from the container of the file that had its name;
        # the next run, which would write that container again, may not.
        self.write("data/ball_24x40x6x16u", swapped_ball(0))
        self.assertEqual(self.check_and_convert().returncode, 0)
        only_copy = self.read("data/ball_40x24x6x16u.zel")
        self.write("data/ball_24x40x6x16u", swapped_ball(1))
        # (the run, its line for the file)
        for run, line in [(0, "differs"), (1, "failed")]:
            result = self.check_and_convert()
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(self.read("data/ball_40x24x6x16u.zel"), only_copy, run)
            self.assertEqual(self.read("data/ball_24x40x6x16u"), swapped_ball(1), run)
            self.assertEqual(self.last_lines("retired.tsv")["data/ball_24x40x6x16u"], line)

    def test_a_file_of_a_retired_name_converted_from_another_working_directory(self):
        self.write("data/v_2x1x1x16u", samples(4, 1))
        self.assertEqual(self.batch("convert", "--remove-files", "data").returncode, 0)
        only_copy = self.read("data/v_2x1x1x16u.zel")
        self.write("data/v_2x1x1x16u", samples(4, 2))
        os.mkdir(self.path("elsewhere"))
        result = self.batch("convert", "--remove-files", "../data", cwd=self.path("elsewhere"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("not converted (conflict)", result.stderr)
        self.assertEqual(self.read("data/v_2x1x1x16u.zel"), only_copy)
        self.assertEqual(self.read("data/v_2x1x1x16u"), samples(4, 2))

    def test_a_container_found_to_differ_is_written_again(self):
        # A container spoilt after its conversion: verify says so, and the
        # next convert writes it again from its original, which it may,
        # since the records show it was written from that very file.
        self.write("data/v_2x1x1x16u", samples(4, 1))
        self.assertEqual(self.batch("convert", "data").returncode, 0)
        with open(self.path("data/v_2x1x1x16u.zel"), "r+b") as f:
            f.seek(6)
            f.write(b"!!")
        self.assertEqual(self.batch("verify", "data").returncode, 1)
        self.assertEqual(self.last_lines("verify.tsv"), {"data/v_2x1x1x16u": "differs"})
        result = self.batch("convert", "--remove-files", "data")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("data/v_2x1x1x16u.zel"),
                         bytes([2, 0, 1, 0, 1, 16]) + samples(4, 1))
        self.assertFalse(os.path.exists(self.path("data/v_2x1x1x16u")))

    def test_a_container_no_run_of_this_directory_wrote_is_kept(self):
        # Kept on the rerun too: a refused container is not put on record.
        self.write("data/v_2x1x1x16u", samples(4, 1))
        self.write("data/v_2x1x1x16u.zel", bytes([2, 0, 1, 0, 1, 16]) + samples(4, 9))
        for run in range(2):
            result = self.batch("convert", "data")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("not converted (conflict)", result.stderr)
            self.assertEqual(self.read("data/v_2x1x1x16u.zel"),
                             bytes([2, 0, 1, 0, 1, 16]) + samples(4, 9), run)

    def test_a_pair_cut_short_on_record_is_not_read(self):
        # A kill or a full disk can cut the record's last pair before its
        # NUL: such a pair shows nothing, and the container stays.
        self.write("data/v_2x1x1x16u", samples(4, 1))
        self.write("data/v_2x1x1x16u.zel", bytes([2, 0, 1, 0, 1, 16]) + samples(4, 9))
        self.write("pack.containers", b"data/v_2x1x1x16u\0data/v_2x1x1x16u.zel")
        result = self.batch("convert", "data")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("not converted (conflict)", result.stderr)
        self.assertEqual(self.read("data/v_2x1x1x16u.zel"),
                         bytes([2, 0, 1, 0, 1, 16]) + samples(4, 9))

    def test_an_original_changed_after_its_conversion_is_converted_again(self):
        # The same size, other samples: retire finds the container differs,
        # and the next run writes it again from the original, which then
        # goes.
        self.write("data/v_2x1x1x16u", samples(4, 1))
        self.assertEqual(self.batch("convert", "data").returncode, 0)
        self.write("data/v_2x1x1x16u", samples(4, 2))
        first = self.batch("convert", "--remove-files", "data")
        self.assertEqual(first.returncode, 1, first.stderr)
        self.assertEqual(self.last_lines("retired.tsv"), {"data/v_2x1x1x16u": "differs"})
        second = self.batch("convert", "--remove-files", "data")
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(self.read("data/v_2x1x1x16u.zel"),
                         bytes([2, 0, 1, 0, 1, 16]) + samples(4, 2))
        self.assertFalse(os.path.exists(self.path("data/v_2x1x1x16u")))

    def test_an_original_retired_by_hand_counts_as_gone(self):
        # retire run by hand in the working directory leaves no pair on
        # the container record: its "retired" line alone tells that the
        # container is the only copy.
        self.write("data/v_2x1x1x16u", samples(4, 1))
        self.assertEqual(self.batch("convert", "data").returncode, 0)
        with open(self.path("retired.tsv"), "ab") as f:
            self.assertEqual(subprocess.run([os.path.join(BUILD, "zel-batch"), "retire", "pack",
                                             "pack.list", "pack.tsv"], cwd=self.dir, stdout=f,
                                            stderr=subprocess.DEVNULL).returncode, 0)
        only_copy = self.read("data/v_2x1x1x16u.zel")
        self.write("data/v_2x1x1x16u", samples(4, 2))
        for run in range(2):
            self.batch("convert", "--remove-files", "data")
            self.assertEqual(self.read("data/v_2x1x1x16u.zel"), only_copy, run)
            self.assertEqual(self.read("data/v_2x1x1x16u"), samples(4, 2), run)


class HiddenWriterTest(Step):
    def test_an_original_mapped_for_writing_is_kept(self):
        # A writable shared mapping moves no time of the file: without the
        # lease, retire would prove it and remove it under the writer.
        self.write("data/v_2x1x1x16u", samples(4, 1))
        self.write("data/w_2x1x1x16u", samples(4, 2))
        with open(self.path("data/v_2x1x1x16u"), "r+b") as f:
            mapping = mmap.mmap(f.fileno(), 4)
        try:
            result = self.batch("convert", "--remove-files", "data")
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn("data/v_2x1x1x16u: kept (in-use): another process holds it open for "
                          "writing, or mapped for writing", result.stderr)
            mapping[0:2] = b"ab"
            mapping.flush()
        finally:
            mapping.close()
        self.assertEqual(self.read("data/v_2x1x1x16u"), b"ab" + samples(4, 1)[2:])
        self.assertEqual(self.last_lines("retired.tsv"),
                         {"data/v_2x1x1x16u": "in-use", "data/w_2x1x1x16u": "retired"})
        self.assertFalse(os.path.exists(self.path("data/w_2x1x1x16u")))


class MessagesTest(Step):
    def test_every_file_not_converted_is_named_with_its_cause(self):
        # One not-whole file, and one of each other fault: each named, and
        # one file gets the counts and hints that many get.
        self.write("data/short_2x2x1x16u", samples(7))
        result = self.batch("convert", "data")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("data/short_2x2x1x16u: not whole: its container holds less than its name "
                      "promises", result.stderr)
        self.assertIn("1 entry: 0 converted, 1 not (not-whole 1)", result.stderr)
        self.assertIn("1 container is not whole (named above)", result.stderr)

    def test_a_summary_counts_each_original_once(self):
        # Removals that fail leave a "retired" line and a "not-removed" one
        # each: the summary counts the last. The tree is read-only: a bind
        # mount of its own for root, which removes regardless of modes.
        for i in range(3):
            self.write(f"data/v{i}_2x1x1x16u", samples(4, i))
        zel_batch = os.path.join(BUILD, "zel-batch")
        if os.geteuid() == 0:
            if shutil.which("unshare") is None:
                self.skipTest("a read-only bind mount in a private namespace needs unshare")
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind -o ro data data && '
                       'exec "$1" convert --into out --remove-files data',
                       "sh", zel_batch]
        else:
            os.chmod(self.path("data"), 0o555)
            self.addCleanup(os.chmod, self.path("data"), 0o755)
            command = [zel_batch, "convert", "--into", "out", "--remove-files", "data"]
        result = subprocess.run(command, cwd=self.dir, capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("originals: 3 reckoned (not-removed 3)", result.stderr)
        # Each container's last pair on record names its original again,
        # which stays: a later run may write it again.
        fields = self.read("pack.containers").split(b"\0")[:-1]
        last = dict(zip(fields[1::2], fields[0::2]))
        self.assertEqual(sorted(last.values()),
                         [f"data/v{i}_2x1x1x16u".encode() for i in range(3)])

    def test_usage_errors_say_what_is_wrong(self):
        for arguments, said in [(["conver", "data"], "conver: no such command"),
                                (["convert"], "no directory given"),
                                (["convert", "--remove", "data"],
                                 "--remove: not an option of this step")]:
            result = self.batch(*arguments)
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertIn(f"zel-batch: {said}\n", result.stderr)
            self.assertIn("Usage:", result.stderr)

    def test_the_progress_line_is_cleared_before_a_message(self):
        self.write("data/short_2x2x1x16u", samples(7))
        for i in range(3):
            self.write(f"data/v{i}_2x1x1x16u", samples(4, i))
        leader, follower = pty.openpty()
        try:
            run = subprocess.Popen([os.path.join(BUILD, "zel-batch"), "convert", "data"],
                                   cwd=self.dir, stdout=subprocess.DEVNULL, stderr=follower)
            os.close(follower)
            follower = -1
            shown = b""
            while True:
                try:
                    chunk = os.read(leader, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            run.wait(timeout=60)
        finally:
            os.close(leader)
            if follower >= 0:
                os.close(follower)
        self.assertIn(b"4 of 4 files", shown)
        # Every message starts on a cleared line; only the progress line
        # starts with a bare carriage return.
        self.assertEqual(shown.count(b"zel-batch: "),
                         shown.count(b"\r\x1b[Kzel-batch: ") + shown.count(b"\rzel-batch: "),
                         shown)
        self.assertIn(b"\r\x1b[Kzel-batch: data/short_2x2x1x16u: not whole", shown)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                found.append(int(entry))
    return found


class KillTest(Step):
    FILES = 500
    KILLS = 30

    def test_a_step_killed_at_any_instant_removes_nothing_after(self):
        # 30 kills of convert --remove-files at random instants of a
        # 500-file run, SIGKILL and SIGTERM by turns, each followed by the
        # documented rerun. Once the step is reaped nothing more goes, and
        # every original gone has its "retired" line.
        names = [f"data/d{i % 10}/v{i:03}_4x2x1x16u" for i in range(self.FILES)]
        for i, name in enumerate(names):
            self.write(name, samples(16, i))
        rng = random.Random(43)
        started = time.monotonic()
        self.assertEqual(self.batch("convert", "--remove-files", "data").returncode, 0)
        whole_run = time.monotonic() - started
        late = 0
        for kill in range(self.KILLS):
            for name in os.listdir(self.dir):
                shutil.rmtree(self.path(name)) if name == "data" else os.remove(self.path(name))
            for i, name in enumerate(names):
                self.write(name, samples(16, i))
            step = subprocess.Popen([os.path.join(BUILD, "zel-batch"), "convert",
                                     "--remove-files", "data"], cwd=self.dir,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, 2 * whole_run))
            step.send_signal(signal.SIGKILL if kill % 2 == 0 else signal.SIGTERM)
            step.wait()
            standing = {n for n in names if os.path.exists(self.path(n))}
            time.sleep(0.3)
            after = {n for n in names if os.path.exists(self.path(n))}
            late += len(standing - after)
            self.assert_on_record(names)
            rerun = self.batch("convert", "--remove-files", "data")
            self.assertIn(rerun.returncode, (0, 1), rerun.stderr)
            self.assert_on_record(names)
        print(f"\n{self.KILLS} kills over a run of {whole_run:.2f} s: {late} removals after the "
              "step was reaped", file=sys.stderr)
        self.assertEqual(late, 0)

    def assert_on_record(self, names):
        retired = set()
        if os.path.exists(self.path("retired.tsv")):
            with open(self.path("retired.tsv")) as f:
                for line in f:
                    status, _, path = line.rstrip("\n").partition("\t")
                    if status == "retired":
                        retired.add(path)
        for i, name in enumerate(names):
            if not os.path.exists(self.path(name)):
                self.assertIn(name, retired)
                self.assertEqual(self.read(name + ".zel"),
                                 bytes([4, 0, 2, 0, 1, 16]) + samples(16, i))


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    harness.run_tests()
