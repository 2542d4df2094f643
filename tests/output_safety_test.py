#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Outputs under a hostile local user: what is replaced, what a replaced
file keeps, and what is never touched. Usage:
output_safety_test.py RAW2ZEL [TestClass ...]

Most groups need root (other users, sysctls, mounts); they skip with the
reason elsewhere, and the script exits 77 when everything it ran was
skipped."""

import contextlib
import os
import shutil
import signal
import stat
import subprocess
import sys
import time

import harness

import end_to_end_test as e2e
from atomic_output_test import (HEADER_1x1x1, INFO_1x1x1, MIB, NOBODY, Conversions,
                                InterruptionTest, start_feeding, unprivileged_problem,
                                without_proc_problem)
from end_to_end_test import Raw2zelTest, pattern
from fault_test import strace_problem, traced_environment
from machine_state import sysctl, sysctl_problem

VICTIM = 4242  # an ordinary user whose files the attacker aims at


def as_user(uid):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def root_and_users_problem():
    if os.geteuid() != 0:
        return "needs root, to act as other users"
    return unprivileged_problem()


# The attacker, run as another user with Debian's python3 (the one on the
# PATH may live where she cannot read). Both attacks run until killed.
ATTACKER = r'''
import ctypes, os, sys
attack, directory, name, target = sys.argv[1:]
os.chdir(directory)
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
def fresh_file(path):
    with open(path, "wb") as f:
        f.write(b"hers")
    os.chmod(path, 0o666)
def fresh_link(path):
    os.symlink(target, path)
if attack == "exchange":
    # Swap the output's name between her own file and a link to the
    # victim's file, as fast as the kernel allows.
    fresh_file(name)
    fresh_link("swap")
    a, b = name.encode(), b"swap"
    while True:
        if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0:
            # The victim's run replaced her file: start again.
            for path in (name, "swap"):
                try:
                    os.unlink(path)
                except OSError:
                    pass
            fresh_file(name)
            fresh_link("swap")
else:
    # Keep putting a fresh link and a fresh file of hers under the name.
    n = 0
    while True:
        n += 1
        staged = f"staged{n % 2}"
        try:
            os.unlink(staged)
        except FileNotFoundError:
            pass
        (fresh_link if n % 2 else fresh_file)(staged)
        try:
            os.rename(staged, name)
        except OSError:
            pass
'''


class RaceTest(Raw2zelTest):
    """Another user who can write the output's directory (/tmp) keeps
    changing what the output's name stands for while the victim converts.
    The victim's own file must never change owner or mode, and where the
    kernel would not follow her links it must not change at all."""

    RUNS = 200

    def setUp(self):
        problem = (root_and_users_problem() or sysctl_problem("fs.protected_symlinks")
                   or ("Debian's /usr/bin/python3 is needed for the attacker"
                       if not os.access("/usr/bin/python3", os.X_OK) else None))
        if problem:
            self.skipTest(problem)
        super().setUp()
        os.chmod(self.dir, 0o755)

    def check_race(self, victim, attack, protected):
        shared = self.path(f"tmp-{victim}-{attack}-{protected}")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        private = self.path(f"home-{victim}-{attack}-{protected}")
        os.mkdir(private)
        os.chown(private, victim, victim)
        target = os.path.join(private, "precious")
        self.write(os.path.join(private, "vol_1x1x1x16u"), pattern(1000))
        os.chown(os.path.join(private, "vol_1x1x1x16u"), victim, victim)
        with open(target, "wb") as f:
            f.write(b"the victim's own")
        os.chown(target, victim, victim)
        os.chmod(target, 0o600)
        before = os.stat(target)
        attacker = subprocess.Popen(
            [*as_user(NOBODY), "/usr/bin/python3", "-c", ATTACKER, attack, shared, "out.zel",
             target], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        replaced = handed_over = 0
        try:
            time.sleep(0.1)
            for _ in range(self.RUNS):
                victim_prefix = [] if victim == 0 else as_user(victim)
                subprocess.run([*victim_prefix, e2e.BINARY, "c",
                                os.path.join(private, "vol_1x1x1x16u"),
                                os.path.join(shared, "out.zel")],
                               stdout=subprocess.DEVNULL, timeout=30)
                now = os.stat(target)
                if (now.st_uid, now.st_gid, now.st_mode) != (before.st_uid, before.st_gid,
                                                              before.st_mode):
                    handed_over += 1
                with open(target, "rb") as f:
                    if f.read() != b"the victim's own":
                        replaced += 1
                # Put the victim's file back as it was, for the next run.
                with open(target, "wb") as f:
                    f.write(b"the victim's own")
                os.chown(target, victim, victim)
                os.chmod(target, 0o600)
        finally:
            attacker.kill()
            attacker.wait()
        print(f"victim {victim}, attack {attack}, protected_symlinks {protected}: "
              f"{self.RUNS} runs, victim's file replaced {replaced}, "
              f"handed over {handed_over}", file=sys.stderr)
        return replaced, handed_over

    def run_with_a_change_after_a_look(self, args, change, look):
        """Runs the victim's conversion with a look at the output (the
        kernel's open of it: 1 before the copy, 2 before the rename) held by
        strace for a second, makes the change meanwhile, and returns the
        run's status."""
        output = args[-1]
        victim = subprocess.Popen(
            ["strace", "-f", "-o", "/dev/null", "-P", output, "-e", "trace=openat", "-e",
             f"inject=openat:delay_exit=1000000:when={look}", e2e.BINARY, *args],
            stdout=subprocess.DEVNULL, env=traced_environment())
        time.sleep(0.5)
        change()
        return victim.wait(timeout=30)

    def staged_link(self, shared, target):
        """A link of hers to target, ready to be renamed over the output."""
        link = os.path.join(shared, "staged")
        os.symlink(target, link)
        os.lchown(link, NOBODY, NOBODY)
        return link

    def test_a_name_swapped_after_a_look_is_looked_up_again(self):
        """Deterministic forms of the race: her file becomes a link to the
        victim's file, and an empty name becomes a link to a new file in
        the victim's directory, while one of the victim's looks is held."""
        problem = strace_problem()
        if problem:
            self.skipTest(problem)
        shared, private = self.path("shared"), self.path("private")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.mkdir(private)
        self.write("private/vol_1x1x1x16u", pattern(1000))
        args = ["c", os.path.join(private, "vol_1x1x1x16u"), os.path.join(shared, "out.zel")]
        # The victim's own file in the same shared directory, so that her
        # link leads to an entry beside the temporary file.
        precious = os.path.join(shared, "precious")
        planted = os.path.join(private, "planted")
        for look in [1, 2]:
            self.write("shared/precious", b"the victim's own")
            os.chmod(precious, 0o600)
            self.write("shared/out.zel", b"hers")
            os.chown(os.path.join(shared, "out.zel"), NOBODY, NOBODY)
            os.chmod(os.path.join(shared, "out.zel"), 0o666)
            link = self.staged_link(shared, precious)
            with sysctl("fs.protected_symlinks", 0):
                # The kernel would follow her link now: the victim's file may
                # be written, as cp would, but keeps its owner and mode.
                self.run_with_a_change_after_a_look(
                    args, lambda: os.rename(link, os.path.join(shared, "out.zel")), look)
            status = os.stat(precious)
            self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (0, 0o600), look)
            os.unlink(os.path.join(shared, "out.zel"))
            if look == 2:
                continue  # a new name is linked in without a second look
            link = self.staged_link(shared, planted)
            with sysctl("fs.protected_symlinks", 1):
                result = self.run_with_a_change_after_a_look(
                    args, lambda: os.rename(link, os.path.join(shared, "out.zel")), look)
            self.assertEqual(result, 1)
            self.assertFalse(os.path.exists(planted))
            os.unlink(os.path.join(shared, "out.zel"))

    def test_the_victims_file_is_never_handed_over(self):
        counts = {}
        for victim in [0, VICTIM]:
            for attack in ["exchange", "refresh"]:
                for protected in [1, 0]:
                    with sysctl("fs.protected_symlinks", protected):
                        counts[victim, attack, protected] = self.check_race(
                            victim, attack, protected)
        for (victim, attack, protected), (replaced, handed_over) in counts.items():
            case = (victim, attack, protected)
            self.assertEqual(handed_over, 0, case)
            if protected:
                self.assertEqual(replaced, 0, case)



def tool_problem(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    return f"{', '.join(missing)} not installed" if missing else None


def attributes(path):
    status = os.stat(path)
    return status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)


class KernelDecidesTest(Raw2zelTest):
    """An existing output is replaced only where the user could have opened
    it for writing through the given path; otherwise status 1 and the old
    file as it was."""

    def setUp(self):
        problem = root_and_users_problem()
        if problem:
            self.skipTest(problem)
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.conversions = Conversions(self, pattern(1000))
        for name in ["vol_1x1x1x16u", "in.zel"]:
            os.chmod(self.path(name), 0o644)

    def prepare(self, written, owner, mode, directory_owner, directory_mode, flag=None):
        os.makedirs(os.path.dirname(self.path(written)), exist_ok=True)
        os.chown(os.path.dirname(self.path(written)), directory_owner, directory_owner)
        os.chmod(os.path.dirname(self.path(written)), directory_mode)
        self.write(written, b"old")
        os.chown(self.path(written), owner, owner)
        os.chmod(self.path(written), mode)
        if flag:
            changed = subprocess.run(["chattr", flag, self.path(written)], capture_output=True)
            if changed.returncode != 0:
                return "chattr " + flag + ": " + changed.stderr.decode().strip()
        return None

    def test_files_the_user_may_not_write_keep_their_bytes(self):
        cases = [
            # name, runner, file owner and mode, directory owner and mode, attribute, sysctl
            ("own read-only file", NOBODY, NOBODY, 0o444, NOBODY, 0o755, None, None),
            ("another user's read-only file in a shared directory", NOBODY, VICTIM, 0o444, 0,
             0o777, None, None),
            ("immutable file, as root", 0, 0, 0o644, 0, 0o755, "+i", None),
            ("append-only file, as root", 0, 0, 0o644, 0, 0o755, "+a", None),
            ("another user's file in a sticky directory, as root, protected_regular", 0, NOBODY,
             0o666, 0, 0o1777, None, ("fs.protected_regular", 1)),
            ("the same in a group-writable sticky directory, protected_regular at 2", 0, NOBODY,
             0o666, 0, 0o1770, None, ("fs.protected_regular", 2)),
        ]
        for name, runner, owner, mode, directory_owner, directory_mode, flag, switch in cases:
            if switch and sysctl_problem(switch[0]):
                print(f"{name}: skipped, {sysctl_problem(switch[0])}", file=sys.stderr)
                continue
            for args, written, expected, info in self.conversions.each("d/out"):
                problem = self.prepare(written, owner, mode, directory_owner, directory_mode, flag)
                if problem:
                    print(f"{name}: skipped, {problem}", file=sys.stderr)
                    continue
                before = attributes(self.path(written))
                try:
                    with sysctl(*switch) if switch else contextlib.nullcontext():
                        prefix = as_user(runner) if runner else []
                        result = subprocess.run([*prefix, e2e.BINARY, *args], cwd=self.dir,
                                                stdout=subprocess.PIPE)
                finally:
                    if flag:
                        subprocess.run(["chattr", flag.replace("+", "-"), self.path(written)])
                self.assertEqual(result.returncode, 1, (name, args))
                self.assertEqual(self.read(written), b"old", name)
                self.assertEqual(attributes(self.path(written)), before, name)
                self.assertEqual(self.files("d"), [os.path.basename(written)], name)
                shutil.rmtree(self.path("d"))

    def test_dangling_link_of_another_user_is_followed_only_where_the_kernel_would(self):
        """Her link in /tmp to a name in the victim's directory: `>` would
        create that file only with fs.protected_symlinks off."""
        problem = sysctl_problem("fs.protected_symlinks")
        if problem:
            self.skipTest(problem)
        for args, written, expected, info in self.conversions.each("shared/out"):
            os.makedirs(self.path("shared"), exist_ok=True)
            os.chmod(self.path("shared"), 0o1777)
            os.makedirs(self.path("private"), exist_ok=True)
            target = self.path("private/" + os.path.basename(written))
            os.symlink(target, self.path(written))
            os.lchown(self.path(written), NOBODY, NOBODY)
            for protected, status in [(1, 1), (0, 0)]:
                with sysctl("fs.protected_symlinks", protected):
                    result = subprocess.run([e2e.BINARY, *args], cwd=self.dir,
                                            stdout=subprocess.DEVNULL)
                self.assertEqual(result.returncode, status, (args, protected))
                self.assertEqual(os.path.exists(target), status == 0, (args, protected))
            self.assertTrue(os.path.islink(self.path(written)))
            shutil.rmtree(self.path("shared"))
            shutil.rmtree(self.path("private"))

    def test_another_users_fifo_in_a_sticky_directory_is_refused_without_waiting(self):
        """With protected_fifos on, `>` fails at once on it; a run must not
        wait for a reader first."""
        for level in [1, 2]:
            problem = sysctl_problem("fs.protected_fifos")
            if problem:
                self.skipTest(problem)
            for args, written, expected, info in self.conversions.each("d/out"):
                os.makedirs(self.path("d"))
                os.chmod(self.path("d"), 0o1777)
                os.mkfifo(self.path(written), 0o666)
                os.chown(self.path(written), NOBODY, NOBODY)
                with sysctl("fs.protected_fifos", level):
                    result = subprocess.run([e2e.BINARY, *args], cwd=self.dir,
                                            stdout=subprocess.PIPE, timeout=20)
                self.assertEqual(result.returncode, 1, (level, args))
                self.assertTrue(stat.S_ISFIFO(os.stat(self.path(written)).st_mode))
                shutil.rmtree(self.path("d"))

    def test_another_users_file_in_an_append_only_sticky_directory(self):
        """Where no temporary file can be renamed in, the file is written
        where it stands, but only if `>` could have opened it: not another
        user's file in a sticky directory under protected_regular, which
        the kernel would let a plain open for writing reach."""
        problem = sysctl_problem("fs.protected_regular")
        if problem:
            self.skipTest(problem)
        for args, written, expected, info in self.conversions.each("d/out"):
            self.prepare(written, NOBODY, 0o666, 0, 0o1777)
            flagged = subprocess.run(["chattr", "+a", self.path("d")], capture_output=True)
            if flagged.returncode != 0:
                self.skipTest("chattr +a: " + flagged.stderr.decode().strip())
            try:
                with sysctl("fs.protected_regular", 1):
                    result = subprocess.run([e2e.BINARY, *args], cwd=self.dir,
                                            stdout=subprocess.DEVNULL)
            finally:
                subprocess.run(["chattr", "-a", self.path("d")], check=True)
            self.assertEqual(result.returncode, 1, args)
            self.assertEqual(self.read(written), b"old", args)
            shutil.rmtree(self.path("d"))

    def test_another_users_file_in_a_sticky_directory_without_protection(self):
        """The shell's `>` would write it; it is replaced and keeps its owner."""
        if sysctl_problem("fs.protected_regular"):
            self.skipTest(sysctl_problem("fs.protected_regular"))
        for args, written, expected, info in self.conversions.each("d/out"):
            self.prepare(written, NOBODY, 0o640, 0, 0o1777)
            with sysctl("fs.protected_regular", 0):
                self.assertRun(args, 0, info)
            self.assertEqual(self.read(written), expected)
            self.assertEqual(attributes(self.path(written)), (NOBODY, NOBODY, 0o640))
            shutil.rmtree(self.path("d"))


@contextlib.contextmanager
def tmpfs(test, name, options):
    """A tmpfs mounted in the scratch directory for the block."""
    os.mkdir(test.path(name))
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", test.path(name)],
                             capture_output=True)
    if mounted.returncode != 0:
        test.skipTest("cannot mount a tmpfs here: " + mounted.stderr.decode().strip())
    try:
        yield
    finally:
        subprocess.run(["umount", test.path(name)], check=True)


def printed_on_failure(args, info):
    """Pack prints its info line only once the output is open; unpack
    prints it before."""
    return info if args[0] == "d" else b""


class FallbackTest(Raw2zelTest):
    """Writing in place is the fallback for a directory that refuses new
    files for lack of permission, or only takes new entries; any other
    failure to make the temporary file keeps the old file and fails."""

    def test_no_inodes_left_keeps_the_old_file(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        conversions = Conversions(self, pattern(1000))
        with tmpfs(self, "full", "size=1m,nr_inodes=8"):
            for args, written, expected, info in conversions.each("full/out"):
                self.write(written, b"old" * 100)
                filler = 0
                with contextlib.suppress(OSError):
                    while True:
                        open(self.path(f"full/filler{filler}"), "wb").close()
                        filler += 1
                self.assertGreater(filler, 0)
                self.assertRun(args, 1, printed_on_failure(args, info))
                self.assertEqual(self.read(written), b"old" * 100)
                for name in self.files("full"):
                    os.unlink(self.path("full/" + name))

    def unnamed_temporary_open(self, args, written):
        """Which openat of a run replacing written asks for the unnamed
        temporary file, counted by a traced run first; written then holds
        its old bytes again."""
        self.write(written, b"old" * 100)
        trace = self.path("trace")
        subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=openat", e2e.BINARY, *args],
                       cwd=self.dir, stdout=subprocess.DEVNULL, check=True,
                       env=traced_environment())
        with open(trace) as f:
            opens = [line for line in f if "openat(" in line]
        os.unlink(trace)
        self.write(written, b"old" * 100)
        return next(i for i, line in enumerate(opens) if "O_TMPFILE" in line) + 1

    def test_quota_failure_of_the_temporary_file_keeps_the_old_file(self):
        problem = strace_problem()
        if problem:
            self.skipTest(problem)
        conversions = Conversions(self, pattern(1000))
        for args, written, expected, info in conversions.each("out"):
            nth = self.unnamed_temporary_open(args, written)
            result = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=openat",
                                     "-e", f"inject=openat:error=EDQUOT:when={nth}", e2e.BINARY,
                                     *args], cwd=self.dir, stdout=subprocess.PIPE,
                                    env=traced_environment())
            self.assertEqual((result.returncode, result.stdout),
                             (1, printed_on_failure(args, info)), args)
            self.assertEqual(self.read(written), b"old" * 100)
            self.assertEqual(self.files(), sorted(["in.zel", "vol_1x1x1x16u", written]))
            os.unlink(self.path(written))

    def test_a_named_temporary_file_is_removed_when_the_old_files_access_cannot_be_read(self):
        """Where no unnamed file can be had, the temporary file has a name
        from the start: a failure before the copy removes it."""
        problem = strace_problem()
        if problem:
            self.skipTest(problem)
        conversions = Conversions(self, pattern(1000))
        for args, written, expected, info in conversions.each("out"):
            nth = self.unnamed_temporary_open(args, written)
            result = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e",
                                     "trace=openat,fgetxattr", "-e",
                                     f"inject=openat:error=EOPNOTSUPP:when={nth}", "-e",
                                     "inject=fgetxattr:error=EIO:when=1", e2e.BINARY, *args],
                                    cwd=self.dir, stdout=subprocess.DEVNULL,
                                    env=traced_environment())
            self.assertEqual(result.returncode, 1, args)
            self.assertEqual(self.read(written), b"old" * 100)
            self.assertEqual(self.files(), sorted(["in.zel", "vol_1x1x1x16u", written]))
            os.unlink(self.path(written))

    def test_append_only_directory_is_written_in_place(self):
        """Entries can be added but not removed: an existing file is
        rewritten where it stands, a new one is linked in whole."""
        if os.geteuid() != 0:
            self.skipTest("chattr +a needs root")
        conversions = Conversions(self, pattern(70000))
        os.mkdir(self.path("log"))
        for args, written, expected, info in conversions.each("log/out"):
            self.write(written, b"old" * 40000)
            flagged = subprocess.run(["chattr", "+a", self.path("log")], capture_output=True)
            if flagged.returncode != 0:
                self.skipTest("no append-only directories here: " + flagged.stderr.decode())
            try:
                self.assertRun(args, 0, info)
                self.assertEqual(self.read(written), expected)
                new = [a.replace("log/out", "log/new") for a in args]
                self.assertRun(new, 0, info.replace(b"log/out", b"log/new"))
                self.assertEqual(len(self.files("log")), 2)
            finally:
                subprocess.run(["chattr", "-a", self.path("log")], check=True)
            for name in self.files("log"):
                os.unlink(self.path("log/" + name))


class AccessTest(Raw2zelTest):
    """A replaced file keeps what cp onto it would keep: its access ACL (and
    no ACL where it had none) and its user extended attributes."""

    def setUp(self):
        problem = tool_problem("setfacl", "getfacl", "setfattr", "getfattr")
        if problem:
            self.skipTest(problem + " (Debian: acl, attr)")
        super().setUp()
        self.conversions = Conversions(self, pattern(1000))

    def facl(self, name):
        return subprocess.run(["getfacl", "-cp", self.path(name)], capture_output=True,
                              check=True).stdout

    def setfacl(self, *args):
        result = subprocess.run(["setfacl", *args], capture_output=True)
        if result.returncode != 0:
            self.skipTest("no ACLs on this file system: " + result.stderr.decode().strip())

    def test_named_user_entries_are_kept(self):
        for args, written, expected, info in self.conversions.each("out"):
            self.write(written, b"old")
            os.chmod(self.path(written), 0o640)
            self.setfacl("-m", f"u:{VICTIM}:rw,g::---", self.path(written))
            before = self.facl(written)
            self.assertRun(args, 0, info)
            self.assertEqual(self.read(written), expected)
            self.assertEqual(self.facl(written), before)
            os.unlink(self.path(written))

    def test_a_later_default_acl_does_not_open_a_private_file(self):
        os.mkdir(self.path("d"))
        for args, written, expected, info in self.conversions.each("d/out"):
            self.write(written, b"old")
            os.chmod(self.path(written), 0o600)
            before = self.facl(written)
            self.setfacl("-d", "-m", f"u:{VICTIM}:rw,g::r,o::r", self.path("d"))
            self.assertRun(args, 0, info)
            self.assertEqual(self.facl(written), before)
            self.assertEqual(stat.S_IMODE(os.stat(self.path(written)).st_mode), 0o600)
            self.setfacl("-b", "-k", self.path("d"))
            os.unlink(self.path(written))

    def test_an_acl_that_cannot_be_read_fails_the_run(self):
        problem = strace_problem()
        if problem:
            self.skipTest(problem)
        for args, written, expected, info in self.conversions.each("out"):
            self.write(written, b"old")
            result = subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", "trace=fgetxattr",
                                     "-e", "inject=fgetxattr:error=EIO:when=1", e2e.BINARY,
                                     *args], cwd=self.dir, stdout=subprocess.DEVNULL,
                                    env=traced_environment())
            self.assertEqual(result.returncode, 1, args)
            self.assertEqual(self.read(written), b"old")
            self.assertEqual(self.files(), sorted(["in.zel", "vol_1x1x1x16u", written]))
            os.unlink(self.path(written))

    def test_user_attributes_are_kept(self):
        for args, written, expected, info in self.conversions.each("out"):
            self.write(written, b"old")
            result = subprocess.run(["setfattr", "-n", "user.origin", "-v", "scanner 7",
                                     self.path(written)], capture_output=True)
            if result.returncode != 0:
                self.skipTest("no user attributes here: " + result.stderr.decode().strip())
            self.assertRun(args, 0, info)
            self.assertEqual(os.getxattr(self.path(written), "user.origin"), b"scanner 7")
            os.unlink(self.path(written))


class StandardOutputTest(Raw2zelTest):
    """Messages never land in the data: an output that is standard output
    itself is refused before anything is created, printing nothing."""

    def test_standard_output_as_the_output_is_refused(self):
        self.write("vol_1x1x1x16u", pattern(100))
        self.write("in.zel", HEADER_1x1x1 + pattern(100))
        for output in ["/dev/stdout", "/proc/self/fd/1"]:
            self.assertRun(["c", "vol_1x1x1x16u", output], 1, b"")
        # The file standard output is redirected to, in both modes.
        for args, written in [(["c", "vol_1x1x1x16u", "out.zel"], "out.zel"),
                              (["d", "in.zel", "back"], "back_1x1x1x16u")]:
            self.write(written, b"old")
            with open(self.path(written), "ab") as redirected:
                self.assertRun(args, 1, stdout=redirected)
            self.assertEqual(self.read(written), b"old")
        self.assertEqual(self.files(), ["back_1x1x1x16u", "in.zel", "out.zel", "vol_1x1x1x16u"])

    def test_descriptor_naming_a_regular_file_is_written_where_it_stands(self):
        """raw2zel c vol /dev/fd/3 3<>out: the file the caller holds open gets
        the data, not another one renamed over its name."""
        self.write("vol_1x1x1x16u", pattern(70000))
        script = ('exec 3<>out.zel && "$0" c vol_1x1x1x16u /dev/fd/3 > info && cat info && '
                  'cat /dev/fd/3')
        result = subprocess.run(["sh", "-c", script, e2e.BINARY], cwd=self.dir,
                                stdout=subprocess.PIPE)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, INFO_1x1x1 + HEADER_1x1x1 + pattern(70000))
        os.unlink(self.path("info"))
        self.assertEqual(self.read("out.zel"), HEADER_1x1x1 + pattern(70000))
        self.assertEqual(self.files(), ["out.zel", "vol_1x1x1x16u"])
class NameChangingDuringTheRunTest(Raw2zelTest):
    """What stands under the output's name when the copy ends is what is
    replaced, by the same rules as at the start."""

    output_size = InterruptionTest.output_size
    wait_for_output = InterruptionTest.wait_for_output

    def run_held(self, args, while_held, others_open=()):
        """Runs with the input fed through a FIFO held open part way, calls
        while_held, then lets the run finish; returns its status. The run
        holds others_open open besides its input and output."""
        data = pattern(4 * MIB)
        release, feeder = start_feeding(self, "vol_1x1x1x16u", data)
        process = subprocess.Popen([e2e.BINARY, *args], cwd=self.dir, stdout=subprocess.DEVNULL)
        try:
            # Once the full chunks of what was fed are in the output, the run
            # waits for the end of its input.
            self.assertTrue(self.wait_for_output(
                process, [self.path("vol_1x1x1x16u"), *map(self.path, others_open)], len(data)))
            while_held()
        finally:
            release.set()
            feeder.join()
        status = process.wait(timeout=30)
        os.unlink(self.path("vol_1x1x1x16u"))
        return status, HEADER_1x1x1 + data

    def test_a_file_that_appears_is_replaced_keeping_its_mode(self):
        def appear():
            self.write("out.zel", b"theirs")
            os.chmod(self.path("out.zel"), 0o640)
        status, whole = self.run_held(["c", "vol_1x1x1x16u", "out.zel"], appear)
        self.assertEqual(status, 0)
        self.assertEqual(self.read("out.zel"), whole)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out.zel")).st_mode), 0o640)
        self.assertEqual(self.files(), ["out.zel"])

    def test_a_file_that_appears_just_before_the_rename_is_replaced(self):
        """On the named-temporary path a new name is renamed in without
        replacing anything; a file that took the name meanwhile is looked
        at and replaced by the same rules."""
        if os.geteuid() != 0 or shutil.which("strace") is None:
            self.skipTest("needs root (a mount namespace) and strace")
        if without_proc_problem():
            self.skipTest(without_proc_problem())
        self.write("vol_1x1x1x16u", pattern(1000))
        script = ('mount -t tmpfs none /proc && exec strace -f -o /dev/null -e trace=renameat2 '
                  '-e inject=renameat2:delay_enter=1000000 "$@"')
        run = subprocess.Popen(["unshare", "-m", "sh", "-c", script, "sh", e2e.BINARY, "c",
                                "vol_1x1x1x16u", "out.zel"], cwd=self.dir,
                               stdout=subprocess.DEVNULL, env=traced_environment())
        time.sleep(0.5)
        self.write("out.zel", b"theirs")
        os.chmod(self.path("out.zel"), 0o640)
        self.assertEqual(run.wait(timeout=30), 0)
        self.assertEqual(self.read("out.zel"), HEADER_1x1x1 + pattern(1000))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out.zel")).st_mode), 0o640)
        self.assertEqual(self.files(), ["out.zel", "vol_1x1x1x16u"])

    def test_the_input_moved_onto_the_name_is_left_alone(self):
        """The run stops at the sync before its rename, while the input is
        moved onto the output's name: that name now holds the only copy of
        the input, and the run ends with nothing replaced."""
        problem = strace_problem()
        if problem:
            self.skipTest(problem)
        self.write("vol_1x1x1x16u", pattern(1000))
        self.write("out.zel", b"old")
        status = run_stopped(
            self, [e2e.BINARY, "c", "vol_1x1x1x16u", "out.zel"],
            ["-e", "trace=fdatasync", "-e", "inject=fdatasync:signal=SIGSTOP:when=1"],
            lambda pid: os.rename(self.path("vol_1x1x1x16u"), self.path("out.zel")))
        self.assertEqual(status, 1)
        self.assertEqual(self.read("out.zel"), pattern(1000))
        self.assertEqual(self.files(), ["out.zel"])

    def test_a_directory_moved_away_does_not_take_the_output(self):
        """The old file removed and its directory moved aside for a new one
        while the run copies: the output's name now lies in the new
        directory, where the temporary file cannot be renamed, and the
        moved directory is no longer at the name; the run fails and leaves
        nothing in either."""
        os.mkdir(self.path("d"))
        self.write("d/out.zel", b"old")

        def move_away():
            os.unlink(self.path("d/out.zel"))
            os.rename(self.path("d"), self.path("moved"))
            os.mkdir(self.path("d"))
        status, _ = self.run_held(["c", "vol_1x1x1x16u", "d/out.zel"], move_away,
                                  others_open=["d", "d/out.zel"])
        self.assertEqual(status, 1)
        self.assertEqual(self.files("d"), [])
        self.assertEqual(self.files("moved"), [])

    def test_a_directory_that_appears_is_left_alone(self):
        status, _ = self.run_held(["c", "vol_1x1x1x16u", "out.zel"],
                                  lambda: os.mkdir(self.path("out.zel")))
        self.assertEqual(status, 1)
        self.assertEqual(self.files(), ["out.zel"])
        self.assertTrue(os.path.isdir(self.path("out.zel")))


def stopped(pid):
    """Whether the process stands stopped (by a signal, or under a tracer)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")


def says_stopped(log):
    with contextlib.suppress(FileNotFoundError), open(log) as f:
        return "stopped by SIGSTOP" in f.read()
    return False


def run_stopped(test, command, hold, meanwhile):
    """Runs command in test's directory under strace, stopped by the
    SIGSTOP that `hold` injects; calls meanwhile(process id of the stopped
    run) and lets it go on. Returns its status."""
    log = os.path.join(os.path.dirname(test.dir), os.path.basename(test.dir) + ".strace")
    run = subprocess.Popen(["strace", "-o", log, *hold, *command], cwd=test.dir,
                           stdout=subprocess.DEVNULL, env=traced_environment())
    try:
        # strace says so once the stop has taken hold, not at the
        # passing stops of the system calls it watches.
        deadline = time.monotonic() + 30
        while not says_stopped(log):
            test.assertIsNone(run.poll(), "the run ended without being stopped")
            test.assertLess(time.monotonic(), deadline, "the run was never stopped")
            time.sleep(0.01)
        with open(f"/proc/{run.pid}/task/{run.pid}/children") as f:
            traced = int(f.read().split()[0])
        meanwhile(traced)
        os.kill(traced, signal.SIGCONT)
        return run.wait(timeout=30)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
        os.unlink(log)


class PrivateTemporaryTest(Raw2zelTest):
    """A file that replaces another is created private and takes the old
    file's access at once: created with the input's permission bits, it
    would for a moment be more readable than the file it replaces. The run
    is stopped by strace where it gives the temporary file the old file's
    owner, the first step after creating it."""

    AT_THE_OWNER = ["-e", "trace=fchown", "-e", "inject=fchown:signal=SIGSTOP:when=1"]

    def temporary_mode(self, pid, excluded):
        """The mode of the file the run writes, found among its open
        descriptors (an unnamed temporary file has no name to look for)."""
        fds = f"/proc/{pid}/fd"
        modes = []
        for fd in os.listdir(fds):
            target = os.readlink(os.path.join(fds, fd))
            if target.startswith(self.dir + "/") and target not in excluded:
                modes.append(stat.S_IMODE(os.stat(os.path.join(fds, fd)).st_mode))
        self.assertEqual(len(modes), 1, modes)
        return modes[0]

    def test_a_replacing_temporary_file_is_private_from_its_creation(self):
        problem = strace_problem()
        if problem:
            self.skipTest(problem)
        data = pattern(70000)
        for source in ["regular", "FIFO"]:
            self.write("out.zel", b"old")
            os.chmod(self.path("out.zel"), 0o600)
            feeding = None
            if source == "FIFO":
                feeding = start_feeding(self, "vol_1x1x1x16u", data)
                feeding[0].set()
            else:
                self.write("vol_1x1x1x16u", data)
            os.chmod(self.path("vol_1x1x1x16u"), 0o644)
            modes = []
            status = run_stopped(
                self, [e2e.BINARY, "c", "vol_1x1x1x16u", "out.zel"], self.AT_THE_OWNER,
                lambda pid: modes.append(self.temporary_mode(
                    pid, [self.path(n) for n in ("vol_1x1x1x16u", "out.zel")])))
            if feeding:
                feeding[1].join()
            self.assertEqual(modes, [0o600], source)
            self.assertEqual(status, 0, source)
            self.assertEqual(self.read("out.zel"), HEADER_1x1x1 + data, source)
            self.assertEqual(stat.S_IMODE(os.stat(self.path("out.zel")).st_mode), 0o600, source)
            os.unlink(self.path("vol_1x1x1x16u"))


class SetIdSwapTest(Raw2zelTest):
    """Another user puts a set-user-ID program of the runner's under the
    output's name while the run copies: the run adopts the file's
    attributes, but the program must not come out set-user-ID holding the
    run's bytes, as the runner's own writes into it would have cleared the
    bit. The run is stopped by strace at a fixed point while the name is
    swapped, so every run meets the swap."""

    # Stops the run once it has closed its input: the data is all written
    # and the output not yet put in place.
    AFTER_THE_COPY = ["-e", "trace=close", "-e", "inject=close:signal=SIGSTOP"]
    # Stops the run at its first attempt to give the output its final name,
    # which then fails as it would with a file standing there.
    AT_THE_COMMIT = ["-e", "trace=linkat,renameat2", "-e",
                     "inject=linkat,renameat2:error=EEXIST:signal=SIGSTOP:when=1"]

    def setUp(self):
        problem = root_and_users_problem() or strace_problem()
        if problem:
            self.skipTest(problem)
        super().setUp()
        # A directory both users may write, as a shared project directory is.
        os.chmod(self.dir, 0o777)

    def helper(self, name):
        """A set-user-ID program of the runner's, in a directory emptied of
        what an earlier case left."""
        for entry in os.listdir(self.dir):
            os.unlink(self.path(entry))
        shutil.copy(shutil.which("true"), self.path(name))
        os.chown(self.path(name), VICTIM, VICTIM)
        os.chmod(self.path(name), 0o4755)

    def run_stopped(self, command, hold, swap):
        """Runs command as the runner, stopped as `hold` says; makes the
        swap meanwhile and lets it go on. Returns its status."""
        return run_stopped(self, [*as_user(VICTIM), *command], hold, lambda traced: swap())

    def swaps(self):
        return {
            "renamed": lambda: os.rename(self.path("helper"), self.path("out")),
            "hard link": lambda: os.link(self.path("helper"), self.path("out")),
        }

    def assertNotSetId(self, case):
        mode = os.stat(self.path("out")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o755, case)

    def test_raw2zel_output(self):
        data = pattern(70000)
        for source, (swap_name, swap) in [(s, w) for s in ("regular", "FIFO")
                                           for w in self.swaps().items()]:
            case = (source, swap_name)
            with self.subTest(case=case):
                self.helper("helper")
                hold = ["-P", self.path("vol_1x1x1x16u"), *self.AFTER_THE_COPY]
                if source == "FIFO":
                    release, feeder = start_feeding(self, "vol_1x1x1x16u", data)
                    os.chmod(self.path("vol_1x1x1x16u"), 0o644)
                    release.set()
                else:
                    self.write("vol_1x1x1x16u", data)
                status = self.run_stopped([e2e.BINARY, "c", "vol_1x1x1x16u", "out"], hold, swap)
                if source == "FIFO":
                    feeder.join()
                self.assertEqual(status, 0, case)
                self.assertEqual(self.read("out"), HEADER_1x1x1 + data, case)
                self.assertNotSetId(case)

    def test_header_writer_output(self):
        header_writer = os.path.join(os.path.dirname(e2e.BINARY), "zel-nhdr")
        if not os.access(header_writer, os.X_OK):
            self.skipTest(f"no {header_writer}")
        for swap_name, swap in self.swaps().items():
            with self.subTest(swap=swap_name):
                self.helper("helper")
                self.write("v.zel", HEADER_1x1x1 + b"\0\0")
                status = self.run_stopped([header_writer, "v.zel", "out"], self.AT_THE_COMMIT, swap)
                self.assertEqual(status, 0, swap_name)
                self.assertTrue(self.read("out").startswith(b"NRRD"), swap_name)
                self.assertNotSetId(swap_name)


if __name__ == "__main__":
    e2e.configure(sys.argv)
    harness.run_tests()
