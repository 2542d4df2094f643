# SPDX-License-Identifier: MIT
"""What a file that save() replaces keeps, as raw2zel keeps it: its owner,
group, ACL and mode from the new file's first instant, never readable by
anyone who could not read the old one; and a link at the name is written
through. Cases that act as another user need root and setpriv, and use a
uid that has no account."""

import contextlib
import errno
import os
import shutil
import stat
import subprocess
import sys
import tempfile

import numpy as np
import pytest

import zel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from machine_state import machine_problem, sysctl  # noqa: E402

OTHER = 4242  # a uid with no account
DEBIAN_PYTHON = "/usr/bin/python3"
PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(zel.__file__)))


def volume(shape=(3, 4, 5), start=0):
    return (np.arange(np.prod(shape)).reshape(shape) + start).astype(np.uint16)


def container(samples):
    z, h, w = samples.shape
    return bytes([w & 255, w >> 8, h & 255, h >> 8, z, 16]) + samples.astype("<u2").tobytes()


def as_user(uid):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def other_user_problem():
    if os.geteuid() != 0:
        return "needs root, to act as another user"
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is needed to act as another user"
    if not os.path.exists(DEBIAN_PYTHON):
        return f"{DEBIAN_PYTHON} is needed to run as another user"
    return None


@pytest.fixture
def shared():
    """A scratch directory that another user may enter and list (pytest's
    own are private to their owner)."""
    directory = tempfile.mkdtemp(prefix="zel-replacing-")
    try:
        os.chmod(directory, 0o755)
        yield directory
    finally:
        shutil.rmtree(directory)


def facl(path):
    return subprocess.run(["getfacl", "-cpn", str(path)], capture_output=True, check=True).stdout


def setfacl(*args):
    result = subprocess.run(["setfacl", *map(str, args)], capture_output=True)
    if result.returncode != 0:
        pytest.skip("no ACLs here: " + result.stderr.decode().strip())


@pytest.fixture
def acls():
    missing = [tool for tool in ("getfacl", "setfacl") if shutil.which(tool) is None]
    if missing:
        pytest.skip(f"{', '.join(missing)} not installed (Debian: acl)")


# ---- The new file's first instant.

# Run as another user: lists the directory over and over, opens whatever
# it finds, and prints each name it could open, once.
POLLER = r'''
import os, sys
os.chdir(sys.argv[1])
print("ready", flush=True)
opened = set()
while True:
    for name in os.listdir("."):
        try:
            os.close(os.open(name, os.O_RDONLY))
        except OSError:
            continue
        if name not in opened:
            opened.add(name)
            print(name, flush=True)
'''


def test_another_user_never_opens_a_private_files_replacement(shared):
    problem = other_user_problem()
    if problem:
        pytest.skip(problem)
    path = os.path.join(shared, "v_5x4x3x16u")
    with open(os.path.join(shared, "probe"), "wb"):
        pass  # readable by all: shows that the poller does open what it may
    zel.save(path, volume())
    os.chmod(path, 0o600)
    poller = subprocess.Popen([*as_user(OTHER), DEBIAN_PYTHON, "-c", POLLER, shared],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert poller.stdout.readline() == "ready\n"
        for n in range(800):
            if n % 2:
                zel.save(path, volume(start=n))
            else:
                zel.save_raw(os.path.join(shared, "v"), volume(start=n))
    finally:
        poller.terminate()
        opened = poller.communicate()[0].split()
    assert opened == ["probe"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert sorted(os.listdir(shared)) == ["probe", "v_5x4x3x16u"]


def test_the_replacing_file_is_private_before_it_gets_the_old_files_owner(tmp_path, monkeypatch):
    """The first step after its creation gives the new file the old one's
    owner: until then it must be private whatever the umask."""
    path = tmp_path / "v.zel"
    zel.save(path, volume())
    os.chmod(path, 0o600)
    modes = []
    real_fchown = os.fchown

    def fchown(fd, uid, gid):
        modes.append(stat.S_IMODE(os.fstat(fd).st_mode))
        real_fchown(fd, uid, gid)

    monkeypatch.setattr(os, "fchown", fchown)
    old_umask = os.umask(0)
    try:
        zel.save(path, volume(start=1))
    finally:
        os.umask(old_umask)
    assert modes == [0o600]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert path.read_bytes() == container(volume(start=1))


# ---- ACLs.


def test_a_replaced_file_keeps_its_acl_and_its_mask_stays_a_mask(tmp_path, acls):
    """The group bits of a file with an ACL are its mask: given to a file
    without the ACL, they would open it to the owning group."""
    path = tmp_path / "v.zel"
    zel.save(path, volume())
    os.chmod(path, 0o640)
    setfacl("-m", f"u:{OTHER}:rw,g::---", path)
    before = facl(path)
    zel.save(path, volume(start=1))
    assert facl(path) == before
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o660
    raw = zel.save_raw(tmp_path / "r", volume())
    setfacl("-m", f"u:{OTHER}:r,g::---", raw)
    before = facl(raw)
    zel.save_raw(tmp_path / "r", volume(start=2))
    assert facl(raw) == before
    assert zel.load_raw(raw)[0, 0, 0] == 2


def test_a_default_acl_does_not_open_a_private_file(tmp_path, acls, monkeypatch):
    """The directory's default ACL would give a user the new file that the
    old one, which has no ACL, kept from her; and it is gone before the
    mode is set, which would open its entries for a moment."""
    path = tmp_path / "v.zel"
    zel.save(path, volume())
    os.chmod(path, 0o600)
    before = facl(path)
    setfacl("-d", "-m", f"u:{OTHER}:rw,g::r,o::r", tmp_path)
    acl_at_the_mode = []
    real_fchmod = os.fchmod

    def fchmod(fd, mode):
        try:
            acl_at_the_mode.append(os.getxattr(fd, "system.posix_acl_access"))
        except OSError:
            acl_at_the_mode.append(None)
        real_fchmod(fd, mode)

    monkeypatch.setattr(os, "fchmod", fchmod)
    zel.save(path, volume(start=1))
    assert acl_at_the_mode == [None]
    assert facl(path) == before
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    # A new name takes the default ACL, as any new file does.
    zel.save(tmp_path / "new.zel", volume())
    assert f"user:{OTHER}:rw-".encode() in facl(tmp_path / "new.zel")


@pytest.mark.skipif(not hasattr(os, "getxattr"), reason="no extended attributes here")
def test_a_file_system_without_acls_has_none_to_keep(tmp_path, monkeypatch):
    def unsupported(*args, **options):
        raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))

    path = tmp_path / "v.zel"
    zel.save(path, volume())
    os.chmod(path, 0o640)
    monkeypatch.setattr(os, "getxattr", unsupported)
    zel.save(path, volume(start=1))
    assert path.read_bytes() == container(volume(start=1))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


@pytest.mark.skipif(not hasattr(os, "getxattr"), reason="no extended attributes here")
def test_an_acl_that_cannot_be_read_keeps_the_old_file(tmp_path, monkeypatch):
    """As raw2zel: the new file's access cannot be known to be no wider."""
    def failing(*args, **options):
        raise OSError(errno.EIO, os.strerror(errno.EIO))

    path = tmp_path / "v.zel"
    zel.save(path, volume())
    monkeypatch.setattr(os, "getxattr", failing)
    with pytest.raises(OSError) as caught:
        zel.save(path, volume(start=1))
    assert caught.value.errno == errno.EIO
    assert path.read_bytes() == container(volume())
    assert os.listdir(tmp_path) == ["v.zel"]


# ---- Links.


def test_a_link_at_the_name_is_written_through(inside):
    os.mkdir("sub")
    zel.save("real.zel", volume())
    os.chmod("real.zel", 0o640)
    os.symlink("real.zel", "link.zel")
    # A chain, each link relative to its own directory.
    os.symlink("sub/next", "chain.zel")
    os.symlink("../real.zel", "sub/next")
    for name, start in [("link.zel", 1), ("chain.zel", 2)]:
        zel.save(name, volume(start=start))
        assert open("real.zel", "rb").read() == container(volume(start=start)), name
    assert os.readlink("link.zel") == "real.zel"
    assert os.readlink("chain.zel") == "sub/next"
    assert stat.S_IMODE(os.stat("real.zel").st_mode) == 0o640
    assert sorted(os.listdir(".")) == ["chain.zel", "link.zel", "real.zel", "sub"]
    assert os.listdir("sub") == ["next"]


def test_a_dangling_link_gets_its_target_created(inside):
    os.mkdir("sub")
    os.symlink("sub/made.zel", "dangling.zel")
    os.symlink(os.path.abspath("sub/r_5x4x3x16u"), "r_5x4x3x16u")
    zel.save(b"dangling.zel", volume())
    assert zel.save_raw("r", volume(start=3)) == "r_5x4x3x16u"
    assert os.readlink("dangling.zel") == "sub/made.zel"
    assert open("sub/made.zel", "rb").read() == container(volume())
    assert os.path.islink("r_5x4x3x16u")
    assert zel.load_raw("sub/r_5x4x3x16u")[0, 0, 0] == 3
    assert sorted(os.listdir("sub")) == ["made.zel", "r_5x4x3x16u"]


def test_a_link_loop_is_an_error_that_leaves_it(inside):
    os.symlink("b.zel", "a.zel")
    os.symlink("a.zel", "b.zel")
    with pytest.raises(OSError) as caught:
        zel.save("a.zel", volume())
    assert "a.zel" in str(caught.value)
    assert os.readlink("a.zel") == "b.zel" and os.readlink("b.zel") == "a.zel"
    assert sorted(os.listdir(".")) == ["a.zel", "b.zel"]


def test_another_users_link_in_a_sticky_shared_directory_is_not_followed(shared):
    """As the kernel's fs.protected_symlinks refuses it to open(): such a
    link aims the writer's own file at a place the link's owner picked."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to give a link to another user")
    protected = open("/proc/sys/fs/protected_symlinks").read().strip() != "0"
    problem = None if protected else machine_problem("fs.protected_symlinks")
    if problem:
        pytest.skip(problem)
    victim = os.path.join(shared, "victim.zel")
    zel.save(victim, volume())
    sticky = os.path.join(shared, "tmp")
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    link = os.path.join(sticky, "out.zel")
    os.symlink(victim, link)
    os.lchown(link, OTHER, OTHER)
    with contextlib.nullcontext() if protected else sysctl("fs.protected_symlinks", 1):
        with pytest.raises(PermissionError) as caught:
            zel.save(link, volume(start=5))
    assert caught.value.filename == link
    assert open(victim, "rb").read() == container(volume())
    assert os.readlink(link) == victim
    assert os.listdir(sticky) == ["out.zel"]


# ---- Files the writer cannot give their owner.

SAVER = r'''
import sys
import numpy as np
import zel
try:
    zel.save(sys.argv[1], np.full((2, 3, 4), 7, np.uint16))
except OSError as error:
    print(type(error).__name__)
'''


def test_a_file_that_would_change_hands_is_written_where_it_stands(shared):
    """As raw2zel: another user's file, or one of a group the writer is not
    in, keeps its owner and group, its data rewritten in place."""
    problem = other_user_problem()
    if problem:
        pytest.skip(problem)
    os.chmod(shared, 0o777)
    # The checkout may lie where she cannot read (a private temporary
    # directory): she imports a copy of the package.
    copy = tempfile.TemporaryDirectory(prefix="zel-package-")
    os.chmod(copy.name, 0o755)
    readable = os.path.join(copy.name, "package")
    shutil.copytree(os.path.join(PACKAGE, "zel"), os.path.join(readable, "zel"))
    cases = [("root's writable file", 0, 0, 0o666, ""),
             ("own file of root's group", OTHER, 0, 0o660, ""),
             ("root's read-only file", 0, 0, 0o644, "PermissionError\n")]
    for case, uid, gid, mode, printed in cases:
        path = os.path.join(shared, "v.zel")
        zel.save(path, volume())
        os.chown(path, uid, gid)
        os.chmod(path, mode)
        before = os.stat(path)
        result = subprocess.run([*as_user(OTHER), DEBIAN_PYTHON, "-c", SAVER, path],
                                env={**os.environ, "PYTHONPATH": readable},
                                capture_output=True, text=True)
        assert (result.returncode, result.stdout) == (0, printed), (case, result.stderr)
        after = os.stat(path)
        assert (after.st_ino, after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == \
            (before.st_ino, uid, gid, mode), case
        expected = volume() if printed else np.full((2, 3, 4), 7, np.uint16)
        assert open(path, "rb").read() == container(expected), case
        assert os.listdir(shared) == ["v.zel"], case
        os.unlink(path)
