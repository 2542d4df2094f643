#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Power cuts while keeping only the containers, on ext4 with its default
options (delayed allocation) through a loop device. A tree of volumes is
converted and its originals removed, two ways: the naive
`raw2zel c f f.zel && rm f` loop, and docs/batch.md's pack then
`zel-batch retire`. The disk's image is copied at instants during the run
and 0, 2, 6 and 12 s after it ends, as a power cut would leave it; each
copy is repaired with e2fsck -y and mounted read-only, and every volume
must be there as its original, byte for byte, or as a container holding
exactly its samples. The naive loop loses volumes, so the test can fail;
retire loses none. Prints the count lost at each instant.

The images, their mount points and loop devices live in the scratch
directory and are unmounted and detached in any case. Usage:
power_cut_test.py BUILD_DIR"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness

BUILD = None
VOLUMES = 40
W, H, Z = 256, 256, 4  # 512 KiB of 16u samples each
AFTER = [0, 2, 6, 12]
IMAGE_BYTES = 160 << 20

NAIVE = ('find data -type f | while IFS= read -r f; do\n'
         '  raw2zel c "$f" "$f.zel" > /dev/null && rm "$f"\n'
         'done')
RETIRE = ("find data -type f > pack.list\n"
          "tr '\\n' '\\0' < pack.list | xargs -0 zel-batch pack > pack.tsv\n"
          "zel-batch retire pack pack.list pack.tsv > retired.tsv")


def volume_name(i):
    return f"data/set{i % 4}/vol{i:02d}_{W}x{H}x{Z}x16u"


def samples(i):
    return bytes((i * 31 + j * 7 + j // 509) & 0xFF for j in range(W * H * Z * 2))


def header():
    return bytes([W & 255, W >> 8, H & 255, H >> 8, Z, 16])


def holds(path, data):
    if not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        return f.read() == data


def problem():
    if os.geteuid() != 0:
        return "needs root, to attach loop devices and mount ext4 images"
    missing = [t for t in ("losetup", "mkfs.ext4", "e2fsck", "mount", "umount")
               if shutil.which(t) is None]
    if missing:
        return f"not installed: {', '.join(missing)}"
    probe = subprocess.run(["losetup", "--find"], capture_output=True)
    return None if probe.returncode == 0 else "no free loop device"


class PowerCutTest(unittest.TestCase):
    def setUp(self):
        reason = problem()
        if reason:
            self.skipTest(reason)
        self._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-power-cut-")
        self.addCleanup(self._scratch.cleanup)
        self.dir = self._scratch.name
        self.environment = dict(os.environ, PATH=BUILD + os.pathsep + os.environ["PATH"])

    def path(self, name):
        return os.path.join(self.dir, name)

    def attach(self, image, mount_point, read_only=False):
        """Mounts the image through a loop device of its own; undone at cleanup."""
        loop = subprocess.run(["losetup", "--find", "--show", *(["-r"] if read_only else []),
                               image], capture_output=True, text=True, check=True).stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", loop], capture_output=True)
        os.makedirs(mount_point, exist_ok=True)
        subprocess.run(["mount", *(["-o", "ro"] if read_only else []), loop, mount_point],
                       check=True)
        return loop

    def detach(self, mount_point, loop):
        subprocess.run(["umount", mount_point], check=True)
        subprocess.run(["losetup", "-d", loop], check=True)

    def disk(self, name):
        """A fresh ext4 image, default options, mounted, holding the tree on disk."""
        image = self.path(name + ".img")
        with open(image, "wb") as f:
            f.truncate(IMAGE_BYTES)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True)
        mount_point = self.path(name)
        loop = self.attach(image, mount_point)
        self.addCleanup(subprocess.run, ["umount", mount_point], capture_output=True)
        for i in range(VOLUMES):
            path = os.path.join(mount_point, volume_name(i))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(samples(i))
        os.sync()
        return image, mount_point, loop

    def cut(self, image, label, cuts):
        """What a power cut now would leave: the image as the disk holds it."""
        copy = self.path(f"cut-{len(cuts)}.img")
        subprocess.run(["cp", "--sparse=always", image, copy], check=True)
        cuts.append((label, copy))

    def run_with_cuts(self, name, script):
        image, mount_point, loop = self.disk(name)
        cuts = []
        run = subprocess.Popen(["sh", "-c", script], cwd=mount_point, env=self.environment)
        while run.poll() is None and len(cuts) < 3:
            self.cut(image, "during", cuts)
        self.assertEqual(run.wait(timeout=300) in (0, 1), True)
        ended = time.monotonic()
        for seconds in AFTER:
            time.sleep(max(0.0, ended + seconds - time.monotonic()))
            self.cut(image, f"{seconds} s after", cuts)
        final = self.volumes_lost(mount_point)
        originals = sum(os.path.exists(os.path.join(mount_point, volume_name(i)))
                        for i in range(VOLUMES))
        self.detach(mount_point, loop)
        return final, originals, [(label, self.lost_after_repair(copy)) for label, copy in cuts]

    def volumes_lost(self, top):
        """Volumes present neither as their original nor as a container of them."""
        lost = 0
        for i in range(VOLUMES):
            original = os.path.join(top, volume_name(i))
            whole = [(original, samples(i)), (original + ".zel", header() + samples(i))]
            if not any(holds(path, data) for path, data in whole):
                lost += 1
        return lost

    def lost_after_repair(self, copy):
        repaired = subprocess.run(["e2fsck", "-fy", copy], capture_output=True, text=True)
        # 1 and 2: errors corrected; 4 and above: left uncorrected.
        self.assertLess(repaired.returncode, 4, repaired.stdout)
        mount_point = self.path("check")
        loop = self.attach(copy, mount_point, read_only=True)
        try:
            return self.volumes_lost(mount_point)
        finally:
            self.detach(mount_point, loop)
            os.unlink(copy)

    def test_retire_never_loses_a_volume_where_the_naive_loop_does(self):
        naive_final, naive_left, naive = self.run_with_cuts("naive", NAIVE)
        retire_final, retire_left, retire = self.run_with_cuts("retire", RETIRE)
        print(f"\nvolumes lost of {VOLUMES}, at each power cut:", file=sys.stderr)
        for what, cuts in [("raw2zel c f f.zel && rm f", naive), ("zel-batch retire", retire)]:
            print(f"  {what}: " + ", ".join(f"{label} {lost}" for label, lost in cuts),
                  file=sys.stderr)
        self.assertEqual((naive_final, retire_final), (0, 0), "without a power cut, none")
        self.assertEqual((naive_left, retire_left), (0, 0), "both removed every original")
        self.assertEqual([lost for _, lost in retire], [0] * len(retire))
        # The naive loss needs the container's data to wait for writeback
        # longer than the journal takes to commit the removal.
        with open("/proc/sys/vm/dirty_expire_centisecs") as f:
            expire = int(f.read())
        if expire >= 1500:
            self.assertGreater(max(lost for _, lost in naive), 0, "the naive loop lost nothing")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
