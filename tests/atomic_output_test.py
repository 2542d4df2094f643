#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""All-or-nothing outputs: a regular-file output holds the old file or the
complete new one, never a part. Usage: atomic_output_test.py RAW2ZEL [TestClass ...]

Groups that need root (switching users, mount namespaces, overlay mounts)
skip with the reason elsewhere; the script exits 77 when everything it ran
was skipped."""

import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

import harness

import end_to_end_test as e2e
from end_to_end_test import Raw2zelTest, pattern

HEADER_1x1x1 = bytes([1, 0, 1, 0, 1, 16])
INFO_1x1x1 = b'"vol" W=1 H=1 Z=1 B=16u=16\n'
MIB = 1024 * 1024
NOBODY = 65534


def root_problem():
    return None if os.geteuid() == 0 else "needs root"


# Runs a command in a mount namespace where /proc cannot reach its open
# descriptors (its /proc/PID/fd is an empty tmpfs; the shell's PID is the
# command's after exec). The rest of /proc stays, for sanitizers.
HIDE_PROC_FDS = ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc/$$/fd && exec "$@"',
                 "sh"]


def without_proc_problem():
    """Why the binary cannot run with /proc hidden whole, or None: a
    sanitizer's runtime reads its options from /proc/self/environ and fails
    at exit without /proc."""
    with open(e2e.BINARY, "rb") as binary:
        if b"AddressSanitizer" in binary.read():
            return "a sanitized build cannot run without /proc"
    return None


def unprivileged_prefix():
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]


def unprivileged_problem():
    """Why runs as an unprivileged user cannot be made here, or None."""
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is needed to drop root"
    probe = subprocess.run([*unprivileged_prefix(), "sh", "-c", 'test -x "$0"', e2e.BINARY])
    if probe.returncode != 0:
        return f"user {NOBODY} cannot reach {e2e.BINARY} (a directory above it is closed)"
    return None


class Conversions:
    """The two modes over the same samples, for tests that hold in both."""

    def __init__(self, test, data):
        test.write("vol_1x1x1x16u", data)
        test.write("in.zel", HEADER_1x1x1 + data)
        self.cases = [(["c", "vol_1x1x1x16u", "{}"], "{}", HEADER_1x1x1 + data, INFO_1x1x1),
                      (["d", "in.zel", "{}"], "{}_1x1x1x16u", data,
                       b'"{}" W=1 H=1 Z=1 B=16u=16\n')]

    def each(self, output):
        """Yields (args, the file written, its expected bytes, the info line)
        for writing the output named `output` (the base name in unpack mode)."""
        for args, written, expected, info in self.cases:
            yield ([a.format(output) for a in args], written.format(output), expected,
                   info.replace(b"{}", output.encode()))


class AtomicReplacementTest(Raw2zelTest):
    def mkdir(self, name):
        # Open to everyone, so that the unprivileged variant can write there too.
        os.mkdir(self.path(name))
        os.chmod(self.path(name), 0o777)

    def test_replaced_file_keeps_its_permission_bits(self):
        conversions = Conversions(self, pattern(1000))
        # 02644: set-group-ID without group execute stays, as a write keeps it.
        for mode in [0o640, 0o604, 0o1755, 0o600, 0o2644]:
            for args, written, expected, info in conversions.each("out"):
                self.write(written, b"old")
                os.chmod(self.path(written), mode)
                self.assertRun(args, 0, info)
                self.assertEqual(self.read(written), expected)
                self.assertEqual(stat.S_IMODE(os.stat(self.path(written)).st_mode), mode, args)
                os.unlink(self.path(written))

    def test_replaced_file_keeps_its_owner_and_group_as_root(self):
        if os.geteuid() != 0 or self.prefix:
            self.skipTest("only root may give a file to another owner")
        conversions = Conversions(self, pattern(1000))
        for args, written, expected, info in conversions.each("out"):
            self.write(written, b"old")
            os.chown(self.path(written), 1234, 5678)
            self.assertRun(args, 0, info)
            status = os.stat(self.path(written))
            self.assertEqual((status.st_uid, status.st_gid), (1234, 5678))

    def test_new_file_is_never_more_readable_than_its_input(self):
        # The input's permission bits less the umask, as cp gives them: a
        # private volume stays private in both modes.
        conversions = Conversions(self, pattern(10))
        for input_mode, mask, expected_mode in [(0o600, 0o022, 0o600), (0o640, 0o022, 0o640),
                                                (0o644, 0o022, 0o644), (0o666, 0o022, 0o644),
                                                (0o666, 0o000, 0o666), (0o644, 0o077, 0o600),
                                                (0o444, 0o022, 0o444), (0o755, 0o022, 0o755),
                                                (0o4755, 0o022, 0o755)]:
            for name in ("vol_1x1x1x16u", "in.zel"):
                os.chmod(self.path(name), input_mode)
            for args, written, expected, info in conversions.each("new"):
                self.assertRun(args, 0, info, preexec_fn=lambda: os.umask(mask))
                self.assertEqual(stat.S_IMODE(os.stat(self.path(written)).st_mode),
                                 expected_mode, (args, oct(input_mode), oct(mask)))
                os.unlink(self.path(written))

    @e2e.posix_only("FIFOs")
    def test_new_file_from_a_fifo_gets_0666_less_the_umask(self):
        # Readable by the unprivileged variant's user; its bits do not count.
        os.mkfifo(self.path("fifo_1x1x1x16u"))
        os.chmod(self.path("fifo_1x1x1x16u"), 0o604)
        for mask in [0o022, 0o077]:
            writer = subprocess.Popen(["sh", "-c", 'printf ab > "$0"', self.path("fifo_1x1x1x16u")])
            try:
                self.assertRun(["c", "fifo_1x1x1x16u", "new.zel"], 0,
                               b'"fifo" W=1 H=1 Z=1 B=16u=16\n', preexec_fn=lambda: os.umask(mask))
            finally:
                writer.kill()
                writer.wait()
            self.assertEqual(stat.S_IMODE(os.stat(self.path("new.zel")).st_mode), 0o666 & ~mask)
            os.unlink(self.path("new.zel"))

    def test_symbolic_link_stays_a_link_and_its_target_is_replaced(self):
        conversions = Conversions(self, pattern(70000))
        self.mkdir("sub")
        for args, written, expected, info in conversions.each("link"):
            # A chain of two links, the second relative to its own directory.
            self.write("sub/target", b"old")
            os.symlink("target", self.path("sub/middle"))
            os.symlink("sub/middle", self.path(written))
            self.assertRun(args, 0, info)
            self.assertEqual(os.readlink(self.path(written)), "sub/middle")
            self.assertEqual(self.read("sub/target"), expected)
            self.assertEqual(self.files("sub"), ["middle", "target"])
            # A dangling link gets its target created.
            os.unlink(self.path("sub/target"))
            self.assertRun(args, 0, info)
            self.assertEqual(self.read("sub/target"), expected)
            for name in ["sub/target", "sub/middle", written]:
                os.unlink(self.path(name))

    def test_other_hard_links_keep_the_old_bytes(self):
        conversions = Conversions(self, pattern(1000))
        for args, written, expected, info in conversions.each("out"):
            self.write(written, b"old")
            os.link(self.path(written), self.path("other"))
            self.assertRun(args, 0, info)
            self.assertEqual(self.read(written), expected)
            self.assertEqual(self.read("other"), b"old")
            os.unlink(self.path("other"))
            os.unlink(self.path(written))

    def test_outputs_that_are_not_regular_files_are_written_directly(self):
        conversions = Conversions(self, pattern(3 * 65536 + 5))
        for args, written, expected, info in conversions.each("dev"):
            os.symlink("/dev/null", self.path(written))
            self.assertRun(args, 0, info)
            os.unlink(self.path(written))
            # A device node of its own, as root may make one.
            if os.geteuid() == 0 and not self.prefix:
                os.mknod(self.path(written), stat.S_IFCHR | 0o666, os.makedev(1, 3))
                self.assertRun(args, 0, info)
                self.assertTrue(stat.S_ISCHR(os.lstat(self.path(written)).st_mode))
                os.unlink(self.path(written))
            # A FIFO is written where it stands.
            os.mkfifo(self.path(written))
            os.chmod(self.path(written), 0o666)
            with open(self.path("fifo.out"), "wb") as sink:
                reader = subprocess.Popen(["cat", self.path(written)], stdout=sink)
                self.assertRun(args, 0, info)
                self.assertEqual(reader.wait(timeout=30), 0)
            self.assertEqual(self.read("fifo.out"), expected)
            os.unlink(self.path(written))
            os.unlink(self.path("fifo.out"))
        self.assertEqual(self.files(), ["in.zel", "vol_1x1x1x16u"])

    def test_concurrent_runs_leave_one_complete_container(self):
        first, second = pattern(MIB), bytes(reversed(pattern(MIB)))
        self.write("a_1x1x1x16u", first)
        self.write("b_1x1x1x16u", second)
        wholes = {HEADER_1x1x1 + first, HEADER_1x1x1 + second}
        for _ in range(10):
            runs = [subprocess.Popen([*self.prefix, e2e.BINARY, "c", name, "out.zel"],
                                     cwd=self.dir, stdout=subprocess.DEVNULL)
                    for name in ["a_1x1x1x16u", "b_1x1x1x16u"]]
            self.assertEqual([run.wait(timeout=60) for run in runs], [0, 0])
            self.assertIn(self.read("out.zel"), wholes)
            self.assertEqual(self.files(), ["a_1x1x1x16u", "b_1x1x1x16u", "out.zel"])

    def test_directory_that_refuses_new_files_is_written_in_place(self):
        prefix = self.prefix
        if os.geteuid() == 0:
            problem = unprivileged_problem()
            if problem:
                self.skipTest(problem)
            prefix = unprivileged_prefix()
        conversions = Conversions(self, pattern(70000))
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("fixed"))
        for args, written, expected, info in conversions.each("fixed/out"):
            # Longer than the new file: its tail must not survive.
            self.write(written, b"old" * 40000)
            if os.geteuid() == 0:
                os.chown(self.path(written), NOBODY, NOBODY)
            os.chmod(self.path("fixed"), 0o555)
            result = subprocess.run([*prefix, e2e.BINARY, *args], cwd=self.dir,
                                    stdout=subprocess.PIPE)
            self.assertEqual((result.returncode, result.stdout), (0, info))
            self.assertEqual(self.read(written), expected)
            # Without an existing file there is nothing to write in place.
            new = [a.replace("fixed/out", "fixed/new") for a in args]
            result = subprocess.run([*prefix, e2e.BINARY, *new], cwd=self.dir,
                                    stdout=subprocess.DEVNULL)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(self.files("fixed"), [os.path.basename(written)])
            os.chmod(self.path("fixed"), 0o755)
            os.unlink(self.path(written))

    def test_another_users_file_in_a_sticky_directory_is_written_in_place(self):
        """As in /tmp: the directory takes new files, but only the file's
        owner may rename over it."""
        if os.geteuid() != 0:
            self.skipTest("giving the file and the directory to another user needs root")
        problem = unprivileged_problem()
        if problem:
            self.skipTest(problem)
        conversions = Conversions(self, pattern(70000))
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("shared"))
        os.chmod(self.path("shared"), 0o1777)
        for args, written, expected, info in conversions.each("shared/out"):
            self.write(written, b"old" * 40000)
            os.chmod(self.path(written), 0o666)
            result = subprocess.run([*unprivileged_prefix(), e2e.BINARY, *args], cwd=self.dir,
                                    stdout=subprocess.PIPE)
            self.assertEqual((result.returncode, result.stdout), (0, info))
            self.assertEqual(self.read(written), expected)
            self.assertEqual(self.files("shared"), [os.path.basename(written)])
            os.unlink(self.path(written))


class UnprivilegedAtomicReplacementTest(AtomicReplacementTest):
    """The same, as a user who owns the files but not the directory."""

    def write(self, name, data):
        super().write(name, data)
        os.chown(self.path(name), NOBODY, NOBODY)
        return name

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("already unprivileged: the plain group runs as this user")
        problem = unprivileged_problem()
        if problem:
            self.skipTest(problem)
        super().setUp()
        self.prefix = unprivileged_prefix()
        os.chmod(self.dir, 0o777)


def feed_and_hold(path, data, release):
    """Writes data into a FIFO and keeps it open until released, so that the
    reader blocks part way through the volume."""
    try:
        with open(path, "wb") as fifo:
            fifo.write(data)
            release.wait(60)
    except BrokenPipeError:
        pass


def start_feeding(test, name, data):
    """Makes the FIFO `name` and feeds data into it from a thread that holds
    it open until released; returns the release event and the thread."""
    os.mkfifo(test.path(name))
    release = threading.Event()
    feeder = threading.Thread(target=feed_and_hold, args=(test.path(name), data, release))
    feeder.start()
    return release, feeder


class InterruptionTest(Raw2zelTest):
    """Runs stopped part way: the final name keeps what it held."""

    SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL]
    # Every catchable signal whose default action ends the process.
    FATAL_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
                     signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
                     signal.SIGXCPU, signal.SIGPOLL, signal.SIGKILL]

    def output_size(self, process, exclude):
        """The size of the file the process is writing, found among its open
        descriptors (an unnamed temporary file has no name to look for)."""
        fds = f"/proc/{process.pid}/fd"
        try:
            for fd in os.listdir(fds):
                target = os.readlink(os.path.join(fds, fd))
                if target.startswith(self.dir + "/") and target not in exclude:
                    return os.stat(os.path.join(fds, fd)).st_size
        except (FileNotFoundError, ProcessLookupError):
            pass
        return 0

    def wait_for_output(self, process, exclude, size):
        deadline = time.monotonic() + 30
        while self.output_size(process, exclude) < size:
            if process.poll() is not None or time.monotonic() > deadline:
                return False
            time.sleep(0.001)
        return True

    def interrupt_fed_run(self, command, mode, signal_number, written, named_temporary=False):
        data = pattern(4 * MIB)
        name = "vol_1x1x1x16u" if mode == "c" else "in.zel"
        os.mkfifo(self.path(name))
        release = threading.Event()
        stream = data if mode == "c" else HEADER_1x1x1 + data
        feeder = threading.Thread(target=feed_and_hold, args=(self.path(name), stream, release))
        feeder.start()
        process = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.DEVNULL)
        try:
            self.assertTrue(self.wait_for_output(process, [self.path(name)], MIB),
                            "the run did not get under way")
            if named_temporary:
                temporaries = [f for f in self.files() if ".raw2zel-" in f]
                self.assertEqual(len(temporaries), 1, self.files())
            process.send_signal(signal_number)
            self.assertEqual(process.wait(timeout=30), -signal_number)
        finally:
            process.kill()
            release.set()
            feeder.join()
        os.unlink(self.path(name))

    def check_interrupted_fed_runs(self, prefix=(), named_temporary=False, signals=SIGNALS):
        for mode, output, written in [("c", "out.zel", "out.zel"), ("d", "vol", "vol_1x1x1x16u")]:
            for signal_number in signals:
                for old in [None, b"old"]:
                    if old:
                        self.write(written, old)
                    name = "vol_1x1x1x16u" if mode == "c" else "in.zel"
                    command = [*prefix, e2e.BINARY, mode, name, output]
                    self.interrupt_fed_run(command, mode, signal_number, written,
                                           named_temporary)
                    case = (mode, signal_number, old)
                    files = self.files()
                    if named_temporary and signal_number == signal.SIGKILL:
                        # Nothing can remove a named file after SIGKILL.
                        files = [f for f in files if ".raw2zel-" not in f]
                    self.assertEqual(files, [written] if old else [], case)
                    if old:
                        self.assertEqual(self.read(written), old, case)
                        os.unlink(self.path(written))
                    for leftover in self.files():
                        os.unlink(self.path(leftover))

    def test_interrupted_runs_leave_the_final_name_as_it_was(self):
        self.check_interrupted_fed_runs()

    def test_signals_the_caller_ignores_stay_ignored(self):
        """As under nohup, or for a background job's SIGINT."""
        data = pattern(4 * MIB)
        release, feeder = start_feeding(self, "vol_1x1x1x16u", data)
        ignored = [signal.SIGINT, signal.SIGHUP]
        process = subprocess.Popen(
            [e2e.BINARY, "c", "vol_1x1x1x16u", "out.zel"], cwd=self.dir,
            stdout=subprocess.DEVNULL,
            preexec_fn=lambda: [signal.signal(s, signal.SIG_IGN) for s in ignored])
        try:
            self.assertTrue(self.wait_for_output(process, [self.path("vol_1x1x1x16u")], MIB))
            for signal_number in ignored:
                process.send_signal(signal_number)
            time.sleep(0.2)
            self.assertIsNone(process.poll())
        finally:
            release.set()
            feeder.join()
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertEqual(self.read("out.zel"), HEADER_1x1x1 + data)

    def test_interrupted_runs_remove_a_named_temporary_file(self):
        """Where /proc cannot reach the descriptors, an unnamed file could not
        be named at the end, so the run falls back to a named temporary file,
        which the handler of every fatal signal removes."""
        problem = root_problem()
        if problem:
            self.skipTest("hiding /proc/PID/fd in a mount namespace " + problem)
        self.check_interrupted_fed_runs(HIDE_PROC_FDS, named_temporary=True,
                                        signals=self.FATAL_SIGNALS)

    def test_failed_runs_remove_a_named_temporary_file(self):
        """A directory as input fails at its first read, after the
        temporary file was made."""
        problem = root_problem()
        if problem:
            self.skipTest("hiding /proc/PID/fd in a mount namespace " + problem)
        os.mkdir(self.path("vol_1x1x1x16u"))
        for old in [None, b"old"]:
            if old:
                self.write("out.zel", old)
            result = subprocess.run([*HIDE_PROC_FDS, e2e.BINARY, "c", "vol_1x1x1x16u", "out.zel"],
                                    cwd=self.dir, stdout=subprocess.DEVNULL)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(self.files(), ["out.zel", "vol_1x1x1x16u"] if old else
                             ["vol_1x1x1x16u"])

    def test_named_temporary_file_is_renamed_into_place(self):
        problem = root_problem()
        if problem:
            self.skipTest("hiding /proc/PID/fd in a mount namespace " + problem)
        conversions = Conversions(self, pattern(70000))
        for args, written, expected, info in conversions.each("out"):
            self.write(written, b"old")
            os.chmod(self.path(written), 0o640)
            result = subprocess.run([*HIDE_PROC_FDS, e2e.BINARY, *args], cwd=self.dir,
                                    stdout=subprocess.PIPE)
            self.assertEqual((result.returncode, result.stdout), (0, info))
            self.assertEqual(self.read(written), expected)
            self.assertEqual(stat.S_IMODE(os.stat(self.path(written)).st_mode), 0o640)
        self.assertEqual(self.files(), ["in.zel", "out", "out_1x1x1x16u", "vol_1x1x1x16u"])

    def test_interrupted_copies_of_a_large_file(self):
        """Regular files copied by the kernel, stopped when the output has
        begun to grow. A run that finished first must have left it whole."""
        size = 256 * MIB
        with open(self.path("vol_1x1x1x16u"), "wb") as f:
            for _ in range(size // MIB):
                f.write(os.urandom(MIB))
        subprocess.run([e2e.BINARY, "c", "vol_1x1x1x16u", "in.zel"], cwd=self.dir, check=True,
                       stdout=subprocess.DEVNULL)
        inputs = ["in.zel", "vol_1x1x1x16u"]
        interrupted = 0
        for args, written, whole in [(["c", "vol_1x1x1x16u", "out.zel"], "out.zel", "in.zel"),
                                     (["d", "in.zel", "back"], "back_1x1x1x16u",
                                      "vol_1x1x1x16u")]:
            for signal_number in self.SIGNALS:
                self.write(written, b"old")
                process = subprocess.Popen([e2e.BINARY, *args], cwd=self.dir,
                                           stdout=subprocess.DEVNULL)
                exclude = [self.path(name) for name in [*inputs, written]]
                if self.wait_for_output(process, exclude, 1):
                    process.send_signal(signal_number)
                status = process.wait(timeout=60)
                self.assertEqual(self.files(), sorted([*inputs, written]))
                if status == 0:
                    self.assertTrue(same_bytes(self.path(written), self.path(whole)))
                else:
                    interrupted += 1
                    self.assertEqual(status, -signal_number)
                    self.assertEqual(self.read(written), b"old")
                os.unlink(self.path(written))
        self.assertGreater(interrupted, 0, "no run was caught part way")


def same_bytes(a, b, offset=0):
    with open(a, "rb") as first, open(b, "rb") as second:
        while True:
            block = first.read(MIB)
            if block != second.read(MIB):
                return False
            if not block:
                return True


class RootOnlyTest(Raw2zelTest):
    """Conditions that only root can set up: a /dev without null, and one
    file seen through two paths with different device numbers."""

    def setUp(self):
        problem = root_problem()
        if problem:
            self.skipTest(problem)
        super().setUp()

    def test_closed_standard_descriptors_without_dev_null_fail_before_any_file(self):
        self.write("vol_1x1x1x16u", b"data")
        self.write("in.zel", HEADER_1x1x1 + b"data")
        for args in [["c", "vol_1x1x1x16u", "out.zel"], ["d", "in.zel", "vol"]]:
            for closed in ["<&- >&-", ">&-", "<&-"]:
                script = f'mount -t tmpfs none /dev && exec "$0" "$@" {closed}'
                result = subprocess.run(["unshare", "-m", "sh", "-c", script, e2e.BINARY, *args],
                                        cwd=self.dir, stdout=subprocess.PIPE)
                self.assertEqual((result.returncode, result.stdout), (1, b""), closed)
                self.assertEqual(self.files(), ["in.zel", "vol_1x1x1x16u"])

    def test_files_with_one_inode_number_on_two_file_systems_are_not_the_same(self):
        """Two fresh tmpfs mounts give their first files the same inode."""
        # Each pair's first files: the input on one mount, an old output on the other.
        script = ('for m in a b c d; do mount -t tmpfs none $m || exit 8; done; '
                  'head -c 100 /dev/zero > a/vol_1x1x1x16u && echo old > b/out.zel && '
                  'head -c 106 /dev/zero > c/in.zel && echo old > d/v_0x0x0xXXX && '
                  'test "$(stat -c %i a/vol_1x1x1x16u)" = "$(stat -c %i b/out.zel)" && '
                  'test "$(stat -c %i c/in.zel)" = "$(stat -c %i d/v_0x0x0xXXX)" || exit 9; '
                  '"$0" c a/vol_1x1x1x16u b/out.zel >/dev/null || exit 1; '
                  '"$0" d c/in.zel d/v >/dev/null || exit 2; '
                  'test "$(stat -c %s b/out.zel)" = 106 && test "$(stat -c %s d/v_0x0x0xXXX)" = 100 || exit 3')
        for name in "abcd":
            os.mkdir(self.path(name))
        result = subprocess.run(["unshare", "-m", "sh", "-c", script, e2e.BINARY], cwd=self.dir)
        if result.returncode == 9:
            self.skipTest("the two tmpfs files did not share an inode number here")
        self.assertEqual(result.returncode, 0)

    def test_entry_standing_under_the_temporary_name_is_left_alone(self):
        """With its random part made predictable (one PID, getrandom made to
        return nothing), a run's temporary name is learnt from a first run
        and planted, as a link to another file, before a second run."""
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        if without_proc_problem():
            self.skipTest(without_proc_problem())
        self.write("vol_1x1x1x16u", pattern(1000))
        self.write("sentinel", b"sentinel")
        trace = self.path("trace")
        # Without /proc, the temporary file is a named one.
        script = ('mount -t tmpfs none /proc && exec strace -f -o "$0" '
                  '-e trace=openat,getrandom -e inject=getrandom:retval=4 "$@"')
        command = ["unshare", "--pid", "--fork", "--mount", "sh", "-c", script, trace,
                   e2e.BINARY, "c", "vol_1x1x1x16u", "out.zel"]
        subprocess.run(command, cwd=self.dir, check=True, stdout=subprocess.DEVNULL)
        with open(trace) as f:
            created = [line for line in f if "O_EXCL" in line]
        temporary = created[0].split('"')[1]
        os.unlink(self.path("out.zel"))
        os.symlink("sentinel", self.path(temporary))
        result = subprocess.run(command, cwd=self.dir, stdout=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.read("out.zel"), HEADER_1x1x1 + pattern(1000))
        self.assertEqual(self.read("sentinel"), b"sentinel")
        self.assertEqual(os.readlink(self.path(temporary)), "sentinel")

    def test_output_in_the_root_directory(self):
        """As in a container whose working directory is /."""
        with open(e2e.BINARY, "rb") as binary:
            if b"/ld-linux" in binary.read(4096):
                self.skipTest("the binary is not static, so it cannot run in a bare chroot")
        shutil.copy(e2e.BINARY, self.path("raw2zel"))
        self.write("vol_1x1x1x16u", pattern(1000))
        self.write("in.zel", HEADER_1x1x1 + pattern(1000))
        for args, written, expected in [
                (["c", "/vol_1x1x1x16u", "/out.zel"], "out.zel", HEADER_1x1x1 + pattern(1000)),
                (["d", "/in.zel", "/back"], "back_1x1x1x16u", pattern(1000))]:
            for old in [None, b"old"]:
                if old:
                    self.write(written, old)
                result = subprocess.run(["chroot", self.dir, "/raw2zel", *args],
                                        stdout=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0, (args, old))
                self.assertEqual(self.read(written), expected)
                os.unlink(self.path(written))

    def test_same_file_through_an_overlay_mount_keeps_its_bytes(self):
        for name in ["lower", "upper", "work", "merged"]:
            os.mkdir(self.path(name))
        mounted = subprocess.run(
            ["mount", "-t", "overlay", "overlay", "-o",
             f"lowerdir={self.path('lower')},upperdir={self.path('upper')},"
             f"workdir={self.path('work')}", self.path("merged")], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount an overlay here: " + mounted.stderr.decode().strip())
        try:
            data = pattern(1000)
            container = HEADER_1x1x1 + data
            self.write("upper/vol_1x1x1x16u", data)
            self.write("upper/c_1x1x1x16u", container)
            # The same files, under another device number.
            self.assertNotEqual(os.stat(self.path("upper/vol_1x1x1x16u")).st_dev,
                                os.stat(self.path("merged/vol_1x1x1x16u")).st_dev)
            for args, path, outcomes in [
                    (["c", "upper/vol_1x1x1x16u", "merged/vol_1x1x1x16u"],
                     "merged/vol_1x1x1x16u", [data, container]),
                    (["d", "upper/c_1x1x1x16u", "merged/c"], "merged/c_1x1x1x16u",
                     [container, data])]:
                result = self.run_tool(*args)
                self.assertIn(result.returncode, [0, 1])
                self.assertIn(self.read(path), outcomes, args)
        finally:
            subprocess.run(["umount", self.path("merged")], check=True)


if __name__ == "__main__":
    e2e.configure(sys.argv)
    harness.run_tests()
