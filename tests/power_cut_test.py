#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Power cuts on disk images through loop devices, two ways.

Keeping only the containers, on ext4 with its default
options (delayed allocation). A tree of volumes is
converted and its originals removed, two ways: the naive
`raw2zel c f f.zel && rm f` loop, and docs/batch.md's pack then
`zel-batch retire`. The disk's image is copied at instants during the run
and 0, 2, 6 and 12 s after it ends, as a power cut would leave it; each
copy is repaired with e2fsck -y and mounted read-only, and every volume
must be there as its original, byte for byte, or as a container holding
exactly its samples. The naive loop loses volumes, so the test can fail;
retire loses none. Prints the count lost at each instant.

Replacing containers, on ext4 (default options, and mounted
noauto_da_alloc, which turns off its heuristic for renames over a file),
xfs and btrfs: existing containers are each replaced by a run of raw2zel,
and the disk's image is copied 0 and 6 s after the runs and right after
another program fsyncs a file of its own on the same file system, which
commits the journal or log and any rename in it. Each copy is replayed by
mounting it, and every container must be the old one or the new one,
whole: a rename that reached the disk before the new file's data leaves
it empty. The same for the Python package's zel.save on ext4 mounted
noauto_da_alloc and xfs. Prints old/new/empty counts at each instant.

The images, their mount points and loop devices live in the scratch
directory and are unmounted and detached in any case. Usage:
power_cut_test.py BUILD_DIR"""

import functools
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


# The replacements: small containers, since what fails is the rename's
# order with the data, not the amount.
REPLACED = 40
REPLACED_SIZE = (128, 128, 1)
REPLACING_IMAGE_BYTES = 320 << 20  # xfs takes no less than 300 MiB
FILE_SYSTEMS = [  # label, mkfs command, mount options
    ("ext4", ["mkfs.ext4", "-q", "-F"], []),
    ("ext4 noauto_da_alloc", ["mkfs.ext4", "-q", "-F"], ["-o", "noauto_da_alloc"]),
    ("xfs", ["mkfs.xfs", "-q", "-f"], []),
    ("btrfs", ["mkfs.btrfs", "-q", "-f"], []),
]
REPLACE = ('i=0; while [ $i -lt {count} ]; do\n'
           '  raw2zel c "vol${{i}}{suffix}" "out${{i}}.zel" > /dev/null || exit 1; i=$((i + 1))\n'
           'done')
# The same replacements by the Python package's zel.save, on the file
# systems where a rename without a sync loses the old file.
SAVE = ("import sys, zel\n"
        "for i in range({count}):\n"
        "    zel.save(f'out{{i}}.zel', zel.load_raw(f'vol{{i}}{suffix}'))\n")
SAVED_ON = ["ext4 noauto_da_alloc", "xfs"]
PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python")


def volume_name(i):
    return f"data/set{i % 4}/vol{i:02d}_{W}x{H}x{Z}x16u"


@functools.lru_cache(maxsize=None)
def samples(i, size=(W, H, Z)):
    count = size[0] * size[1] * size[2] * 2
    return bytes((i * 31 + j * 7 + j // 509) & 0xFF for j in range(count))


def header(size=(W, H, Z)):
    w, h, z = size
    return bytes([w & 255, w >> 8, h & 255, h >> 8, z, 16])


def holds(path, data):
    if not os.path.isfile(path):
        return False
    with open(path, "rb") as f:
        return f.read() == data


def problem(tools=("mkfs.ext4", "e2fsck")):
    if os.geteuid() != 0:
        return "needs root, to attach loop devices and mount disk images"
    missing = [t for t in ("losetup", "mount", "umount", *tools) if shutil.which(t) is None]
    if missing:
        return f"not installed: {', '.join(missing)}"
    probe = subprocess.run(["losetup", "--find"], capture_output=True)
    return None if probe.returncode == 0 else "no free loop device"


class LoopImages(unittest.TestCase):
    """Disk images in a scratch directory, mounted through loop devices of
    their own, and copies of them as a power cut would leave them."""

    def setUp(self):
        reason = problem(self.TOOLS)
        if reason:
            self.skipTest(reason)
        self._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-power-cut-")
        self.addCleanup(self._scratch.cleanup)
        self.dir = self._scratch.name
        self.environment = dict(os.environ, PATH=BUILD + os.pathsep + os.environ["PATH"])

    def path(self, name):
        return os.path.join(self.dir, name)

    def attach(self, image, mount_point, read_only=False, options=()):
        """Mounts the image through a loop device of its own; undone at cleanup."""
        loop = subprocess.run(["losetup", "--find", "--show", *(["-r"] if read_only else []),
                               image], capture_output=True, text=True, check=True).stdout.strip()
        self.addCleanup(subprocess.run, ["losetup", "-d", loop], capture_output=True)
        os.makedirs(mount_point, exist_ok=True)
        self.addCleanup(subprocess.run, ["umount", mount_point], capture_output=True)
        subprocess.run(["mount", *(["-o", "ro"] if read_only else []), *options, loop,
                        mount_point], check=True)
        return loop

    def detach(self, mount_point, loop):
        subprocess.run(["umount", mount_point], check=True)
        subprocess.run(["losetup", "-d", loop], check=True)

    def disk(self, name, files, mkfs=("mkfs.ext4", "-q", "-F"), options=(),
             size=IMAGE_BYTES):
        """A fresh image, mounted, holding files ({path: bytes}) on disk."""
        image = self.path(name + ".img")
        with open(image, "wb") as f:
            f.truncate(size)
        subprocess.run([*mkfs, image], check=True, stdout=subprocess.DEVNULL)
        mount_point = self.path(name)
        loop = self.attach(image, mount_point, options=options)
        for entry, data in files.items():
            path = os.path.join(mount_point, entry)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        os.sync()
        return image, mount_point, loop

    def cut(self, image, label, cuts):
        """What a power cut now would leave: the image as the disk holds it."""
        copy = self.path(f"cut-{len(cuts)}.img")
        subprocess.run(["cp", "--sparse=always", image, copy], check=True)
        cuts.append((label, copy))

    def after_power_cut(self, copy, count, repair=False):
        """Mounts a cut's copy, which replays its journal or log as the
        next boot would, and returns count(mount point)."""
        if repair:
            repaired = subprocess.run(["e2fsck", "-fy", copy], capture_output=True, text=True)
            # 1 and 2: errors corrected; 4 and above: left uncorrected.
            self.assertLess(repaired.returncode, 4, repaired.stdout)
        mount_point = self.path("check")
        loop = self.attach(copy, mount_point, read_only=repair)
        try:
            return count(mount_point)
        finally:
            self.detach(mount_point, loop)
            os.unlink(copy)


class PowerCutTest(LoopImages):
    TOOLS = ("mkfs.ext4", "e2fsck")

    def run_with_cuts(self, name, script):
        tree = {volume_name(i): samples(i) for i in range(VOLUMES)}
        image, mount_point, loop = self.disk(name, tree)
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
        return final, originals, [(label, self.after_power_cut(copy, self.volumes_lost, True))
                                  for label, copy in cuts]

    def volumes_lost(self, top):
        """Volumes present neither as their original nor as a container of them."""
        lost = 0
        for i in range(VOLUMES):
            original = os.path.join(top, volume_name(i))
            whole = [(original, samples(i)), (original + ".zel", header() + samples(i))]
            if not any(holds(path, data) for path, data in whole):
                lost += 1
        return lost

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


class StepPowerCutTest(LoopImages):
    """zel-batch convert --remove-files with its records beside the tree, on
    the same ext4: at every power cut, each original gone has its line."""

    TOOLS = ("mkfs.ext4", "e2fsck")

    def unrecorded(self, top):
        """Originals gone without a "retired" line, and volumes lost."""
        retired = set()
        record = os.path.join(top, "retired.tsv")
        if os.path.exists(record):
            with open(record, errors="replace") as f:
                for line in f:
                    status, _, path = line.rstrip("\n").partition("\t")
                    if status == "retired":
                        retired.add(path)
        gone = [volume_name(i) for i in range(VOLUMES)
                if not os.path.exists(os.path.join(top, volume_name(i)))]
        return (len([name for name in gone if name not in retired]),
                PowerCutTest.volumes_lost(self, top))

    def test_every_removed_original_is_on_record(self):
        tree = {volume_name(i): samples(i) for i in range(VOLUMES)}
        image, mount_point, loop = self.disk("step", tree)
        cuts = []
        run = subprocess.Popen(["zel-batch", "convert", "--remove-files", "data"],
                               cwd=mount_point, env=self.environment, stderr=subprocess.DEVNULL)
        while run.poll() is None and len(cuts) < 3:
            self.cut(image, "during", cuts)
        self.assertEqual(run.wait(timeout=300), 0)
        ended = time.monotonic()
        for seconds in AFTER:
            time.sleep(max(0.0, ended + seconds - time.monotonic()))
            self.cut(image, f"{seconds} s after", cuts)
        self.assertEqual(self.unrecorded(mount_point), (0, 0))
        self.detach(mount_point, loop)
        found = [(label, self.after_power_cut(copy, self.unrecorded, True))
                 for label, copy in cuts]
        print("\nzel-batch convert --remove-files, originals gone off the record and volumes "
              "lost at each power cut: " +
              ", ".join(f"{label} {off}/{lost}" for label, (off, lost) in found),
              file=sys.stderr)
        self.assertEqual([result for _, result in found], [(0, 0)] * len(found))


class ReplacePowerCutTest(LoopImages):
    TOOLS = ()
    OUTCOMES = ("old", "new", "empty", "other")

    def outcomes(self, top):
        """How many containers are the old one, the new one, empty, or anything else."""
        counts = dict.fromkeys(self.OUTCOMES, 0)
        for i in range(REPLACED):
            path = os.path.join(top, f"out{i}.zel")
            if holds(path, header(REPLACED_SIZE) + samples(i + REPLACED, REPLACED_SIZE)):
                counts["old"] += 1
            elif holds(path, header(REPLACED_SIZE) + samples(i, REPLACED_SIZE)):
                counts["new"] += 1
            elif os.path.isfile(path) and os.path.getsize(path) == 0:
                counts["empty"] += 1
            else:
                counts["other"] += 1
        return counts

    def replace_with_cuts(self, name, mkfs, options, by_package=False):
        suffix = "_{}x{}x{}x16u".format(*REPLACED_SIZE)
        tree = {}
        for i in range(REPLACED):
            tree[f"vol{i}{suffix}"] = samples(i, REPLACED_SIZE)
            tree[f"out{i}.zel"] = header(REPLACED_SIZE) + samples(i + REPLACED, REPLACED_SIZE)
        image, mount_point, loop = self.disk(name, tree, mkfs, options, REPLACING_IMAGE_BYTES)
        if by_package:
            script = SAVE.format(count=REPLACED, suffix=suffix)
            subprocess.run(["/usr/bin/python3", "-c", script], cwd=mount_point, check=True,
                           env=dict(self.environment, PYTHONPATH=PACKAGE))
        else:
            script = REPLACE.format(count=REPLACED, suffix=suffix)
            subprocess.run(["sh", "-c", script], cwd=mount_point, env=self.environment,
                           check=True)
        ended = time.monotonic()
        cuts = []
        for seconds in (0, 6):
            time.sleep(max(0.0, ended + seconds - time.monotonic()))
            self.cut(image, f"{seconds} s", cuts)
        # Another program's fsync commits the journal or log, renames included.
        with open(os.path.join(mount_point, "other"), "wb") as f:
            f.write(b"a file of another program")
            os.fsync(f.fileno())
        self.cut(image, "after another fsync", cuts)
        final = self.outcomes(mount_point)
        # A copy of a mounted xfs or btrfs has its UUID, which is mounted
        # only once the original is not.
        self.detach(mount_point, loop)
        return final, [(label, self.after_power_cut(copy, self.outcomes)) for label, copy in cuts]

    def test_a_replaced_container_is_the_old_one_or_the_new_one_after_a_power_cut(self):
        rows = []
        missing = []
        numpy = subprocess.run(["/usr/bin/python3", "-c", "import numpy"],
                               capture_output=True).returncode == 0
        if not numpy:
            missing.append("numpy for /usr/bin/python3 (python3-numpy)")
        runs = [(label, mkfs, options, False) for label, mkfs, options in FILE_SYSTEMS]
        runs += [(label + ", zel.save", mkfs, options, True)
                 for label, mkfs, options in FILE_SYSTEMS if label in SAVED_ON and numpy]
        for label, mkfs, options, by_package in runs:
            if shutil.which(mkfs[0]) is None:
                missing.append(mkfs[0])
                continue
            name = label.replace(" ", "-").replace(",", "")
            final, cuts = self.replace_with_cuts(name, mkfs, options, by_package)
            self.assertEqual(final["new"], REPLACED, f"{label}: without a power cut, all new")
            rows.append((label, cuts))
        print(f"\ncontainers of {REPLACED} replaced, old/new/empty/other, at each power cut:",
              file=sys.stderr)
        for label, cuts in rows:
            print(f"  {label}: " + "; ".join(
                f"{when} " + "/".join(str(counts[o]) for o in self.OUTCOMES)
                for when, counts in cuts), file=sys.stderr)
        for label, cuts in rows:
            for when, counts in cuts:
                self.assertEqual(counts["old"] + counts["new"], REPLACED,
                                 f"{label}, {when}: {counts}")
        if missing:
            self.skipTest(f"not installed: {', '.join(dict.fromkeys(missing))} "
                          "(xfsprogs, btrfs-progs)")


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
