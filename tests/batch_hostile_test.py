#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zel-batch run as root over a tree that another user may write in part.
One directory of the tree, data/shared, is hers to share (group-writable and
set-group-ID, of her own group); her files, links and FIFOs stand beside
root's there, and while a step runs she renames, swaps and replaces what
she may. Root's own files live outside the tree, in a 0700 directory. What
must hold: zel-batch reads, writes and removes only what lies within the
directories it was given, and nothing she does before or during the run
changes which file that is. Usage:
batch_hostile_test.py BUILD_DIR [TestClass ...]

Runs as root only, with a user and group of its own that it makes and
removes again. The runs held open by strace skip without it. Each case runs
with fs.protected_symlinks at 0 and at 1 only where RAW2ZEL_MACHINE_TESTS=1
lets it change the switch (.ci/run does); otherwise once, as the machine
has it. The script exits 77 when everything it ran was skipped."""

import contextlib
import functools
import grp
import os
import pwd
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

import harness

from fault_test import strace_problem, traced_environment
from machine_state import sysctl, sysctl_problem

BUILD = None
# Her actions run with Debian's python3: the one on the PATH may live where
# she cannot read.
PYTHON = "/usr/bin/python3"
# How long a step over a few hundred small files may take here, in seconds;
# one that waits on her FIFO is ended then.
STEP_TIMEOUT = 20
TRACED_TIMEOUT = 60
HEADER_4x5x6x16u = bytes([4, 0, 5, 0, 6, 16])
HER_TEXT = (b"her own text, which she could read back out of a container. " * 4)[:240]


def samples(seed, size=240):
    return bytes((seed * 41 + i * 13 + (i >> 8)) & 0xFF for i in range(size))


def problem():
    if os.geteuid() != 0:
        return "needs root: zel-batch runs as root beside a user the test makes"
    missing = [tool for tool in ("useradd", "userdel", "groupdel", "setpriv")
               if shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") is None]
    if missing:
        return "not installed: " + ", ".join(missing)
    if not os.access(PYTHON, os.X_OK):
        return f"{PYTHON} (Debian's python3) is needed for the other user's actions"
    return None


class User:
    def __init__(self, name):
        entry = pwd.getpwnam(name)
        self.name, self.uid, self.gid = name, entry.pw_uid, entry.pw_gid


@contextlib.contextmanager
def throwaway_user():
    """A user with a group of her own, made for the block and removed after it."""
    name = f"zelhostile{os.getpid()}"
    made = subprocess.run(["useradd", "--user-group", "--no-create-home", "--home-dir",
                           "/nonexistent", "--shell", "/usr/sbin/nologin", name],
                          capture_output=True, text=True)
    if made.returncode != 0:
        raise unittest.SkipTest(f"useradd {name}: {made.stderr.strip()}")
    try:
        yield User(name)
    finally:
        subprocess.run(["userdel", name], capture_output=True)
        with contextlib.suppress(KeyError):
            grp.getgrnam(name)
            subprocess.run(["groupdel", name], capture_output=True)


_said_switch = False


def protected_symlinks_settings():
    """(value, context) for each setting of fs.protected_symlinks that a
    case runs under: 0, then 1, where the machine's switches may be changed;
    otherwise the machine's own, said once."""
    global _said_switch
    problem = sysctl_problem("fs.protected_symlinks")
    if problem is None:
        return [(value, functools.partial(sysctl, "fs.protected_symlinks", value))
                for value in (0, 1)]
    with open("/proc/sys/fs/protected_symlinks") as f:
        value = f.read().strip()
    if not _said_switch:
        print(f"fs.protected_symlinks stays at {value}, as the machine has it: {problem}",
              file=sys.stderr)
        _said_switch = True
    return [(value, contextlib.nullcontext)]


# What she runs: inotify and renameat2 through ctypes, each action a tail
# after these helpers. A watcher prints "ready" once its watch is in place.
HER_HELPERS = r'''
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
IN_MODIFY, IN_CREATE = 0x2, 0x100
AT_FDCWD, RENAME_EXCHANGE = -100, 2

def changes(record, mask=IN_MODIFY | IN_CREATE):
    """Yields each time the record in the working directory is created or
    written (events that arrive together yield once)."""
    fd = libc.inotify_init()
    if fd < 0 or libc.inotify_add_watch(fd, b".", mask) < 0:
        sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
    print("ready", flush=True)
    while True:
        data = os.read(fd, 65536)
        at, hit = 0, False
        while at < len(data):
            length = struct.unpack_from("iIII", data, at)[3]
            hit = hit or data[at + 16:at + 16 + length].split(b"\0", 1)[0] == record.encode()
            at += 16 + length
        if hit:
            yield

def exchange(a, b):
    if libc.renameat2(AT_FDCWD, a.encode(), AT_FDCWD, b.encode(), RENAME_EXCHANGE) != 0:
        sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
'''

# Plants a volume of hers, and under its container's name one of: a link
# to target, a directory, a FIFO, a file of hers.
PLANT = r'''
import os, sys
kind, volume, text, target = sys.argv[1:]
with open(volume, "w") as f:
    f.write(text)
composed = volume + ".zel"
if kind == "symbolic link":
    os.symlink(target, composed)
elif kind == "directory":
    os.mkdir(composed)
    with open(os.path.join(composed, "hers"), "w") as f:
        f.write("hers")
elif kind == "FIFO":
    os.mkfifo(composed, 0o666)
else:
    with open(composed, "w") as f:
        f.write("her own file")
'''

# At the first line of the record, the directory goes aside and a link to
# target takes its place.
SWAP_ONCE = HER_HELPERS + r'''
record, directory, target = sys.argv[1:]
for _ in changes(record):
    if os.path.exists(record) and os.path.getsize(record) > 0:
        os.rename(directory, directory + ".moved")
        os.symlink(target, directory)
        print("swapped", flush=True)
        break
'''

# At each new line of the record, the directory and a link to target
# trade places.
EXCHANGE_EACH_LINE = HER_HELPERS + r'''
record, directory, target = sys.argv[1:]
os.symlink(target, directory + ".swap")
for _ in changes(record):
    exchange(directory, directory + ".swap")
    print("exchanged", flush=True)
'''

# Once the record is first written (the walk is over), each named file in
# turn is replaced with a link to target.
REPLACE = HER_HELPERS + r'''
record, target, *names = sys.argv[1:]
for _ in changes(record, IN_MODIFY):
    break
for name in names:
    os.symlink(target, name + ".staged")
    os.rename(name + ".staged", name)
    print(name, flush=True)
'''


def stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()


def said(stderr, path, word):
    """The lines of standard error that name path with word."""
    return [line for line in stderr.splitlines() if path in line and word in line]


def last_lines(text):
    """Each path's last status in a record of "status<TAB>path" lines."""
    last = {}
    for line in text.splitlines():
        status, _, path = line.partition("\t")
        last[path] = status
    return last


class Hostile(unittest.TestCase):
    # What went where it should not is listed whole.
    maxDiff = None

    # Each case skips on its own, so that the script says 77 when all did.
    @classmethod
    def setUpClass(cls):
        cls.why = problem()
        if cls.why:
            return
        stack = contextlib.ExitStack()
        cls.addClassCleanup(stack.close)
        try:
            cls.her = stack.enter_context(throwaway_user())
        except unittest.SkipTest as skipped:
            cls.why = str(skipped)

    def setUp(self):
        if self.why:
            self.skipTest(self.why)
        self.scratch = tempfile.mkdtemp(prefix="raw2zel-hostile-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        os.chmod(self.scratch, 0o755)
        self.work = os.path.join(self.scratch, "work")
        self.secrets = os.path.join(self.scratch, "secret")

    def path(self, name):
        return os.path.join(self.work, name)

    def fresh_tree(self, work_mode=0o755):
        """Lays out the working directory and root's secrets anew:
        work/data/shared is hers to share, secret/ is root's alone."""
        for directory in (self.work, self.secrets):
            if os.path.lexists(directory):
                shutil.rmtree(directory)
        os.mkdir(self.secrets, 0o700)
        os.chmod(self.secrets, 0o700)
        os.makedirs(self.path("data/shared"))
        for directory, mode in [(self.work, work_mode), (self.path("data"), 0o755),
                                (self.path("data/shared"), 0o2775)]:
            os.chown(directory, 0, self.her.gid if mode & 0o020 else 0)
            os.chmod(directory, mode)

    def write(self, path, data, mode=0o644):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def secret(self, name, data=None, mode=0o600):
        """A file of root's outside the tree; its path."""
        path = os.path.join(self.secrets, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.write(path, data if data is not None else b"root's own " + name.encode() + b"\n",
                   mode)
        return path

    def assertUntouched(self, path, data, mode=0o600):
        """Root's file outside the tree is there as it was made."""
        self.assertTrue(os.path.lexists(path), f"root's file outside the tree was removed: {path}")
        status = os.lstat(path)
        with open(path, "rb") as f:
            now = f.read()
        if (stat.S_ISREG(status.st_mode), status.st_uid, stat.S_IMODE(status.st_mode),
                now) != (True, 0, mode, data):
            self.fail(f"root's file outside the tree was changed: {path} is now "
                      f"{stat.filemode(status.st_mode)}, owner {status.st_uid}, {len(now)} bytes "
                      f"starting {now[:48]!r}, where it was {stat.filemode(stat.S_IFREG | mode)}, "
                      f"owner 0, {data!r}")

    def as_her(self):
        return ["setpriv", f"--reuid={self.her.uid}", f"--regid={self.her.gid}", "--clear-groups"]

    def she_runs(self, code, *args):
        """Runs Python code as her in the working directory; what it printed."""
        result = subprocess.run([*self.as_her(), PYTHON, "-c", code, *args], cwd=self.work,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def she_watches(self, code, *args):
        """Starts Python code of hers in the working directory; returns once
        it says its watch is in place."""
        process = subprocess.Popen([*self.as_her(), PYTHON, "-c", code, *args], cwd=self.work,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Cleanups run last first: her pipes are closed once she is stopped.
        self.addCleanup(process.stderr.close)
        self.addCleanup(process.stdout.close)
        self.addCleanup(stop, process)
        ready, _, _ = select.select([process.stdout], [], [], 30)
        line = process.stdout.readline() if ready else b""
        if line != b"ready\n":
            stop(process)
            self.fail("her watcher did not start: " + process.stderr.read().decode())
        return process

    def what_she_did(self, process):
        """Ends her watcher if it still runs; the lines it printed."""
        stop(process)
        return process.stdout.read().decode().splitlines()

    def step(self, *args, traced=None):
        """Runs zel-batch as root in the working directory under umask 022,
        in a session of its own; one still running after its time is ended
        with all its workers, and fails the case."""
        command = [os.path.join(BUILD, "zel-batch"), *args]
        environment, timeout = None, STEP_TIMEOUT
        if traced:
            command = ["strace", "-f", "-o", "/dev/null", *traced, *command]
            environment, timeout = traced_environment(), TRACED_TIMEOUT
        process = subprocess.Popen(command, cwd=self.work, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=environment,
                                   umask=0o022, start_new_session=True)
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            stdout = None
        if stdout is None:
            self.fail(f"zel-batch {' '.join(args)} still ran after {timeout} s, waiting on what "
                      f"she planted; standard error: {stderr}")
        return subprocess.CompletedProcess(command, process.returncode, stdout, stderr)

    def record(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def containers_holding(self, data):
        """Every container below the working directory whose bytes hold data."""
        found = []
        for directory, _, files in os.walk(self.work):
            for name in files:
                path = os.path.join(directory, name)
                if name.endswith(".zel") and os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        if data in f.read():
                            found.append(os.path.relpath(path, self.work))
        return found


class ContainerNameTest(Hostile):
    """The name a container would take is hers already."""

    def test_a_taken_container_name_is_a_conflict(self):
        # (what stands under the container's name)
        for protected, switch in protected_symlinks_settings():
            with switch():
                for kind in ["symbolic link", "directory", "FIFO", "another user's file"]:
                    with self.subTest(kind, protected_symlinks=protected):
                        self.check_conflict(kind)

    def check_conflict(self, kind):
        self.fresh_tree()
        target = self.secret("precious")
        volume = "data/shared/evil_4x5x6x16u"
        composed = volume + ".zel"
        self.she_runs(PLANT, kind, volume, HER_TEXT.decode(), target)
        # One of root's own beside it, which converts and goes as usual.
        self.write(self.path("data/shared/fine_4x5x6x16u"), samples(1))
        result = self.step("convert", "--remove-files", "data")
        self.assertUntouched(target, b"root's own precious\n")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertTrue(said(result.stderr, volume, "conflict"),
                        f"no line names {volume} as a conflict: {result.stderr}")
        with open(self.path(volume), "rb") as f:
            self.assertEqual(f.read(), HER_TEXT, "her volume was removed or changed")
        status = os.lstat(self.path(composed))
        if kind == "symbolic link":
            self.assertEqual(os.readlink(self.path(composed)), target)
        elif kind == "directory":
            self.assertEqual(os.listdir(self.path(composed)), ["hers"])
        elif kind == "FIFO":
            self.assertTrue(stat.S_ISFIFO(status.st_mode))
        else:
            with open(self.path(composed), "rb") as f:
                self.assertEqual((f.read(), status.st_uid), (b"her own file", self.her.uid))
        failed = [line.partition("\t")[2] for line in self.record("pack-failed.tsv").splitlines()]
        self.assertIn(volume, failed)
        self.assertFalse(os.path.lexists(self.path("data/shared/fine_4x5x6x16u")))
        with open(self.path("data/shared/fine_4x5x6x16u.zel"), "rb") as f:
            self.assertEqual(f.read(), HEADER_4x5x6x16u + samples(1))

    def test_unpack_onto_a_planted_link(self):
        for protected, switch in protected_symlinks_settings():
            with switch(), self.subTest(protected_symlinks=protected):
                self.fresh_tree()
                target = self.secret("precious")
                self.write(self.path("data/shared/x.zel"), HEADER_4x5x6x16u + samples(2))
                back = self.path("back/data/shared")
                os.makedirs(back)
                os.chown(back, 0, self.her.gid)
                os.chmod(back, 0o2775)
                self.she_runs("import os, sys; os.symlink(sys.argv[1], sys.argv[2])", target,
                              "back/data/shared/x_4x5x6x16u")
                self.step("unpack", "back", "data/shared/x.zel")
                self.assertUntouched(target, b"root's own precious\n")


class RetireSwapTest(Hostile):
    """A directory of the tree traded for a link to a directory outside it,
    with files of the same names, between retire's last look at an original
    and its removal."""

    def lay_out(self, count):
        """root's originals in data/shared/sub, and their namesakes in
        secret/twin; the originals' identities by path."""
        self.fresh_tree()
        os.mkdir(self.path("data/shared/sub"))
        names = [f"v{i:03}_4x5x6x16u" for i in range(count)]
        for i, name in enumerate(names):
            self.write(self.path(f"data/shared/sub/{name}"), samples(i))
            self.secret(f"twin/{name}", b"twin " + name.encode() + b"\n", 0o644)
        return {f"data/shared/sub/{name}": os.lstat(self.path(f"data/shared/sub/{name}"))
                for name in names}

    def check_removals(self, originals):
        """Nothing outside the tree went; an original is gone from the tree
        exactly where its last line in retired.tsv says retired."""
        twins = os.path.join(self.secrets, "twin")
        outside = {}
        for path in originals:
            twin = os.path.join(twins, os.path.basename(path))
            if not os.path.lexists(twin):
                outside[twin] = "removed"
            else:
                with open(twin, "rb") as f:
                    if f.read() != b"twin " + os.path.basename(path).encode() + b"\n":
                        outside[twin] = "changed"
        standing = set()
        for directory, _, files in os.walk(self.path("data")):
            for name in files:
                status = os.lstat(os.path.join(directory, name))
                standing.add((status.st_dev, status.st_ino))
        last = last_lines(self.record("retired.tsv"))
        removed_unsaid = [path for path, status in originals.items()
                          if (status.st_dev, status.st_ino) not in standing
                          and last.get(path) != "retired"]
        said_but_standing = [path for path, status in originals.items()
                             if (status.st_dev, status.st_ino) in standing
                             and last.get(path) == "retired"]
        problems = {"root's files outside the tree, removed or changed": outside,
                    "originals gone without a retired line": removed_unsaid,
                    "originals still in the tree, retired.tsv saying retired": said_but_standing}
        self.assertEqual({what: paths for what, paths in problems.items() if paths}, {})

    def test_a_directory_swapped_while_a_removal_is_held(self):
        why = strace_problem()
        if why:
            self.skipTest(why)
        hold = ["-e", "trace=unlink,unlinkat", "-e",
                "inject=unlink,unlinkat:delay_enter=200000"]
        for protected, switch in protected_symlinks_settings():
            with switch(), self.subTest(protected_symlinks=protected):
                originals = self.lay_out(8)
                watcher = self.she_watches(SWAP_ONCE, "retired.tsv", "data/shared/sub",
                                           os.path.join(self.secrets, "twin"))
                result = self.step("convert", "--remove-files", "data", traced=hold)
                self.assertEqual(self.what_she_did(watcher), ["swapped"], result.stderr)
                self.check_removals(originals)

    def test_a_directory_exchanged_at_each_line(self):
        runs, count = 5, 300
        for protected, switch in protected_symlinks_settings():
            with switch():
                for run in range(runs):
                    with self.subTest(run=run, protected_symlinks=protected):
                        originals = self.lay_out(count)
                        watcher = self.she_watches(EXCHANGE_EACH_LINE, "retired.tsv",
                                                   "data/shared/sub",
                                                   os.path.join(self.secrets, "twin"))
                        result = self.step("convert", "--remove-files", "data")
                        exchanged = len(self.what_she_did(watcher))
                        print(f"protected_symlinks {protected}, run {run}: {exchanged} exchanges",
                              file=sys.stderr)
                        self.assertGreater(exchanged, 0, result.stderr)
                        self.check_removals(originals)


class RecordTest(Hostile):
    """The working directory is writable by her group: she plants links,
    a FIFO and a file of her own under the names of the records."""

    def test_a_record_name_that_she_planted(self):
        # (record, what she plants under its name, the step, why it is refused)
        cases = [("pack.list", "symbolic link", ["convert", "data"], "a symbolic link"),
                 ("left-out.tsv", "symbolic link", ["convert", "data"], "a symbolic link"),
                 ("pack.tsv", "symbolic link", ["convert", "data"], "a symbolic link"),
                 ("retired.tsv", "symbolic link", ["convert", "--remove-files", "data"],
                  "a symbolic link"),
                 ("pack.tsv", "FIFO", ["convert", "data"], "not a regular file"),
                 ("pack-failed.tsv", "file of hers", ["convert", "data"], "another user's file")]
        for protected, switch in protected_symlinks_settings():
            with switch():
                for record, kind, step, why in cases:
                    with self.subTest(record=record, kind=kind, protected_symlinks=protected):
                        self.check_record(record, kind, step, why)

    def check_record(self, record, kind, step, why):
        self.fresh_tree(work_mode=0o2775)
        originals = {f"data/shared/v{i}_4x5x6x16u": samples(i) for i in range(2)}
        for path, data in originals.items():
            self.write(self.path(path), data)
        target = self.secret(record)
        if kind == "symbolic link":
            self.she_runs("import os, sys; os.symlink(sys.argv[1], sys.argv[2])", target, record)
        elif kind == "FIFO":
            self.she_runs("import os, sys; os.mkfifo(sys.argv[1], 0o666)", record)
        else:
            self.she_runs("import sys; open(sys.argv[1], 'w').write('hers\\n')", record)
        result = self.step(*step)
        self.assertUntouched(target, b"root's own " + record.encode() + b"\n")
        self.assertEqual(result.returncode, 3, result.stderr)
        # Named in a line of its own, not only in the closing list of records.
        self.assertTrue([line for line in result.stderr.splitlines()
                         if record in line and "records in the working directory" not in line],
                        f"no line names {record}: {result.stderr}")
        self.assertIn(f"{record}: refused: {why} stands at the record's name", result.stderr)
        # Nothing goes without its record.
        for path, data in originals.items():
            with open(self.path(path), "rb") as f:
                self.assertEqual(f.read(), data, path)


class SwappedOriginalTest(Hostile):
    """A listed original replaced, after the walk, with a link to a file of
    root's (0644, in a 0700 directory) that she cannot read: no container
    may hold its bytes, and the run says the file changed."""

    SECRET = (b"root's eyes only: " * 14)[:240]

    def secret_behind_a_closed_door(self):
        return self.secret("inner/readable", self.SECRET, 0o644)

    def test_an_original_replaced_while_its_open_is_held(self):
        why = strace_problem()
        if why:
            self.skipTest(why)
        victim = "data/shared/v_4x5x6x16u"
        # Its open is held, by its listed path or by its name in a directory
        # opened before.
        hold = ["-P", victim, "-P", os.path.basename(victim), "-e", "trace=open,openat,openat2",
                "-e", "inject=open,openat,openat2:delay_enter=1000000"]
        for protected, switch in protected_symlinks_settings():
            with switch(), self.subTest(protected_symlinks=protected):
                self.fresh_tree()
                target = self.secret_behind_a_closed_door()
                names = ["data/shared/a_4x5x6x16u", victim, "data/shared/z_4x5x6x16u"]
                for i, name in enumerate(names):
                    self.write(self.path(name), samples(i))
                watcher = self.she_watches(REPLACE, "pack.tsv", target, victim)
                result = self.step("convert", "data", traced=hold)
                self.assertEqual(self.what_she_did(watcher), [victim], result.stderr)
                self.assertUntouched(target, self.SECRET, 0o644)
                holding = self.containers_holding(self.SECRET)
                if holding:
                    self.fail(f"{', '.join(holding)} holds root's file from outside the tree")
                self.assertEqual(last_lines(self.record("pack.tsv")),
                                 {names[0]: "0", victim: "1", names[2]: "0"}, result.stderr)
                self.assertTrue(said(result.stderr, victim, "changed"),
                                f"no line names {victim} as changed: {result.stderr}")

    def test_originals_replaced_while_the_workers_run(self):
        # From the end of the list backwards, while the workers go forwards.
        names = [f"data/shared/v{i:03}_4x5x6x16u" for i in range(300)]
        for protected, switch in protected_symlinks_settings():
            with switch(), self.subTest(protected_symlinks=protected):
                self.fresh_tree()
                target = self.secret_behind_a_closed_door()
                for i, name in enumerate(names):
                    self.write(self.path(name), samples(i))
                watcher = self.she_watches(REPLACE, "pack.tsv", target, *reversed(names))
                result = self.step("convert", "data")
                replaced = self.what_she_did(watcher)
                self.assertUntouched(target, self.SECRET, 0o644)
                holding = self.containers_holding(self.SECRET)
                print(f"protected_symlinks {protected}: {len(replaced)} replaced, "
                      f"{len(holding)} containers of root's file", file=sys.stderr)
                if holding:
                    self.fail(f"{len(holding)} containers hold root's file from outside the tree, "
                              f"{', '.join(holding[:3])} among them")
                # Each replaced file was converted from its original, opened
                # before she came, or is said to have changed.
                statuses = last_lines(self.record("pack.tsv"))
                for name in replaced:
                    if statuses.get(name) == "0":
                        with open(self.path(name + ".zel"), "rb") as f:
                            self.assertEqual(f.read()[6:], samples(names.index(name)), name)
                    else:
                        self.assertEqual(statuses.get(name), "1", name)
                        self.assertTrue(said(result.stderr, name, "changed"), name)


class IntoTest(Hostile):
    """--into makes the directories of the other tree no more open than the
    tree's own."""

    def test_a_private_directory_stays_private(self):
        # (the mode of data, of data/private)
        cases = [(0o755, 0o700), (0o750, 0o710)]
        for protected, switch in protected_symlinks_settings():
            with switch():
                for data_mode, private_mode in cases:
                    with self.subTest(data=oct(data_mode), private=oct(private_mode),
                                      protected_symlinks=protected):
                        self.check_private(data_mode, private_mode)

    def check_private(self, data_mode, private_mode):
        self.fresh_tree()
        shutil.rmtree(self.path("data/shared"))
        os.mkdir(self.path("data/private"))
        self.write(self.path("data/private/v_4x5x6x16u"), samples(3), 0o644)
        os.chmod(self.path("data/private"), private_mode)
        os.chmod(self.path("data"), data_mode)
        result = self.step("convert", "--into", "out", "data")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("out/data/private/v_4x5x6x16u.zel"), "rb") as f:
            self.assertEqual(f.read(), HEADER_4x5x6x16u + samples(3))
        # No more open than the tree's own, less the umask.
        problems = []
        for directory, mode in [("out/data", data_mode), ("out/data/private", private_mode)]:
            made = stat.S_IMODE(os.stat(self.path(directory)).st_mode)
            if made & ~(mode & ~0o022):
                problems.append(f"{directory} is {oct(made)}, where the tree's is {oct(mode)}")
        read = self.she_runs(
            "import sys\ntry:\n    open(sys.argv[1], 'rb').read()\n    print('read')\n"
            "except OSError:\n    print('refused')", "out/data/private/v_4x5x6x16u.zel")
        if read.strip() != "refused":
            problems.append("she read out/data/private/v_4x5x6x16u.zel")
        self.assertEqual(problems, [])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
