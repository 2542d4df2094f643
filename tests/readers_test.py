#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Opens packed containers in the readers users already have (unu, ITK, VTK,
ParaView, ImageJ) through the headers that zel-nhdr and zel-mhd write and the ImageJ
macro, and checks the dimensions and every sample; and checks the header
writers' own refusals. Each reader's group skips with the reason when the
reader is missing; .ci/run installs them.

Usage: readers_test.py BUILD_DIR SOURCE_DIR [TestClass ...]"""

import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import harness

from atomic_output_test import HIDE_PROC_FDS
from fault_test import traced_environment

BUILD = None
SOURCE = None
W, H, Z = 11, 7, 5  # W of 10 or more: VTK reads a fastest axis under 10 as components
# Per type: the packed token, a base value, and the struct format of one sample.
TYPES = {"16u": (1000, "<H"), "16s": (-300, "<h"), "32f": (0.25, "<f")}
SYSTEM_PYTHON = "/usr/bin/python3"


def expected_samples(token):
    """A distinct value in every voxel, exact in every type: base + 100z + 10y + x."""
    base = TYPES[token][0]
    return [base + 100 * z + 10 * y + x for z in range(Z) for y in range(H) for x in range(W)]


def tool(name):
    return os.path.join(BUILD, name)


class ReaderTest(unittest.TestCase):
    """A scratch directory holding one container of each type, with both
    headers written beside them."""

    def setUp(self):
        self._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-readers-")
        self.dir = self._scratch.name
        for token, (_, fmt) in TYPES.items():
            raw = f"vol{token}_{W}x{H}x{Z}x{token}"
            with open(self.path(raw), "wb") as f:
                f.write(b"".join(struct.pack(fmt, v) for v in expected_samples(token)))
            self.run_in_dir(tool("raw2zel"), "c", raw, f"{token}.zel")
            self.run_in_dir(tool("zel-nhdr"), f"{token}.zel")
            self.run_in_dir(tool("zel-mhd"), f"{token}.zel")

    def tearDown(self):
        self._scratch.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_in_dir(self, *command, check=True, env=None):
        return subprocess.run(command, cwd=self.dir, capture_output=True, check=check,
                              timeout=300, env=env)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()


class UnuTest(ReaderTest):
    def setUp(self):
        self.unu = shutil.which("teem-unu") or shutil.which("unu")
        if self.unu is None:
            self.skipTest("teem's unu is not installed (Debian package teem-apps)")
        super().setUp()

    def test_unu_reads_every_sample_through_the_nhdr(self):
        for token in TYPES:
            with self.subTest(token=token):
                self.run_in_dir(self.unu, "save", "-i", f"{token}.nhdr", "-f", "nrrd", "-e",
                                "raw", "-o", f"{token}-copy.nhdr")
                raw = f"vol{token}_{W}x{H}x{Z}x{token}"
                self.assertEqual(self.read(f"{token}-copy.raw"), self.read(raw))
                copy = self.read(f"{token}-copy.nhdr").decode()
                self.assertIn(f"sizes: {W} {H} {Z}\n", copy)

    def test_header_in_another_directory_names_the_container_by_its_full_path(self):
        os.mkdir(self.path("headers"))
        self.run_in_dir(tool("zel-nhdr"), "16u.zel", "headers/vol.nhdr")
        self.assertIn(f"data file: {self.path('16u.zel')}\n",
                      self.read("headers/vol.nhdr").decode())
        minmax = self.run_in_dir(self.unu, "minmax", "headers/vol.nhdr").stdout.decode().split()
        values = expected_samples("16u")
        self.assertEqual([minmax[1], minmax[3]], [str(min(values)), str(max(values))])


class ItkTest(ReaderTest):
    def setUp(self):
        if not os.access(tool("tests/itk_reader"), os.X_OK):
            self.skipTest("the ITK reader was not built: ITK was not found when configuring "
                          "(Debian package libinsighttoolkit5-dev), or its headers refuse "
                          "this compiler (ITK 5.2 builds with g++ only)")
        super().setUp()

    def test_itk_reads_every_sample_through_both_headers(self):
        for token in TYPES:
            for header in [f"{token}.nhdr", f"{token}.mhd"]:
                with self.subTest(header=header):
                    lines = self.run_in_dir(tool("tests/itk_reader"),
                                            header).stdout.decode().split("\n")
                    size = [int(n) for n in lines[0].split()[:3]]
                    self.assertEqual(size, [W, H, Z])
                    self.assertEqual([float(v) for v in lines[1:] if v],
                                     [float(v) for v in expected_samples(token)])


class VtkTest(ReaderTest):
    def setUp(self):
        probe = subprocess.run([SYSTEM_PYTHON, "-c", "import vtk, numpy"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest(f"{SYSTEM_PYTHON} cannot import vtk and numpy "
                          "(Debian packages python3-vtk9 and python3-numpy)")
        super().setUp()

    def vtk_read(self, kind, header):
        """What VTK read, and what it said on standard error."""
        script = os.path.join(SOURCE, "tests", "vtk_read.py")
        result = self.run_in_dir(SYSTEM_PYTHON, script, kind, header)
        return json.loads(result.stdout), result.stderr.decode(errors="replace")

    def test_vtk_reads_every_sample_through_the_mhd(self):
        for token in TYPES:
            with self.subTest(token=token):
                result, said = self.vtk_read("mhd", f"{token}.mhd")
                self.assertEqual(result.get("dimensions"), [W, H, Z], said)
                self.assertEqual(result["components"], 1)
                self.assertEqual(result["samples"], expected_samples(token))

    def test_vtk_refuses_the_nhdr_for_its_byte_skip(self):
        """The documentation sends VTK and ParaView users to the .mhd because
        of this refusal; should VTK learn to skip bytes, this fails."""
        for token in TYPES:
            with self.subTest(token=token):
                result, said = self.vtk_read("nrrd", f"{token}.nhdr")
                self.assertEqual(result, {"failed": True})
                self.assertIn("byte skip not supported", said)


class ParaViewTest(ReaderTest):
    """ParaView chooses its own reader by the file's extension; it shares
    VTK's readers but not VTK's version, so it is checked on its own."""

    SCALAR_TYPES = {"16u": "unsigned short", "16s": "short", "32f": "float"}

    def setUp(self):
        self.pvbatch = shutil.which("pvbatch")
        self.script = os.path.join(SOURCE, "tests", "paraview_read.py")
        if self.pvbatch is None or subprocess.run([self.pvbatch, self.script],
                                                  capture_output=True).returncode != 0:
            self.skipTest("ParaView's pvbatch cannot run Python (Debian packages paraview and "
                          "python3-paraview; the latter cannot be installed beside "
                          "python3-vtk9, which reader_vtk needs)")
        super().setUp()

    def paraview_read(self, *arguments):
        result = self.run_in_dir(self.pvbatch, self.script, *arguments, check=False)
        said = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 0, said)
        return json.loads(result.stdout.decode().strip().split("\n")[-1]), said

    def test_paraview_reads_every_sample(self):
        """Through the .mhd, and through the raw Image Reader on the container
        itself, which takes what stands before the samples as the header."""
        for token, scalar_type in self.SCALAR_TYPES.items():
            for arguments, reader in [([f"{token}.mhd"], "MetaImageReader"),
                                      ([f"{token}.zel", scalar_type, str(W), str(H), str(Z)],
                                       "ImageReader")]:
                with self.subTest(arguments=arguments):
                    result, said = self.paraview_read(*arguments)
                    self.assertEqual(result.get("reader"), reader, said)
                    self.assertEqual(result["dimensions"], [W, H, Z])
                    self.assertEqual(result["components"], 1)
                    self.assertEqual(result["samples"], expected_samples(token))

    def test_paraview_refuses_the_nhdr_for_its_byte_skip(self):
        result, said = self.paraview_read("16u.nhdr")
        self.assertEqual(result.get("dimensions", [0, 0, 0]), [0, 0, 0], said)
        self.assertIn("byte skip not supported", said)


class ImageJTest(ReaderTest):
    """The shipped macro, run by ImageJ in batch mode. ImageJ's exit status
    says nothing, so the macro's result is judged by what it saved."""

    JAR = "/usr/share/java/ij.jar"

    def setUp(self):
        if not os.path.exists(self.JAR) or shutil.which("java") is None:
            self.skipTest("ImageJ and a Java runtime are not installed "
                          "(Debian packages imagej or libij-java, and default-jre-headless)")
        # ImageJ's raw import builds its menus, which needs a display even in
        # batch mode; a virtual one will do.
        self.display = [] if os.environ.get("DISPLAY") else ["xvfb-run", "-a"]
        if self.display and shutil.which("xvfb-run") is None:
            self.skipTest("no display, and xvfb-run is not installed (Debian package xvfb)")
        super().setUp()

    def imagej(self, container):
        """Opens the container with the macro; returns the header line and
        every calibrated sample, or what the macro said when it refused."""
        dump = os.path.join(SOURCE, "tests", "imagej_dump.ijm")
        macro = os.path.join(SOURCE, "scripts", "open-zel.ijm")
        result = self.run_in_dir("timeout", "120", *self.display, "java", "-XX:-UsePerfData", "-cp",
                                 self.JAR, "ij.ImageJ", "-batch", dump,
                                 f"{macro}|{self.path(container)}|{self.path('dump.txt')}",
                                 check=False)
        with open(self.path("dump.txt")) as f:
            lines = f.read().split("\n")
        os.unlink(self.path("dump.txt"))
        return lines, result.stdout.decode() + result.stderr.decode()

    def test_macro_opens_every_type_with_its_calibrated_values(self):
        for token, bits in [("16u", "16"), ("16s", "16"), ("32f", "32")]:
            with self.subTest(token=token):
                lines, _ = self.imagej(f"{token}.zel")
                self.assertEqual(lines[0], f"{W} {H} {Z} {bits}")
                self.assertEqual([float(v) for v in lines[1:] if v],
                                 [float(v) for v in expected_samples(token)])

    def test_macro_refuses_short_files_and_unknown_codes(self):
        with open(self.path("short.zel"), "wb") as f:
            f.write(b"\x01\x00\x01")
        with open(self.path("odd.zel"), "wb") as f:
            f.write(bytes([1, 0, 1, 0, 1, 8, 0, 0]))
        for name, message in [("short.zel", "shorter than the 6-byte raw2zel header"),
                              ("odd.zel", "unknown sample type code 8")]:
            lines, said = self.imagej(name)
            self.assertEqual(lines[0], "no image", name)
            self.assertIn(message, said, name)


# Exit statuses of the header writers.
USAGE, UNKNOWN_TYPE, SHORT, UNREADABLE, NOT_WRITTEN, NAME_NOT_REPRESENTABLE = 1, 2, 3, 4, 5, 6


class HeaderWriterTest(ReaderTest):
    """zel-nhdr and zel-mhd without a reader: what they write and refuse."""

    WRITERS = [("zel-nhdr", ".nhdr", "data file: "), ("zel-mhd", ".mhd", "ElementDataFile = ")]

    def header_lines(self, name):
        return self.read(name).decode().split("\n")

    def test_headers_name_the_container_and_end_with_the_data_file(self):
        for writer, extension, key in self.WRITERS:
            lines = self.header_lines("16s" + extension)
            self.assertEqual(lines[-2:], [key + "16s.zel", ""], writer)
        mhd = self.header_lines("32f.mhd")
        self.assertIn(f"DimSize = {W} {H} {Z}", mhd)
        self.assertIn("ElementType = MET_FLOAT", mhd)
        self.assertIn("HeaderSize = 6", mhd)
        self.assertIn("type: short", self.header_lines("16s.nhdr"))

    def test_default_header_name_and_other_directories(self):
        os.mkdir(self.path("sub"))
        shutil.copy(self.path("16u.zel"), self.path("sub/plain"))
        for writer, extension, key in self.WRITERS:
            self.run_in_dir(tool(writer), "sub/plain")
            self.assertEqual(self.header_lines("sub/plain" + extension)[-2], key + "plain")
            self.run_in_dir(tool(writer), "sub/plain", "elsewhere" + extension)
            self.assertEqual(self.header_lines("elsewhere" + extension)[-2],
                             key + self.path("sub/plain"))
            # A container named only by the extension.
            shutil.copy(self.path("16u.zel"), self.path("sub/.zel"))
            subprocess.run([tool(writer), ".zel"], cwd=self.path("sub"), check=True)
            self.assertEqual(self.header_lines("sub/" + extension)[-2], key + ".zel")

    def test_help_and_usage(self):
        for writer, extension, _ in self.WRITERS:
            result = self.run_in_dir(tool(writer), "--help")
            self.assertIn(f"Usage: {writer} ", result.stdout.decode())
            for args in [[], ["a.zel", "b", "c"], ["--verbose", "16u.zel"]]:
                result = self.run_in_dir(tool(writer), *args, check=False)
                self.assertEqual(result.returncode, USAGE, (writer, args))
                self.assertIn("Usage:", result.stderr.decode())
            # After --, a name may start with a dash.
            shutil.copy(self.path("16u.zel"), self.path("-dash.zel"))
            self.run_in_dir(tool(writer), "--", "-dash.zel")
            self.assertTrue(os.path.exists(self.path("-dash" + extension)))

    def test_failures_have_a_status_and_a_message_naming_the_file(self):
        with open(self.path("short.zel"), "wb") as f:
            f.write(b"\x01\x00")
        with open(self.path("five.zel"), "wb") as f:
            f.write(bytes([1, 0, 1, 0, 1]))
        with open(self.path("odd.zel"), "wb") as f:
            f.write(bytes([1, 0, 1, 0, 1, 8]))
        os.mkdir(self.path("dir.zel"))
        cases = [(["missing.zel"], UNREADABLE, "missing.zel"),
                 (["dir.zel"], UNREADABLE, "dir.zel"),
                 (["short.zel"], SHORT, "short.zel: shorter than the 6-byte header"),
                 (["five.zel"], SHORT, "five.zel: shorter than the 6-byte header"),
                 (["odd.zel"], UNKNOWN_TYPE, "odd.zel: unknown sample type code 8"),
                 (["16u.zel", "nodir/h"], NOT_WRITTEN, "nodir/h")]
        for writer, extension, _ in self.WRITERS:
            before = sorted(os.listdir(self.dir))
            for args, status, message in cases:
                result = self.run_in_dir(tool(writer), *args, check=False)
                self.assertEqual(result.returncode, status, (writer, args))
                self.assertIn(f"{writer}: {message}", result.stderr.decode(), (writer, args))
            self.assertEqual(sorted(os.listdir(self.dir)), before, writer)

    def test_container_is_never_written_over(self):
        container = self.read("16u.zel")
        os.symlink("16u.zel", self.path("link.zel"))
        os.link(self.path("16u.zel"), self.path("hard.zel"))
        for writer, _, _ in self.WRITERS:
            for header in ["16u.zel", "./16u.zel", "link.zel", "hard.zel"]:
                result = self.run_in_dir(tool(writer), "16u.zel", header, check=False)
                self.assertEqual(result.returncode, NOT_WRITTEN, (writer, header))
                self.assertIn("is the container itself", result.stderr.decode())
                self.assertEqual(self.read("16u.zel"), container)

    def test_names_the_format_cannot_carry_are_refused(self):
        names = {"zel-nhdr": ["new\nline.zel", "100%.zel", "LISTing.zel", " lead.zel",
                              "trail.zel "],
                 "zel-mhd": ["new\nline.zel", "100%.zel", "LISTing.zel", "LOCAL", " lead.zel",
                             "trail.zel "]}
        for writer, extension, _ in self.WRITERS:
            for name in names[writer]:
                shutil.copy(self.path("16u.zel"), self.path(name))
                result = self.run_in_dir(tool(writer), name, "out" + extension, check=False)
                self.assertEqual(result.returncode, NAME_NOT_REPRESENTABLE, (writer, name))
                self.assertFalse(os.path.exists(self.path("out" + extension)))
                os.unlink(self.path(name))


class HeaderWriterOutputTest(ReaderTest):
    """Where the header writers put their header: the same rules as
    raw2zel's output, through the same code."""

    WRITERS = HeaderWriterTest.WRITERS

    def reference(self, writer, extension):
        self.run_in_dir(tool(writer), "16u.zel", "ref" + extension)
        return self.read("ref" + extension)

    def test_devices_fifos_links_and_standard_output_are_written_through(self):
        for writer, extension, _ in self.WRITERS:
            expected = self.reference(writer, extension)
            # The header stands in another directory: it names the container
            # by its full path.
            result = self.run_in_dir(tool(writer), "16u.zel", "/dev/stdout")
            self.assertEqual(result.stdout.split(b"\n")[:-2], expected.split(b"\n")[:-2])
            self.assertTrue(result.stdout.endswith(self.path("16u.zel").encode() + b"\n"))
            os.mkfifo(self.path("fifo"))
            with open(self.path("drained"), "wb") as sink:
                reader = subprocess.Popen(["cat", self.path("fifo")], stdout=sink)
                self.run_in_dir(tool(writer), "16u.zel", "fifo")
                reader.wait(timeout=30)
            self.assertEqual(self.read("drained"), expected, writer)
            self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("fifo")).st_mode))
            os.mkdir(self.path("sub"))
            with open(self.path("sub/target"), "wb") as f:
                f.write(b"old")
            os.symlink("sub/target", self.path("link"))
            self.run_in_dir(tool(writer), "16u.zel", "link")
            self.assertEqual(os.readlink(self.path("link")), "sub/target")
            self.assertEqual(self.read("sub/target").split(b"\n")[:-2], expected.split(b"\n")[:-2])
            if os.geteuid() == 0:
                os.mknod(self.path("null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
                self.run_in_dir(tool(writer), "16u.zel", "null")
                self.assertTrue(stat.S_ISCHR(os.lstat(self.path("null")).st_mode), writer)
                os.unlink(self.path("null"))
            for name in ["fifo", "drained", "link", "sub/target", "sub"]:
                (os.rmdir if name == "sub" else os.unlink)(self.path(name))

    def test_longest_name_and_the_umask(self):
        for writer, extension, _ in self.WRITERS:
            longest = "h" * (255 - len(extension)) + extension
            for mask in [0o022, 0o027]:
                before = sorted(os.listdir(self.dir))
                subprocess.run([tool(writer), "16u.zel", longest], cwd=self.dir, check=True,
                               preexec_fn=lambda: os.umask(mask))
                self.assertEqual(stat.S_IMODE(os.stat(self.path(longest)).st_mode),
                                 0o666 & ~mask, writer)
                os.unlink(self.path(longest))
                self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_failed_write_leaves_no_file(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        prefixes = [[]]
        if os.geteuid() == 0:
            prefixes.append(HIDE_PROC_FDS)  # a named temporary file
        for writer, extension, _ in self.WRITERS:
            for prefix in prefixes:
                for old in [None, b"old"]:
                    if old:
                        with open(self.path("h" + extension), "wb") as f:
                            f.write(old)
                    before = sorted(os.listdir(self.dir))
                    result = self.run_in_dir(
                        *prefix, "strace", "-f", "-o", "/dev/null", "-e", "trace=write", "-e",
                        "inject=write:error=ENOSPC:when=1", tool(writer), "16u.zel",
                        "h" + extension, check=False, env=traced_environment())
                    self.assertEqual(result.returncode, NOT_WRITTEN, (writer, prefix))
                    self.assertEqual(sorted(os.listdir(self.dir)), before, (writer, prefix))
                    if old:
                        self.assertEqual(self.read("h" + extension), old)
                        os.unlink(self.path("h" + extension))

    def test_signals_leave_no_temporary_file(self):
        """Each write is held for a while by strace, on the named-temporary
        path (no /proc), and the writer is stopped meanwhile."""
        if os.geteuid() != 0 or shutil.which("strace") is None:
            self.skipTest("needs root (a mount namespace) and strace")
        for writer, extension, _ in self.WRITERS:
            for signal_number in [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT, signal.SIGUSR1]:
                before = sorted(os.listdir(self.dir))
                tracer = subprocess.Popen(
                    ["unshare", "-m", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh",
                     "strace", "-f", "-o", "/dev/null", "-e", "trace=write",
                     "-e", "inject=write:delay_enter=1000000", tool(writer), "16u.zel",
                     "h" + extension], cwd=self.dir, stderr=subprocess.DEVNULL, env=traced_environment())
                deadline = time.monotonic() + 20
                while not [f for f in os.listdir(self.dir) if ".raw2zel-" in f]:
                    self.assertLess(time.monotonic(), deadline, "no temporary file appeared")
                    time.sleep(0.01)
                children = subprocess.run(["pgrep", "-f", "^" + tool(writer)],
                                          capture_output=True, text=True).stdout.split()
                self.assertEqual(len(children), 1, children)
                os.kill(int(children[0]), signal_number)
                tracer.wait(timeout=30)
                self.assertEqual(sorted(os.listdir(self.dir)), before, (writer, signal_number))

    def test_read_only_header_is_not_replaced(self):
        prefix = []
        if os.geteuid() == 0:
            # Root may write a read-only file: run as nobody, who owns it.
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv (util-linux) is needed to drop root")
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            os.chmod(self.dir, 0o777)
        for writer, extension, _ in self.WRITERS:
            shutil.copy(tool(writer), self.path(writer))
            with open(self.path("h" + extension), "wb") as f:
                f.write(b"old")
            if prefix:
                os.chown(self.path("h" + extension), 65534, 65534)
            os.chmod(self.path("h" + extension), 0o444)
            result = self.run_in_dir(*prefix, self.path(writer), "16u.zel", "h" + extension,
                                     check=False)
            self.assertEqual(result.returncode, NOT_WRITTEN, writer)
            self.assertEqual(self.read("h" + extension), b"old")
            os.unlink(self.path("h" + extension))


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    SOURCE = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
