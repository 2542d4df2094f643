#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The guarantees of zel-batch's engine that decide what is kept and what is
removed: each case is the smallest tree that shows one of them. Run by
CTest as: batch_engine_test.py BUILD_DIR"""

import fcntl
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

BUILD = None
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def samples(size, seed=1):
    return bytes((seed * 37 + i * 11) & 0xFF for i in range(size))


class Engine(unittest.TestCase):
    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-engine-")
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

    def batch(self, *args, cwd=None, stdout=subprocess.PIPE, **options):
        return subprocess.run([os.path.join(BUILD, "zel-batch"), *args], cwd=cwd or self.dir,
                              stdout=stdout, stderr=subprocess.PIPE, **options)

    def pack_tree(self, names, into=None):
        """Writes and packs names (each 2x1x1x16u unless its name says
        otherwise), with the list and results that retire reads."""
        for i, name in enumerate(names):
            if not os.path.exists(self.path(name)):
                self.write(name, samples(4, i))
        with open(self.path("pack.list"), "w") as f:
            f.write("".join(n + "\n" for n in names))
        into_args = ["--into", into] if into else []
        with open(self.path("pack.tsv"), "w") as results:
            self.batch("pack", *into_args, *names, stdout=results)

    def retire(self, *extra, stdout=subprocess.PIPE, **options):
        return self.batch("retire", "pack", *extra, "pack.list", "pack.tsv", stdout=stdout,
                          text=True, **options)

    def traced_retire(self, strace_options, run=subprocess.run, **options):
        """retire pack under strace, with strace_options. LeakSanitizer
        cannot run under ptrace and would end a sanitized build with status
        1; the untraced runs look for leaks."""
        sanitizer = os.environ.get("ASAN_OPTIONS", "")
        environment = dict(os.environ, ASAN_OPTIONS=sanitizer + ":detect_leaks=0")
        return run(["strace", "-f", *strace_options, os.path.join(BUILD, "zel-batch"), "retire",
                    "pack", "pack.list", "pack.tsv"], cwd=self.dir, env=environment,
                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **options)

    @staticmethod
    def lines(text):
        """The whole lines of a results text, as (status, path)."""
        return [tuple(line.split("\t", 1)) for line in text.split("\n")[:-1]]


class RetireTest(Engine):
    def test_an_original_changed_after_packing_is_kept(self):
        # (name, what the original holds after packing, from what it held)
        cases = [("data/grown_2x1x1x16u", lambda held: samples(4) + b"ZZ"),
                 ("data/shrunk_2x1x1x16u", lambda held: samples(4)[:2]),
                 # Still being written when it was packed: the container
                 # holds all it had, and the same samples start it.
                 ("data/appended_2x1x1x16u", lambda held: held + b"ZZ"),
                 ("data/same_2x1x1x16u", None)]
        self.pack_tree([name for name, _ in cases])
        for name, change in cases:
            if change is not None:
                self.write(name, change(self.read(name)))
        # The originals were written with their own seeds: the kept ones
        # are compared with what they hold now.
        kept = {name: self.read(name) for name, change in cases if change is not None}
        result = self.retire()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(sorted(self.lines(result.stdout)),
                         [("differs", "data/appended_2x1x1x16u"),
                          ("differs", "data/grown_2x1x1x16u"),
                          ("differs", "data/shrunk_2x1x1x16u"),
                          ("retired", "data/same_2x1x1x16u")])
        for name, data in kept.items():
            self.assertEqual(self.read(name), data, name)
        self.assertIn("data/grown_2x1x1x16u: kept (differs)", result.stderr)

    def test_a_path_that_leads_out_of_the_listed_directory_is_outside(self):
        # w/l leads into w2, a sibling whose name starts as w's does; w/in
        # into w itself: pack follows neither (status 1), nor takes a ..
        # even where it stays inside w. root, a link to /, is a first entry, which is
        # followed: the scratch tree through it is inside. w/swap is a
        # directory when packed and a link to where it went when retired:
        # the original is outside then, and stays where it went.
        self.write("w2/v_2x1x1x16u", samples(4, 7))
        self.write("w/sub/v_2x1x1x16u", samples(4, 8))
        os.symlink("../w2", self.path("w/l"))
        os.symlink("sub", self.path("w/in"))
        os.symlink("/", self.path("root"))
        absolute = self.path("w/sub/a_2x1x1x16u")
        through_root = "root" + self.path("w2/r_2x1x1x16u")
        self.pack_tree(["w2/first_2x1x1x16u", "w/l/v_2x1x1x16u", "w/in/v_2x1x1x16u",
                        "w/../w2/v_2x1x1x16u", "w/sub/../sub/d_2x1x1x16u", absolute,
                        through_root, "w/swap/s_2x1x1x16u"])
        os.rename(self.path("w/swap"), self.path("w/swapped"))
        os.symlink("swapped", self.path("w/swap"))
        result = self.retire()
        self.assertEqual(sorted(self.lines(result.stdout)),
                         sorted([("failed", "w/../w2/v_2x1x1x16u"), ("failed", "w/l/v_2x1x1x16u"),
                                 ("failed", "w/sub/../sub/d_2x1x1x16u"),
                                 ("outside", absolute), ("failed", "w/in/v_2x1x1x16u"),
                                 ("outside", "w/swap/s_2x1x1x16u"),
                                 ("retired", "w2/first_2x1x1x16u"), ("retired", through_root)]))
        self.assertTrue(os.path.exists(self.path("w2/v_2x1x1x16u")))
        self.assertTrue(os.path.exists(self.path("w/sub/d_2x1x1x16u")))
        self.assertTrue(os.path.exists(self.path("w/swapped/s_2x1x1x16u")))
        self.assertIn("w/swap/s_2x1x1x16u: kept (outside): a link leads it out", result.stderr)
        self.assertIn(f"{absolute}: kept (outside): an absolute path", result.stderr)
        # verify looks at the form first, whatever pack made of it.
        result = self.batch("verify", "w/sub/../sub/d_2x1x1x16u", text=True)
        self.assertEqual(result.stdout, "outside\tw/sub/../sub/d_2x1x1x16u\n")
        self.assertIn("w/sub/../sub/d_2x1x1x16u: outside: a path with ..", result.stderr)

    def test_a_container_whose_header_is_not_what_the_name_says(self):
        # The samples match: only the name tells what they are.
        # (original, the header its container holds)
        cases = [("data/swapped_2x1x1x16u", [1, 0, 2, 0, 1, 16]),
                 ("data/signed_2x1x1x16u", [2, 0, 1, 0, 1, 0xF0]),
                 ("data/octal_02x1x1x16u", [2, 0, 1, 0, 1, 16])]
        for name, header in cases:
            self.write(name, samples(4))
            self.write(name + ".zel", bytes(header) + samples(4))
        with open(self.path("pack.list"), "w") as f:
            f.write("".join(name + "\n" for name, _ in cases))
        with open(self.path("pack.tsv"), "w") as f:
            f.write("".join(f"0\t{name}\n" for name, _ in cases))
        result = self.retire()
        self.assertEqual((result.returncode, result.stdout),
                         (1, "".join(f"renamed\t{name}\n" for name, _ in cases)))

    def test_a_container_longer_than_its_header_says_keeps_its_original(self):
        self.pack_tree(["data/v_2x1x1x16u"])
        with open(self.path("data/v_2x1x1x16u.zel"), "ab") as f:
            f.write(b"!")
        result = self.retire()
        self.assertEqual((result.returncode, result.stdout), (1, "not-whole\tdata/v_2x1x1x16u\n"))
        self.assertEqual(self.read("data/v_2x1x1x16u"), samples(4, 0))

    def test_what_no_run_converted_is_kept_whatever_its_container(self):
        # Each has a whole container; the runs' results say otherwise.
        # (original, its line in the results or None) -> retire's status
        cases = [("data/a_2x1x1x16u", None, "missing"),
                 ("data/b_2x1x1x16u", "1", "failed"),
                 ("data/c_2x1x1x16u", "0", "retired")]
        self.pack_tree([name for name, _, _ in cases])
        with open(self.path("pack.tsv"), "w") as f:
            f.write("".join(f"{line}\t{name}\n" for name, line, _ in cases if line))
        result = self.retire()
        self.assertEqual((result.returncode, self.lines(result.stdout)),
                         (1, [(status, name) for name, _, status in cases]))
        self.assertTrue(os.path.exists(self.path("data/a_2x1x1x16u")))
        self.assertTrue(os.path.exists(self.path("data/b_2x1x1x16u")))

    def test_an_original_that_is_not_a_regular_file_stays(self):
        # A device node under an empty volume's name holds, as far as its
        # length and reads tell, what the header-only container holds.
        if os.geteuid() != 0:
            self.skipTest("needs root, to make a device node")
        os.makedirs(self.path("data"))
        os.mknod(self.path("data/n_0x1x1x16u"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        self.write("data/n_0x1x1x16u.zel", bytes([0, 0, 1, 0, 1, 16]))
        with open(self.path("pack.list"), "w") as f:
            f.write("data/n_0x1x1x16u\n")
        with open(self.path("pack.tsv"), "w") as f:
            f.write("0\tdata/n_0x1x1x16u\n")
        result = self.retire()
        self.assertEqual((result.returncode, result.stdout), (1, "missing\tdata/n_0x1x1x16u\n"))
        self.assertTrue(os.path.lexists(self.path("data/n_0x1x1x16u")))

    def test_a_container_that_is_the_original_itself(self):
        # A hard link in the container's place (a deduplicating copy, say).
        self.pack_tree(["data/v_2x1x1x16u"])
        os.remove(self.path("data/v_2x1x1x16u.zel"))
        os.link(self.path("data/v_2x1x1x16u"), self.path("data/v_2x1x1x16u.zel"))
        result = self.retire()
        self.assertEqual((result.returncode, result.stdout), (1, "differs\tdata/v_2x1x1x16u\n"))
        self.assertIn("the output is the original itself", result.stderr)
        self.assertEqual(self.read("data/v_2x1x1x16u"), samples(4, 0))

    def test_times_pass_to_the_container_on_retire_only(self):
        # (command, the container's modification time after it)
        for command, kept_time in [("verify", False), ("retire", True)]:
            subprocess.run(["rm", "-rf", self.path("data")], check=True)
            self.pack_tree(["data/v_2x1x1x16u"])
            os.utime(self.path("data/v_2x1x1x16u"), ns=(10**18, 10**18))
            packed = os.stat(self.path("data/v_2x1x1x16u.zel")).st_mtime_ns
            if command == "verify":
                result = self.batch("verify", "data", text=True)
                self.assertEqual(result.stdout, "")
            else:
                result = self.retire()
                self.assertEqual(result.stdout, "retired\tdata/v_2x1x1x16u\n")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(os.stat(self.path("data/v_2x1x1x16u.zel")).st_mtime_ns,
                             10**18 if kept_time else packed, command)

    def test_a_linked_tree_from_records_elsewhere(self):
        # The records live apart, with data a link to the tree: as the page
        # recommends, the files are inside.
        self.write("tree/v_2x1x1x16u", samples(4, 3))
        os.makedirs(self.path("records"))
        os.symlink(self.path("tree"), self.path("records/data"))
        records = self.path("records")
        with open(self.path("records/pack.list"), "w") as f:
            f.write("data/v_2x1x1x16u\n")
        with open(self.path("records/pack.tsv"), "w") as f:
            self.batch("pack", "data/v_2x1x1x16u", cwd=records, stdout=f)
        result = self.batch("retire", "pack", "pack.list", "pack.tsv", cwd=records, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, "retired\tdata/v_2x1x1x16u\n"))
        self.assertFalse(os.path.exists(self.path("tree/v_2x1x1x16u")))

    def test_more_files_than_a_batch_holds(self):
        names = [f"data/s{i % 3}/v{i:03}_2x1x1x16u" for i in range(600)]
        self.pack_tree(names)
        result = self.retire()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(self.lines(result.stdout)), sorted(("retired", n) for n in names))
        for i, name in enumerate(names):
            self.assertFalse(os.path.exists(self.path(name)), name)
            self.assertEqual(self.read(name + ".zel")[6:], samples(4, i), name)

    def test_more_file_systems_than_a_batch_syncs_at_once(self):
        # Loop images, since a container on tmpfs proves nothing.
        if os.geteuid() != 0 or shutil.which("mkfs.ext2") is None:
            self.skipTest("needs root and mkfs.ext2, to mount the file systems")
        names = [f"fs{i:02}/v_2x1x1x16u" for i in range(17)]
        mounted = []
        try:
            for name in names:
                directory = self.path(os.path.dirname(name))
                os.makedirs(directory)
                image = directory + ".img"
                with open(image, "wb") as f:
                    f.truncate(1 << 20)
                subprocess.run(["mkfs.ext2", "-q", "-F", image], check=True)
                subprocess.run(["mount", "-o", "loop", image, directory], check=True)
                mounted.append(directory)
            self.pack_tree(names)
            result = self.retire()
        finally:
            for directory in mounted:
                subprocess.run(["umount", directory], check=True)
        self.assertEqual((result.returncode, sorted(self.lines(result.stdout))),
                         (0, [("retired", name) for name in names]), result.stderr)

    def test_a_0_from_any_run_counts(self):
        names = ["data/a_2x1x1x16u", "data/b_2x1x1x16u", "data/c_2x1x1x16u"]
        self.pack_tree(names)
        # (results of the runs, in order) -> what account says of a
        for results, accounted in [
                ("0\tdata/a_2x1x1x16u\n1\tdata/a_2x1x1x16u\n", ""),
                ("1\tdata/a_2x1x1x16u\n0\tdata/a_2x1x1x16u\n", ""),
                ("1\tdata/a_2x1x1x16u\n2\tdata/a_2x1x1x16u\n", "2\tdata/a_2x1x1x16u\n")]:
            with open(self.path("runs.tsv"), "w") as f:
                f.write(results + "0\tdata/b_2x1x1x16u\n0\tdata/c_2x1x1x16u\n")
            result = self.batch("account", "pack", "pack.list", "runs.tsv", text=True)
            self.assertEqual(result.stdout, accounted, results)

    def test_a_dash_directory(self):
        self.pack_tree(["-dash/v_2x1x1x16u"])
        self.assertEqual(self.read("pack.tsv"), b"0\t-dash/v_2x1x1x16u\n")
        self.assertEqual(self.retire().stdout, "retired\t-dash/v_2x1x1x16u\n")

    def test_a_failed_removal_follows_its_record(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to bind-mount the originals read-only")
        self.pack_tree(["data/v_2x1x1x16u"], into="converted")
        subprocess.run(["mount", "--bind", self.path("data"), self.path("data")], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,bind,ro", self.path("data")], check=True)
            result = self.retire("--into", "converted")
        finally:
            subprocess.run(["umount", self.path("data")], check=True)
        self.assertEqual(result.stdout,
                         "retired\tdata/v_2x1x1x16u\nnot-removed\tdata/v_2x1x1x16u\n")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Read-only file system", result.stderr)


class RecordBeforeRemovalTest(Engine):
    """Nothing is removed whose line did not reach the output first."""

    def test_nothing_goes_whose_container_could_not_be_synced(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed, to make the sync fail")
        self.pack_tree(["data/a_2x1x1x16u", "data/b_2x1x1x16u"])
        result = self.traced_retire(["-o", os.devnull, "-e", "inject=syncfs:error=EIO"])
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(sorted(self.lines(result.stdout)),
                         [("not-synced", "data/a_2x1x1x16u"), ("not-synced", "data/b_2x1x1x16u")])
        self.assertIn("cannot sync the outputs: Input/output error", result.stderr)
        for name in ["data/a_2x1x1x16u", "data/b_2x1x1x16u"]:
            self.assertTrue(os.path.exists(self.path(name)), name)

    def test_what_changes_while_the_batch_waits_for_its_sync_stays(self):
        """Between the comparison and the removal lies the batch's sync,
        seconds on a busy disk: an original written to or replaced then,
        or a container changed then, is no longer what was proven."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed, to hold the batch at its sync")
        names = ["data/a_2x1x1x16u", "data/b_2x1x1x16u", "data/c_2x1x1x16u", "data/d_2x1x1x16u"]
        self.pack_tree(names)
        log = self.path("strace.log")
        run = self.traced_retire(["-o", log, "-e", "trace=syncfs", "-e",
                                  "inject=syncfs:delay_enter=5000000"], run=subprocess.Popen)
        try:
            deadline = time.monotonic() + 60
            while not (os.path.exists(log) and b"syncfs(" in self.read("strace.log")):
                self.assertLess(time.monotonic(), deadline, "the batch never synced")
                time.sleep(0.01)
            # Replaced by another file; its container rewritten; written
            # to where it stands, last, since the open waits for retire to
            # let its lease go; left alone.
            self.write("data/b_2x1x1x16u.new", samples(4, 1))
            os.rename(self.path("data/b_2x1x1x16u.new"), self.path("data/b_2x1x1x16u"))
            with open(self.path("data/c_2x1x1x16u.zel"), "r+b") as f:
                f.seek(6)
                f.write(b"\0\0")
            with open(self.path("data/a_2x1x1x16u"), "ab") as f:
                f.write(b"more")
            stdout, stderr = run.communicate(timeout=60)
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        # The writer opened the original after retire took its lease. A
        # change after the "retired" lines were written is found before
        # the removal: the line written after counts.
        last = {path: status for status, path in self.lines(stdout)}
        self.assertEqual((run.returncode, last),
                         (1, {names[0]: "in-use", names[1]: "differs", names[2]: "differs",
                              names[3]: "retired"}), stderr)
        self.assertIn(f"{names[0]}: kept (in-use): another process opened it for writing after "
                      "it was compared", stderr)
        self.assertIn(f"{names[1]}: kept (differs): it or its output changed after they were "
                      "compared", stderr)
        self.assertEqual(self.read(names[0]), samples(4, 0) + b"more")
        self.assertEqual(self.read(names[1]), samples(4, 1))
        self.assertEqual(self.read(names[2]), samples(4, 2))
        self.assertFalse(os.path.exists(self.path(names[3])))

    def test_a_line_that_cannot_be_written_ends_the_record(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed, to make a line's write fail")
        names = ["data/a_2x1x1x16u", "data/b_2x1x1x16u", "data/c_2x1x1x16u"]
        # (what the second line's write does, the lines recorded, the files
        # removed, the status). A write that took nothing goes on piece by
        # piece; after a failed one nothing more is written, so that the
        # record has no hole, and nothing of the batch is removed.
        for second, recorded, removed, status in [("retval=0", names, names, 0),
                                                  ("error=EIO", names[:1], [], 3)]:
            subprocess.run(["rm", "-rf", self.path("data")], check=True)
            self.pack_tree(names)
            result = self.traced_retire(["-o", os.devnull, "-e", f"inject=writev:{second}:when=2"])
            self.assertEqual((result.returncode, self.lines(result.stdout)),
                             (status, [("retired", name) for name in recorded]), second)
            for name in names:
                self.assertEqual(os.path.exists(self.path(name)), name not in removed, name)
            # Only the original whose line was written is said to be kept
            # for want of its record; the others were never to go.
            self.assertEqual(result.stderr.count("the record of its removal could not be synced"),
                             len(recorded) if removed == [] else 0, result.stderr)

    def test_an_output_that_fills_before_during_and_after_the_removals(self):
        names = [f"data/v{i:03}_2x1x1x16u" for i in range(300)]
        line = len("retired\tdata/v000_2x1x1x16u\n")
        # (bytes the output takes, files that may go, status): a batch of
        # 128 goes once all its lines are written; none of one whose lines
        # could not all be.
        for limit, removable, status in [(0, 0, 3), (200 * line + 5, 128, 3),
                                         (300 * line, 300, 0)]:
            subprocess.run(["rm", "-rf", self.path("data")], check=True)
            self.pack_tree(names)

            def limited():
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
            with open(self.path("retired.tsv"), "w") as f:
                result = self.retire(stdout=f, preexec_fn=limited)
            with open(self.path("retired.tsv")) as f:
                recorded = {path for status, path in self.lines(f.read()) if status == "retired"}
            removed = {n for n in names if not os.path.exists(self.path(n))}
            self.assertEqual(len(removed), removable, limit)
            self.assertLessEqual(removed, recorded, limit)
            self.assertEqual(result.returncode, status, result.stderr)

    def test_dev_full(self):
        self.pack_tree(["data/a_2x1x1x16u"])
        with open("/dev/full", "w") as full:
            result = self.retire(stdout=full)
        self.assertEqual(result.returncode, 3)
        self.assertTrue(os.path.exists(self.path("data/a_2x1x1x16u")))

    def test_a_closed_output(self):
        self.pack_tree(["data/a_2x1x1x16u"])
        reader, writer = os.pipe()
        os.close(reader)
        try:
            result = self.retire(stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(result.returncode, 3)
        self.assertTrue(os.path.exists(self.path("data/a_2x1x1x16u")))


class AccountTest(Engine):
    def test_a_container_longer_than_its_header_says(self):
        self.pack_tree(["data/a_2x1x1x16u", "data/b_2x1x1x16u"])
        with open(self.path("data/b_2x1x1x16u.zel"), "ab") as f:
            f.write(b"!")
        result = self.batch("account", "pack", "pack.list", "pack.tsv", text=True)
        self.assertEqual((result.returncode, result.stdout), (1, "not-whole\tdata/b_2x1x1x16u\n"))

    def test_an_unpacked_file_shorter_than_its_container_holds(self):
        header = bytes([2, 0, 1, 0, 1, 16])
        self.write("data/a.zel", header + b"AAAA")
        self.write("data/b.zel", header + b"BBBB")
        with open(self.path("unpack.list"), "w") as f:
            f.write("data/a.zel\ndata/b.zel\n")
        with open(self.path("unpack.tsv"), "w") as f:
            self.batch("unpack", "back", "data/a.zel", "data/b.zel", stdout=f)
        os.truncate(self.path("back/data/b_2x1x1x16u"), 2)
        result = self.batch("account", "unpack", "unpack.list", "back", "unpack.tsv", text=True)
        self.assertEqual((result.returncode, result.stdout), (1, "not-whole\tdata/b.zel\n"))

    def test_an_empty_file_of_a_type_raw2zel_does_not_know_is_not_whole(self):
        self.write("data/u_2x1x1x8u", b"")
        self.pack_tree(["data/u_2x1x1x8u"])
        self.assertEqual(self.read("data/u_2x1x1x8u.zel"), bytes([2, 0, 1, 0, 1, 0]))
        result = self.batch("account", "pack", "pack.list", "pack.tsv", text=True)
        self.assertEqual((result.returncode, result.stdout), (1, "not-whole\tdata/u_2x1x1x8u\n"))

    def test_a_list_whose_last_line_has_no_line_break(self):
        self.pack_tree(["data/a_2x1x1x16u", "data/b_2x1x1x16u"])
        with open(self.path("pack.list"), "w") as f:
            f.write("data/a_2x1x1x16u\ndata/b_2x1x1x16u")
        result = self.batch("account", "pack", "pack.list", "pack.tsv", text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_a_container_name_as_long_as_a_path_may_be(self):
        # The container's name is the path and ".zel": at 8191 bytes it is
        # looked for (and missing), at 8192 it cannot be named at all.
        for length, accounted in [(8187, "not-whole"), (8188, "1")]:
            name = "d/" + "v" * (length - 2)
            with open(self.path("pack.list"), "w") as f:
                f.write(name + "\n")
            with open(self.path("pack.tsv"), "w") as f:
                f.write(f"0\t{name}\n")
            result = self.batch("account", "pack", "pack.list", "pack.tsv", text=True)
            self.assertEqual((result.returncode, result.stdout), (1, f"{accounted}\t{name}\n"),
                             length)

    def test_a_line_without_a_status_or_cut_short_is_not_read(self):
        # Neither file ran: each stays missing.
        names = ["data/a_2x1x1x16u", "data/a_2x1x1x16u_2x1x1x16u"]
        for name in names:
            self.write(name, samples(4))
        with open(self.path("pack.list"), "w") as f:
            f.write("".join(n + "\n" for n in names))
        # (the results)
        for results in ["\tdata/a_2x1x1x16u\n",
                        # the second file's line, cut short where it names the first
                        "0\tdata/a_2x1x1x16u"]:
            with open(self.path("runs.tsv"), "w") as f:
                f.write(results)
            result = self.batch("account", "pack", "pack.list", "runs.tsv", text=True)
            self.assertEqual(result.stdout, "".join(f"missing\t{n}\n" for n in names), results)

    def test_results_cut_mid_line(self):
        names = ["data/a_2x1x1x16u", "data/b_2x1x1x16u", "data/c_2x1x1x16u"]
        self.pack_tree(names)
        # (what a full disk left of the first run's results) -> account
        # A line cut just before its line break is whole: its status was
        # written after its file was done.
        for cut, accounted in [
                ("0\tdata/a_2x1x1x16u\n0\tdata/b_2x1x1", "missing\tdata/b_2x1x1x16u\n"),
                ("0\tdata/a_2x1x1x16u\n0\tdata/b_2x1x1x16u", ""),
                ("0\tdata/a_2x1x1x16u\n0", "missing\tdata/b_2x1x1x16u\n"),
                ("0", "missing\tdata/a_2x1x1x16u\nmissing\tdata/b_2x1x1x16u\n")]:
            with open(self.path("runs.tsv"), "w") as f:
                f.write(cut)
            # The next run appends its lines, after a line break of its own.
            with open(self.path("runs.tsv"), "a") as f:
                self.batch("pack", "data/c_2x1x1x16u", stdout=f)
            result = self.batch("account", "pack", "pack.list", "runs.tsv", text=True)
            self.assertEqual((result.returncode, result.stdout), (int(accounted != ""), accounted),
                             cut)

    def test_two_containers_of_a_job_that_unpack_to_one_file(self):
        # Two containers of one job that unpack to one file: the later is
        # not converted, and account lists the one whose samples are lost.
        self.write("data/a_2x1x1x16u.zel", bytes([2, 0, 1, 0, 1, 16]) + b"AAAA")
        self.write("data/a.zel", bytes([2, 0, 1, 0, 1, 16]) + b"BBBB")
        result = self.batch("unpack", "back", "data/a_2x1x1x16u.zel", "data/a.zel", text=True)
        self.assertEqual(result.returncode, 1)
        self.assertIn("unpacks to back/data/a_2x1x1x16u, as data/a_2x1x1x16u.zel does",
                      result.stderr)
        self.assertEqual(self.read("back/data/a_2x1x1x16u"), b"AAAA")

    def test_three_jobs_that_unpack_to_one_file(self):
        # Each job writes it in turn: the last one's samples stay, and each
        # of the two others is listed once.
        header = bytes([2, 0, 1, 0, 1, 16])
        names = ["data/a_2x1x1x16u.zel", "data/a.zel", "data/a_2x1x1x16u"]
        for name, data in zip(names, [b"AAAA", b"BBBB", b"CCCC"]):
            self.write(name, header + data)
        with open(self.path("unpack.list"), "w") as f:
            f.write("".join(n + "\n" for n in names))
        with open(self.path("unpack.tsv"), "w") as f:
            for name in names:
                self.batch("unpack", "back", name, stdout=f)
        self.assertEqual(self.read("back/data/a_2x1x1x16u"), b"CCCC")
        result = self.batch("account", "unpack", "unpack.list", "back", "unpack.tsv", text=True)
        self.assertEqual((result.returncode, result.stdout),
                         (1, "collision\tdata/a_2x1x1x16u.zel\ncollision\tdata/a.zel\n"))


class SuggestedNamesTest(Engine):
    def test_the_check_suggests_the_name_the_samples_fit(self):
        # (type the sample is written in, its true shape, the name it gets,
        # the name suggested or None)
        cases = [("32f", (48, 40, 8), "f_96x40x8x16u", "f_48x40x8x32f"),
                 ("16u", (48, 40, 8), "s_40x48x8x16u", "s_48x40x8x16u"),
                 ("16u", (48, 40, 8), "t_48x40x8x16u", None)]
        for kind, (w, h, z), name, _ in cases:
            made = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "make-sample"),
                                   self.dir, kind, str(w), str(h), str(z)], check=True,
                                  capture_output=True, text=True).stdout.strip()
            os.rename(made, self.path(name))
        result = self.batch("check", "--check", "--suggest", "names",
                            *[name for _, _, name, _ in cases], text=True)
        self.assertEqual(result.returncode, 2, result.stderr)
        with open(self.path("names"), "rb") as f:
            pairs = f.read().split(b"\0")[:-1]
        suggested = dict(zip(pairs[::2], pairs[1::2]))
        self.assertEqual(suggested, {name.encode(): better.encode()
                                     for _, _, name, better in cases if better})
        # Packed under the suggestion, the float volume is whole and reads
        # back as floats.
        with open(self.path("pack.list"), "w") as f:
            f.write("f_96x40x8x16u\n")
        packed = self.batch("pack", "--names", "names", "f_96x40x8x16u", text=True)
        self.assertEqual(packed.stdout, "0\tf_96x40x8x16u\n", packed.stderr)
        self.assertEqual(self.read("f_48x40x8x32f.zel")[:6], bytes([48, 0, 40, 0, 8, 32]))


class PackTest(Engine):
    def test_into_refuses_dot_dot_anywhere(self):
        self.write("work/data/v_2x1x1x16u", samples(4))
        self.write("escape_2x1x1x16u", samples(4))
        work = self.path("work")
        for path in ["../escape_2x1x1x16u", "data/../../escape_2x1x1x16u",
                     "data/../data/v_2x1x1x16u", self.path("escape_2x1x1x16u")]:
            result = self.batch("pack", "--into", "converted", path, cwd=work, text=True)
            self.assertEqual(result.stdout, f"1\t{path}\n", path)
            self.assertIn("must be relative and free of ..", result.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), ["escape_2x1x1x16u", "work"])
        self.assertEqual(sorted(os.listdir(work)), ["data"])
        # Entries that only start with dots are names like any other.
        for path in ["..d/v_2x1x1x16u", ".d/v_2x1x1x16u"]:
            self.write(os.path.join("work", path), samples(4))
            result = self.batch("pack", "--into", "converted", path, cwd=work, text=True)
            self.assertEqual(result.stdout, f"0\t{path}\n", path)
            self.assertEqual(self.read(os.path.join("work/converted", path + ".zel"))[6:],
                             samples(4))

    def test_unpack_cuts_only_a_composed_tail(self):
        header = bytes([2, 0, 1, 0, 1, 16])
        # (container, the raw file it unpacks to)
        for container, raw in [("data/mouse_01.zel", "back/data/mouse_01_2x1x1x16u"),
                               ("data/m_2x1x1x16u.zel", "back/data/m_2x1x1x16u"),
                               ("data/n_2x1x1xabc.zel", "back/data/n_2x1x1xabc_2x1x1x16u"),
                               (".zel", "back/_2x1x1x16u")]:
            self.write(container, header + b"ABCD")
            result = self.batch("unpack", "back", container, text=True)
            self.assertEqual((result.returncode, result.stdout), (0, f"0\t{container}\n"))
            self.assertEqual(self.read(raw), b"ABCD", container)

    def test_a_names_file_that_does_not_hold_whole_pairs(self):
        self.write("data/v_2x1x1x16u", samples(4))
        one_entry = "the corrected name must be one entry of 1 to 250 bytes, without '/'"
        v = b"data/v_2x1x1x16u\0"
        # (the names file, the cause on standard error): each is a usage
        # error that names the first bad pair, and nothing is written.
        for names, cause in [
                (v + b"\0", f"pair 1 (data/v_2x1x1x16u): {one_entry}"),
                (v + b"sub/w_2x1x1x16u\0", f"pair 1 (data/v_2x1x1x16u): {one_entry}"),
                (v + b"w" * 251 + b"\0", f"pair 1 (data/v_2x1x1x16u): {one_entry}"),
                (v + b"w_2x1x1x16u", "pair 1 (data/v_2x1x1x16u) is cut short"),
                (b"data/v_2x1x1x16u\nw_2x1x1x16u\n", "pair 1 (data/v_2x1x1x16u) is cut short"),
                (v + b"w_2x1x1x16u\0" + v + b"x_2x1x1x16u\0",
                 "pair 2 (data/v_2x1x1x16u): the path is given twice"),
                (b"\0w_2x1x1x16u\0", "pair 1 (): the path is empty")]:
            self.write("names", names)
            result = self.batch("pack", "--names", "names", "data/v_2x1x1x16u", text=True)
            self.assertEqual((result.returncode, result.stdout), (2, ""), names)
            self.assertIn(cause, result.stderr, names)
            self.assertEqual(os.listdir(self.path("data")), ["v_2x1x1x16u"], names)
        # 250 bytes is the longest name whose container's name fits.
        self.write("names", v + b"w" * 250 + b"\0")
        result = self.batch("pack", "--names", "names", "data/v_2x1x1x16u", text=True)
        self.assertEqual(result.stdout, "2\tdata/v_2x1x1x16u\n", result.stderr)

    def test_every_failure_says_its_cause(self):
        self.write("data/a_bxcxdx16u", b"")
        self.write("data/wide_70000x1x1x16u", b"")
        self.write("data/short.zel", b"abc")
        # (command, the cause on standard error)
        for args, cause in [
                (["pack", "data/a_bxcxdx16u"], "can't parse input filename: W is missing"),
                (["pack", "data/wide_70000x1x1x16u"],
                 "dimensions don't fit the container header"),
                (["pack", "--into", "data/a_bxcxdx16u", "data/wide_70000x1x1x16u"],
                 "cannot make the directories"),
                (["unpack", "back", "data/short.zel"], "shorter than a container's 6-byte header"),
                (["pack", "data/none_1x1x1x16u"], "data/none_1x1x1x16u: not found on")]:
            result = self.batch(*args, text=True)
            self.assertNotEqual(result.returncode, 0, args)
            self.assertIn(cause, result.stderr, args)

    def test_a_killed_job_leaves_no_temporary_and_whole_lines(self):
        # The job waits on a file another process holds a write lease on,
        # as on a slow disk (it opens nothing but regular files, so a FIFO
        # cannot hold it).
        for i in range(3):
            self.write(f"data/v{i}_2x1x1x16u", samples(4, i))
        self.write("data/slow_4096x1x1x16u", b"x" * 8192)
        names = ["data/v0_2x1x1x16u", "data/v1_2x1x1x16u", "data/slow_4096x1x1x16u",
                 "data/v2_2x1x1x16u"]
        asked = threading.Event()
        previous = signal.signal(signal.SIGIO, lambda *_: asked.set())
        self.addCleanup(signal.signal, signal.SIGIO, previous)
        for sig in [signal.SIGTERM, signal.SIGKILL]:
            asked.clear()
            lease = os.open(self.path("data/slow_4096x1x1x16u"), os.O_RDONLY)
            fcntl.fcntl(lease, fcntl.F_SETLEASE, fcntl.F_WRLCK)
            with open(self.path("pack.tsv"), "w") as results:
                job = subprocess.Popen([os.path.join(BUILD, "zel-batch"), "pack", *names],
                                       cwd=self.dir, stdout=results, stderr=subprocess.DEVNULL)
                self.assertTrue(asked.wait(30), "the job never opened the slow file")
                job.send_signal(sig)
                job.wait(timeout=30)
                os.close(lease)
            self.assertEqual(self.read("pack.tsv"),
                             b"0\tdata/v0_2x1x1x16u\n0\tdata/v1_2x1x1x16u\n", sig)
            leftovers = sorted(os.listdir(self.path("data")))
            if sig == signal.SIGTERM:
                self.assertEqual(leftovers, sorted(["slow_4096x1x1x16u", "v0_2x1x1x16u",
                                                    "v0_2x1x1x16u.zel", "v1_2x1x1x16u",
                                                    "v1_2x1x1x16u.zel", "v2_2x1x1x16u"]))
            for name in leftovers:
                self.assertFalse(name.startswith("slow_4096x1x1x16u.zel"), name)

    def test_into_follows_no_link_in_the_tree_it_makes(self):
        self.write("data/v_2x1x1x16u", samples(4))
        os.makedirs(self.path("elsewhere"))
        os.makedirs(self.path("converted"))
        os.symlink("../elsewhere", self.path("converted/data"))
        result = self.batch("pack", "--into", "converted", "data/v_2x1x1x16u", text=True)
        self.assertEqual(result.stdout, "1\tdata/v_2x1x1x16u\n")
        self.assertIn("cannot make the directories of", result.stderr)
        self.assertEqual(os.listdir(self.path("elsewhere")), [])
        self.assertEqual(self.read("data/v_2x1x1x16u"), samples(4))

    def test_into_directories_are_no_more_open_than_the_tree(self):
        # (the tree directory's mode, that of its counterpart made
        # beforehand or None, the counterpart's mode after, under umask 022)
        cases = [(0o777, None, 0o755), (0o700, 0o755, 0o700), (0o750, 0o777, 0o750)]
        for mode, before, after in cases:
            with self.subTest(mode=oct(mode), before=before and oct(before)):
                for directory in ["data", "converted"]:
                    shutil.rmtree(self.path(directory), ignore_errors=True)
                self.write("data/d/v_2x1x1x16u", samples(4))
                os.chmod(self.path("data/d"), mode)
                if before is not None:
                    os.makedirs(self.path("converted/data/d"))
                    os.chmod(self.path("converted/data/d"), before)
                result = self.batch("pack", "--into", "converted", "data/d/v_2x1x1x16u",
                                    text=True, umask=0o022)
                self.assertEqual(result.stdout, "0\tdata/d/v_2x1x1x16u\n", result.stderr)
                made = os.stat(self.path("converted/data/d")).st_mode
                self.assertEqual(oct(stat.S_IMODE(made)), oct(after))

    def test_a_container_swapped_for_a_link_during_its_rewrite_is_kept(self):
        # A rerun rewrites the runner's own container; while its data is
        # synced (held by strace), the name is swapped for a link. The link
        # stays as it is, its target untouched, and the file fails.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed, to hold the sync")
        self.write("data/v_2x1x1x16u", samples(4))
        self.write("data/v_2x1x1x16u.zel", b"old container")
        self.write("data/target", b"target")
        options = os.environ.get("ASAN_OPTIONS", "")
        environment = dict(os.environ,
                           ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")
        job = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-e",
                                "inject=fdatasync:delay_enter=1000000",
                                os.path.join(BUILD, "zel-batch"), "pack", "data/v_2x1x1x16u"],
                               cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=environment)
        time.sleep(0.5)
        os.unlink(self.path("data/v_2x1x1x16u.zel"))
        os.symlink("target", self.path("data/v_2x1x1x16u.zel"))
        stdout, _ = job.communicate(timeout=30)
        self.assertEqual(stdout, "1\tdata/v_2x1x1x16u\n")
        self.assertEqual(os.readlink(self.path("data/v_2x1x1x16u.zel")), "target")
        self.assertEqual(self.read("data/target"), b"target")

    def test_into_leaves_another_users_directory_as_it_is(self):
        # Only the runner's own directories are narrowed: as root, another
        # user's one in the output tree keeps its mode and owner.
        if os.geteuid() != 0:
            self.skipTest("needs root, to give a directory to another user")
        self.write("data/d/v_2x1x1x16u", samples(4))
        os.chmod(self.path("data/d"), 0o700)
        os.makedirs(self.path("converted/data/d"))
        os.chmod(self.path("converted/data/d"), 0o777)
        os.chown(self.path("converted/data/d"), 4242, 4242)
        result = self.batch("pack", "--into", "converted", "data/d/v_2x1x1x16u", text=True,
                            umask=0o022)
        self.assertEqual(result.stdout, "0\tdata/d/v_2x1x1x16u\n", result.stderr)
        theirs = os.stat(self.path("converted/data/d"))
        self.assertEqual((oct(stat.S_IMODE(theirs.st_mode)), theirs.st_uid), (oct(0o777), 4242))

    def test_a_taken_container_name_is_kept_and_named(self):
        # (what stands at the container's name, how the run names it)
        cases = [("symbolic link", "a symbolic link"),
                 ("hard link", "a file with other hard links"),
                 ("directory", "a directory"), ("FIFO", "not a regular file")]
        for kind, why in cases:
            with self.subTest(kind):
                shutil.rmtree(self.path("data"), ignore_errors=True)
                self.write("data/v_2x1x1x16u", samples(4))
                self.write("data/other", b"other")
                taken = self.path("data/v_2x1x1x16u.zel")
                if kind == "symbolic link":
                    os.symlink("other", taken)
                elif kind == "hard link":
                    os.link(self.path("data/other"), taken)
                elif kind == "directory":
                    os.mkdir(taken)
                else:
                    os.mkfifo(taken)
                result = self.batch("pack", "data/v_2x1x1x16u", text=True, timeout=20)
                self.assertEqual(result.stdout, "1\tdata/v_2x1x1x16u\n", result.stderr)
                self.assertIn("data/v_2x1x1x16u: not converted (conflict): "
                              f"data/v_2x1x1x16u.zel is {why}; kept as it is", result.stderr)
                self.assertEqual(self.read("data/other"), b"other")
                self.assertEqual(self.read("data/v_2x1x1x16u"), samples(4))

    def test_a_container_that_would_unpack_onto_itself(self):
        # Without .zel, its composed tail is cut and composed again: the raw
        # file's name is its own.
        container = "data/m_2x1x1x16u"
        self.write(container, bytes([2, 0, 1, 0, 1, 16]) + b"ABCD")
        result = self.batch("unpack", ".", container, text=True)
        self.assertEqual(result.stdout, f"1\t{container}\n")
        self.assertIn(f"{container}: raw2zel failed on", result.stderr)
        self.assertIn("the output is the input", result.stderr)
        self.assertEqual(self.read(container), bytes([2, 0, 1, 0, 1, 16]) + b"ABCD")

    def test_a_container_is_no_more_open_than_its_original(self):
        # (the original's mode, the container's under umask 022)
        for mode, expected in [(0o600, 0o600), (0o640, 0o640), (0o666, 0o644)]:
            with self.subTest(oct(mode)):
                shutil.rmtree(self.path("data"), ignore_errors=True)
                self.write("data/v_2x1x1x16u", samples(4))
                os.chmod(self.path("data/v_2x1x1x16u"), mode)
                result = self.batch("pack", "data/v_2x1x1x16u", text=True, umask=0o022)
                self.assertEqual(result.stdout, "0\tdata/v_2x1x1x16u\n", result.stderr)
                made = os.stat(self.path("data/v_2x1x1x16u.zel")).st_mode
                self.assertEqual(oct(stat.S_IMODE(made)), oct(expected))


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


class KilledStepTest(Engine):
    def held_convert(self, microseconds):
        """convert --remove-files data under strace, each removal held."""
        options = os.environ.get("ASAN_OPTIONS", "")
        environment = dict(os.environ,
                           ASAN_OPTIONS=(options + ":" if options else "") + "detect_leaks=0")
        tracer = subprocess.Popen(["strace", "-f", "-o", "/dev/null", "-e",
                                   f"inject=unlink,unlinkat:delay_enter={microseconds}",
                                   os.path.join(BUILD, "zel-batch"), "convert", "--remove-files",
                                   "data"], cwd=self.dir, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, env=environment)
        self.addCleanup(tracer.wait)
        self.addCleanup(tracer.kill)
        return tracer

    def test_nothing_is_removed_once_the_step_is_killed(self):
        # retire runs in a child of the step; each removal is held 100 ms
        # by strace. Once the step is killed and reaped, no original goes.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed, to hold the removals")
        names = [f"data/v{i:02}_2x1x1x16u" for i in range(30)]
        for i, name in enumerate(names):
            self.write(name, samples(4, i))
        tracer = self.held_convert(100000)

        def standing():
            return sum(os.path.exists(self.path(name)) for name in names)

        deadline = time.monotonic() + 60
        while standing() == len(names) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertLess(standing(), len(names), "retire never removed an original")
        [step] = children_of(tracer.pid)
        os.kill(step, signal.SIGKILL)
        while os.path.exists(f"/proc/{step}"):
            time.sleep(0.01)
        left = standing()
        time.sleep(1.5)
        self.assertEqual(standing(), left)
        self.assertGreater(left, 0)


    def test_a_second_step_in_the_working_directory_touches_nothing(self):
        # The first step is held in its retire by strace; a second one,
        # of any kind, names it and exits 3 with every record as it was.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed, to hold the first step")
        names = [f"data/v{i:02}_2x1x1x16u" for i in range(10)]
        for i, name in enumerate(names):
            self.write(name, samples(4, i))
        tracer = self.held_convert(300000)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path("retired.tsv")) and time.monotonic() < deadline:
            time.sleep(0.01)
        [first] = children_of(tracer.pid)
        records = {name: self.read(name) for name in os.listdir(self.dir)
                   if os.path.isfile(self.path(name))}
        for step in [["convert", "data"], ["verify", "data"], ["check", "data"]]:
            with self.subTest(step[0]):
                result = self.batch(*step, text=True)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertIn(f"another step works in this directory (process {first} holds "
                              "zel-batch.lock)", result.stderr)
                self.assertTrue(tracer.poll() is None, "the first step ended too soon")
                for name, data in records.items():
                    # The first step's retire appends to its own records.
                    if name not in ("retired.tsv", "pack.containers"):
                        self.assertEqual(self.read(name), data, name)
        tracer.wait(timeout=60)
        # Once it ended, the directory is free again.
        self.assertEqual(self.batch("verify", "data").returncode, 0)


class StepRecordTest(Engine):
    def test_retired_lines_of_every_run_are_kept(self):
        # A rerun's lines follow the first run's, which are the only record
        # of those removals; its summary counts its own originals.
        first = [f"data/a{i}_2x1x1x16u" for i in range(3)]
        later = [f"data/b{i}_2x1x1x16u" for i in range(2)]
        for i, name in enumerate(first):
            self.write(name, samples(4, i))
        self.assertEqual(self.batch("convert", "--remove-files", "data").returncode, 0)
        for i, name in enumerate(later):
            self.write(name, samples(4, 10 + i))
        result = self.batch("convert", "--remove-files", "data", text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("retired.tsv")) as f:
            self.assertEqual(f.read(), "".join(f"retired\t{n}\n" for n in first + later))
        self.assertIn("originals: 2 reckoned (retired 2)", result.stderr)


    def test_no_original_goes_for_a_container_in_memory_only(self):
        # --into a tmpfs: a sync makes nothing last there, so every original
        # stays, named.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("a tmpfs in a private mount namespace needs root and unshare")
        names = [f"data/v{i}_2x1x1x16u" for i in range(3)]
        for i, name in enumerate(names):
            self.write(name, samples(4, i))
        os.mkdir(self.path("out"))
        # The mount lives and dies with the namespace: nothing to undo.
        command = ('mount -t tmpfs tmpfs out && exec "$1" convert --into out --remove-files '
                   'data')
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 command, "sh", os.path.join(BUILD, "zel-batch")],
                                cwd=self.dir, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        for name in names:
            self.assertTrue(os.path.exists(self.path(name)), name)
            self.assertIn(f"{name}: kept (not-synced): its output is on tmpfs or ramfs",
                          result.stderr)
        with open(self.path("retired.tsv")) as f:
            self.assertEqual(f.read(), "".join(f"not-synced\t{n}\n" for n in names))


    def test_no_original_goes_for_a_container_the_disk_lost(self):
        # The containers' file system is a loop image whose backing store
        # (a 3 MiB tmpfs) runs out once they are written back: the first
        # retire cannot sync them, and the rerun's sync says nothing more,
        # while the page cache still holds every byte. Read back from the
        # disk, none holds its samples: every original stays, on both runs.
        tools = ("unshare", "mkfs.ext2", "losetup")
        if os.geteuid() != 0 or any(shutil.which(tool) is None for tool in tools):
            self.skipTest("a loop image in a private mount namespace needs root, unshare, "
                          "mkfs.ext2 and losetup")
        names = [f"data/v{i:02}_512x512x1x16u" for i in range(12)]
        for i, name in enumerate(names):
            self.write(name, os.urandom(512 * 1024))
        os.mkdir(self.path("backing"))
        os.mkdir(self.path("out"))
        # The mounts live and die with the namespace; the loop device is
        # freed with its last mount.
        script = """set -e
            mount -t tmpfs -o size=3m tmpfs backing
            truncate -s 64m backing/disk.img
            mkfs.ext2 -q backing/disk.img
            mount -o loop,errors=continue backing/disk.img out
            "$1" convert --into out data
            for run in 1 2; do "$1" convert --into out --remove-files data || true; done
            umount out"""
        result = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                 script, "sh", os.path.join(BUILD, "zel-batch")],
                                cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in names:
            self.assertTrue(os.path.exists(self.path(name)), name)
        with open(self.path("retired.tsv")) as f:
            statuses = sorted({line.split("\t")[0] for line in f})
        self.assertNotIn("retired", statuses)
        self.assertIn("its output, read back from the disk, does not hold its samples",
                      result.stderr)


class ExitStatusTest(Engine):
    def test_verify_exits_with_the_worst_of_its_workers(self):
        # A worker per core takes every other file: the one that differs is
        # one worker's, and decides the step's status.
        names = [f"data/v{i}_2x1x1x16u" for i in range(4)]
        for i, name in enumerate(names):
            self.write(name, samples(4, i))
        self.assertEqual(self.batch("convert", "data").returncode, 0)
        result = self.batch("verify", "data", text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
        self.write(names[3], samples(4, 9))
        result = self.batch("verify", "data", text=True)
        self.assertEqual((result.returncode, result.stdout), (1, f"differs\t{names[3]}\n"))

    def test_a_job_that_cannot_write_its_lines(self):
        self.write("data/v_2x1x1x16u", samples(4))
        self.write("data/c.zel", bytes([2, 0, 1, 0, 1, 16]) + samples(4))
        for args in [["pack", "data/v_2x1x1x16u"], ["unpack", "back", "data/c.zel"]]:
            with open("/dev/full", "w") as full:
                result = self.batch(*args, stdout=full)
            self.assertEqual(result.returncode, 3, args)

    def test_a_listed_fifo_is_not_opened(self):
        # The walk lists regular files only; a FIFO that takes a listed
        # name is never opened, so that nobody can hold a job on it.
        self.write("c.zel", bytes([2, 0, 1, 0, 1, 16]) + samples(4))
        os.makedirs(self.path("data"))
        os.mkfifo(self.path("data/f.zel"))
        os.mkfifo(self.path("data/f_2x1x1x16u"))
        for args in [["unpack", "back", "data/f.zel"], ["pack", "data/f_2x1x1x16u"]]:
            result = self.batch(*args, text=True, timeout=20)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertIn(f"{args[-1]}: not converted (changed): not a regular file",
                          result.stderr)
            self.assertEqual(result.stdout, f"1\t{args[-1]}\n")
        self.assertFalse(os.path.exists(self.path("back/data/f_2x1x1x16u")))
        self.assertFalse(os.path.exists(self.path("data/f_2x1x1x16u.zel")))

    def test_list_of_a_directory_that_cannot_be_read(self):
        self.write("data/v_2x1x1x16u", samples(4))
        result = self.batch("list", "data", "none", text=True)
        self.assertEqual((result.returncode, result.stdout), (1, "data/v_2x1x1x16u\n"))
        self.assertIn("none: No such file or directory", result.stderr)

    def test_a_record_with_other_hard_links_is_refused(self):
        self.write("data/v_2x1x1x16u", samples(4))
        for record in ["pack.list", "pack.tsv"]:
            with self.subTest(record):
                for name in os.listdir(self.dir):
                    if name != "data":
                        os.remove(self.path(name))
                self.write("other", b"mine\n")
                os.link(self.path("other"), self.path(record))
                result = self.batch("convert", "data", text=True)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertIn(f"{record}: refused: a file with other hard links", result.stderr)
                self.assertEqual(self.read("other"), b"mine\n")
                self.assertEqual(self.read("data/v_2x1x1x16u"), samples(4))


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    harness.run_tests()
