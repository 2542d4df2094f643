# SPDX-License-Identifier: MIT
"""What the benchmark scripts share: an ext4 image mounted through a loop
device, where syncs cost what they cost on a disk (on tmpfs they are
free), and the sections they write into docs/benchmarks.md."""

import contextlib
import os
import re
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def loop_problem():
    """Why no image can be mounted here, or None."""
    if os.geteuid() != 0 or shutil.which("losetup") is None:
        return "needs root and losetup for a loop-mounted ext4"
    return None


@contextlib.contextmanager
def ext4_image(scratch, name, size, direct_io=False):
    """A fresh ext4 image of size bytes in scratch, mounted at scratch/name
    for the block; unmounted, detached and removed after it. With
    direct_io, the loop device reads and writes its backing file past this
    machine's page cache, so that what is read from it comes from the disk."""
    image = os.path.join(scratch, name + ".img")
    mount_point = os.path.join(scratch, name)
    with open(image, "wb") as f:
        f.truncate(size)
    subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
    options = ["--direct-io=on"] if direct_io else []
    loop = subprocess.run(["losetup", "--find", "--show", *options, image], capture_output=True,
                          text=True, check=True).stdout.strip()
    os.makedirs(mount_point, exist_ok=True)
    try:
        subprocess.run(["mount", loop, mount_point], check=True)
        try:
            yield mount_point
        finally:
            subprocess.run(["umount", mount_point], check=True)
    finally:
        subprocess.run(["losetup", "-d", loop], check=True)
        os.unlink(image)


def write_section(text, begin, end):
    """Puts text, which starts with begin and ends with end, at the end of
    docs/benchmarks.md in place of the section it had between them."""
    path = os.path.join(ROOT, "docs", "benchmarks.md")
    with open(path) as f:
        old = f.read()
    old = re.sub(re.escape(begin) + ".*?" + re.escape(end) + "\n", "", old, flags=re.S)
    with open(path, "w") as f:
        f.write(old.rstrip("\n") + "\n\n" + text)
