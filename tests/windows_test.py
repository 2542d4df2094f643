#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows programs, cross-built with MinGW-w64, run under Wine: what
only Windows has or does its own way. The start's wildcard expansion,
standard output's CR LF, binary files, the same-file refusal by volume
and file index, replacement and read-only files, Ctrl-C, non-ASCII and
long names, a stream past 4 GiB, the header writers' headers read by the
Linux readers, zel-info, and the release archive.

Usage: windows_test.py BUILD_DIR SOURCE_DIR [TestClass ...]
       windows_test.py BUILD_DIR SOURCE_DIR --prepare | --finish
The second form makes the Wine prefix that the tests share (WINEPREFIX)
and starts its server before them, or ends the server after them."""

import contextlib
import glob
import os
import pty
import shutil
import signal
import subprocess
import sys
import threading
import time
import zipfile

import harness

from end_to_end_test import Raw2zelTest
from fault_test import BIG, MIB, check_stream, write_stream

BUILD = None
SOURCE = None
WINE = None
PROGRAMS = ["raw2zel", "zel-nhdr", "zel-mhd", "zel-info"]
USAGE = (b"Usage: raw2zel c vesk10_432x128x8x32f vesk10.zel\r\n"
         b"       raw2zel d vesk10.zel vesk10a\r\n")


def find_wine():
    """Debian's wine64 package puts its loader outside PATH; the wine
    wrapper script of the wine package would add a warning on standard
    error when the 32-bit half is missing."""
    for candidate in [os.environ.get("RAW2ZEL_WINE"), shutil.which("wine64"),
                      "/usr/lib/wine/wine64"]:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def wine_environment():
    # No menu entries in the home directory for the programs the prefix holds.
    return dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="winemenubuilder.exe=d")


def exe(program):
    return os.path.join(BUILD, program + ".exe")


def windows_path(path):
    """The path as a Windows program sees a Linux path: on drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def info(name, w, h, z, token, code):
    return f'"{name}" W={w} H={h} Z={z} B={token}={code}\r\n'.encode()


def wine_server():
    for candidate in [shutil.which("wineserver"), "/usr/lib/wine/wineserver64"]:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def prepare():
    """Makes the prefix, then starts its server for the whole run, and the
    services that the first program starts, before the tests run at once in
    it. A server or services started by a test's run would hold that run's
    output pipes open until they end."""
    if WINE is None:
        print("Wine is not installed (Debian package wine64)")
        sys.exit(77)
    env = wine_environment()
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run([WINE, "wineboot", "--init"], env=env, check=True, timeout=300, **quiet)
    server = wine_server()
    if server:
        # The server needs the prefix to exist: it starts only now.
        subprocess.run([server, "--kill"], env=env, timeout=60, **quiet)
        subprocess.Popen([server, "--persistent"], env=env, start_new_session=True, **quiet)
        subprocess.run([WINE, "cmd", "/c", "exit"], env=env, check=True, timeout=300, **quiet)
    sys.exit(0)


def finish():
    """Ends the server that prepare() started."""
    server = wine_server()
    if WINE is None or server is None:
        sys.exit(77)
    subprocess.run([server, "--kill"], env=wine_environment(), timeout=60)
    sys.exit(0)


class WindowsTest(Raw2zelTest):
    """A scratch directory, as for the Linux program's tests."""

    def setUp(self):
        if WINE is None:
            self.skipTest("Wine is not installed (Debian package wine64)")
        super().setUp()

    def run_program(self, program, *args, **kwargs):
        result = subprocess.run([WINE, exe(program), *args], cwd=self.dir,
                                env=wine_environment(), capture_output=True, timeout=120,
                                **kwargs)
        return result

    def assertRun(self, args, status, printed=b"", program="raw2zel"):
        result = self.run_program(program, *args)
        self.assertEqual(result.returncode, status, args)
        self.assertEqual(result.stdout, printed, args)
        self.assertEqual(result.stderr, b"", args)
        return result

    def wait_for_file(self, name):
        """Waits for a file that a held program makes."""
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path(name)):
            self.assertLess(time.monotonic(), deadline, f"{name} never appeared")
            time.sleep(0.01)

    def start_packing(self, extra):
        """The test build packing vol_2x1x1x16u onto out.zel, in the background."""
        return subprocess.Popen([WINE, seams_exe(), "c", "vol_2x1x1x16u", "out.zel"],
                                cwd=self.dir, env=dict(wine_environment(), **extra),
                                stdout=subprocess.DEVNULL)

    @contextlib.contextmanager
    def packing_held_at(self, point):
        """The test build packing, held by its seam at point until the test
        removes hold.flag; a run still alive when the block ends is killed."""
        process = self.start_packing({"RAW2ZEL_SEAM_HOLD": f"{point}:hold.flag"})
        try:
            self.wait_for_file("hold.flag")
            yield process
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            if os.path.exists(self.path("hold.flag")):
                os.unlink(self.path("hold.flag"))

    def settled_files(self, expected):
        """The directory's files once Wine has removed those marked for
        deletion, which it does a moment after the process is gone (Windows
        before it ends)."""
        settled = time.monotonic() + 5
        while self.files() != expected and time.monotonic() < settled:
            time.sleep(0.02)
        return self.files()

    def cmd(self, *words, switches=()):
        """A command line as cmd.exe runs it: patterns reach the program as typed.
        Wine's cmd now and then fails to start a program it runs (attrib, a
        batch file's command) with "Application could not be started": that
        is Wine's, and is tried again, a few times at most."""
        for _ in range(3):
            result = subprocess.run([WINE, "cmd", *switches, "/c", *words], cwd=self.dir,
                                    env=wine_environment(), capture_output=True, timeout=120)
            if b"Application could not be started" not in result.stdout + result.stderr:
                break
        return result


class StartTest(WindowsTest):
    """cmd.exe and PowerShell leave patterns to the program's start."""

    def test_a_pattern_of_one_file_is_that_file(self):
        self.write("vol_4x5x6x16u", b"data")
        self.assertRun(["c", "vol_*", "out.zel"], 0, info("vol", 4, 5, 6, "16u", 16))
        self.assertRun(["d", "o?t.zel", "back"], 0, info("back", 4, 5, 6, "16u", 16))
        self.assertEqual(self.read("back_4x5x6x16u"), b"data")

    def test_a_pattern_of_several_files_shifts_the_arguments(self):
        self.write("a_1x1x1x16u", b"from a")
        self.write("b_1x1x1x16u", b"from b")
        # raw2zel c a_1x1x1x16u b_1x1x1x16u out.zel: b is the output.
        self.assertRun(["c", "?_1x1x1x16u", "out.zel"], 0, info("a", 1, 1, 1, "16u", 16))
        self.assertEqual(self.read("b_1x1x1x16u"), bytes([1, 0, 1, 0, 1, 16]) + b"from a")
        self.assertEqual(self.files(), ["a_1x1x1x16u", "b_1x1x1x16u"])

    def test_hidden_and_system_files_are_left_out(self):
        """As copy, del and dir leave them out: a hidden file beside the one
        meant must not shift the arguments and be overwritten."""
        self.write("vol_1x1x1x16u", b"ab")
        self.write(".old_1x1x1x16u", b"hidden by its dot")
        self.write("hid_1x1x1x16u", b"hidden")
        self.write("sys_1x1x1x16u", b"system")
        for attribute, name in [("+h", "hid_1x1x1x16u"), ("+s", "sys_1x1x1x16u")]:
            self.assertEqual(self.cmd("attrib", attribute, name).returncode, 0)
        self.assertRun(["c", "*_1x1x1x16u", "o.zel"], 0, info("vol", 1, 1, 1, "16u", 16))
        self.assertEqual(self.read("o.zel"), bytes([1, 0, 1, 0, 1, 16]) + b"ab")
        for name, data in [(".old_1x1x1x16u", b"hidden by its dot"), ("hid_1x1x1x16u", b"hidden"),
                           ("sys_1x1x1x16u", b"system")]:
            self.assertEqual(self.read(name), data, name)

    def test_a_quoted_pattern_stays_as_typed(self):
        """However the command line reaches the program: through cmd /c, or
        from a batch file, where the quotes reach the program only inside
        the command line it reads, as cmd.exe passes them on."""
        self.write("vol_1x1x1x16u", b"ab")
        program = windows_path(exe("raw2zel"))
        with open(self.path("run.bat"), "w", newline="") as f:
            f.write(f'@"{program}" c "vol_*" out.zel\r\n')
        for run in [lambda: self.cmd(program, "c", '"vol_*"', "out.zel"),
                    lambda: self.cmd("run.bat")]:
            self.assertEqual(run().returncode, 1)
            self.assertEqual(self.files(), ["run.bat", "vol_1x1x1x16u"])

    def test_a_pattern_that_matches_nothing_stays_as_typed(self):
        """Hidden files matched count as nothing matched: the pattern stays,
        and the arguments stay where they were."""
        self.assertRun(["c", "none_*", "out.zel"], 1)
        self.assertEqual(self.files(), [])
        self.write("hid_1x1x1x16u", b"hidden")
        self.assertEqual(self.cmd("attrib", "+h", "hid_1x1x1x16u").returncode, 0)
        self.assertRun(["c", "hid_*", "out.zel"], 1)
        self.assertEqual(self.files(), ["hid_1x1x1x16u"])

    def test_patterns_typed_in_cmd_exe(self):
        self.write("vol_4x5x6x16u", b"data")
        result = self.cmd(windows_path(exe("raw2zel")), "c", "vol_*", "out.zel")
        self.assertEqual((result.returncode, result.stdout), (0, info("vol", 4, 5, 6, "16u", 16)))
        self.assertEqual(self.read("out.zel"), bytes([4, 0, 5, 0, 6, 16]) + b"data")


    def test_the_shipped_batch_file(self):
        """The batch file in the archive, which the documentation shows as
        it is: only the convention's names, every failure with its status."""
        with open(os.path.join(SOURCE, "scripts", "pack-all.bat"), newline="") as f:
            shipped = f.read()
        with open(os.path.join(SOURCE, "docs", "windows.md"), encoding="utf-8") as f:
            documented = f.read()
        marker = "<!-- windows recipe: pack-all.bat -->\n```bat\n"
        self.assertIn(marker, documented)
        self.assertEqual(documented.split(marker, 1)[1].split("```", 1)[0],
                         shipped.replace("\r\n", "\n"))
        self.assertNotIn("\n", shipped.replace("\r\n", ""), "CR LF line ends")
        shutil.copy(os.path.join(SOURCE, "scripts", "pack-all.bat"), self.path("pack-all.bat"))
        shutil.copy(exe("raw2zel"), self.path("raw2zel.exe"))
        # Characters that cmd.exe reads as its own once a name passes through
        # a call or an unquoted command.
        special = ["50%_1x1x1x16u", "5%%_1x1x1x16u", "x^y_1x1x1x16u", "b!ng_1x1x1x16u",
                   "p(1)_1x1x1x16u"]
        for name, data in [("good_1x1x1x16u", b"ab"), ("signed_1x1x1x16s", b"cd"),
                           ("float_1x1x1x32f", b"efgh"), ("bad_1xZx1x16u", b"ij"),
                           ("vol_1x1x1x16u.raw", b"kl"), ("vol_1x1x1x16u_v2", b"mn"),
                           ("f&a)il_1xZx1x16u", b"op"), ("a&b c_1x1x1x16u", b"qr"),
                           *[(name, b"st") for name in special]]:
            self.write(name, data)
        result = self.cmd("pack-all.bat")
        # A space ends the base name on every system: status 2, as on Linux.
        self.assertEqual(sorted(result.stdout.split(b"\r\n")),
                         sorted([b"", b"a&b c_1x1x1x16u failed: status 2",
                                 b"bad_1xZx1x16u failed: status 2",
                                 b"f&a)il_1xZx1x16u failed: status 2"]))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(sorted(os.listdir(self.path("packed"))),
                         sorted(["float_1x1x1x32f.zel", "good_1x1x1x16u.zel",
                                 "signed_1x1x1x16s.zel", *[n + ".zel" for n in special]]))
        # The report in a file, every name whole, as docs/windows.md says:
        # cmd's echo writes the console's code page, cmd /u writes UTF-16.
        self.write("été_1xZx1x16u", b"uv")
        self.cmd("pack-all.bat > report.txt", switches=["/u"])
        with open(self.path("report.txt"), encoding="utf-16-le") as f:
            self.assertIn("été_1xZx1x16u failed: status 2", f.read())


class TextAndBinaryTest(WindowsTest):
    def test_standard_output_ends_lines_in_cr_lf(self):
        self.write("vol", b"")
        self.write("vol_1x1x1x16u", b"")
        for args, status, printed in [
                ([], 1, USAGE),
                (["c", "vol", "out.zel"], 2, b"Error: can't parse input filename\r\n"),
                (["c", "vol_1x1x1x16u", "out.zel"], 0, info("vol", 1, 1, 1, "16u", 16))]:
            self.assertRun(args, status, printed)

    def test_every_byte_value_passes_unchanged(self):
        # Ctrl-Z ends a text file, and LF and CR LF are what text modes
        # translate; the header holds 0A, 1A and 0D as well.
        data = b"\x1a\n\r\n\n\r" + bytes(range(256)) * 300 + b"\x1a\r\n\x1a"
        self.write("vol_10x26x13x16u", data)
        self.assertRun(["c", "vol_10x26x13x16u", "vol.zel"], 0, info("vol", 10, 26, 13, "16u", 16))
        self.assertEqual(self.read("vol.zel"), bytes([10, 0, 26, 0, 13, 16]) + data)
        self.assertRun(["d", "vol.zel", "back"], 0, info("back", 10, 26, 13, "16u", 16))
        self.assertEqual(self.read("back_10x26x13x16u"), data)


class SameFileTest(WindowsTest):
    """Every name of the input, however spelt, is refused as the output."""

    def test_no_name_of_the_input_is_written(self):
        data = bytes(range(256)) * 300
        self.write("vol_2x2x2x16u", data)
        os.mkdir(self.path("sub"))
        os.link(self.path("vol_2x2x2x16u"), self.path("sub/hard"))
        drive = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")),
                             "dosdevices", "y:")
        if os.path.lexists(drive):
            self.skipTest(f"drive Y: is taken in the Wine prefix ({drive})")
        os.symlink(self.dir, drive)  # Wine's counterpart of subst Y: DIR
        try:
            names = ["vol_2x2x2x16u", ".\\vol_2x2x2x16u", "sub\\..\\vol_2x2x2x16u",
                     "VOL_2X2X2X16U", windows_path(self.path("vol_2x2x2x16u")),
                     "\\\\?\\" + windows_path(self.path("vol_2x2x2x16u")),
                     "sub\\hard", "sub/hard", "Y:\\vol_2x2x2x16u", "Y:vol_2x2x2x16u"]
            for name in names:
                self.assertRun(["c", "vol_2x2x2x16u", name], 1)
                self.assertEqual(self.read("vol_2x2x2x16u"), data, name)
            self.assertEqual(self.files(), ["sub", "vol_2x2x2x16u"])
        finally:
            os.unlink(drive)

    def test_unpack_never_writes_its_input(self):
        container = bytes([2, 0, 2, 0, 2, 16]) + b"x" * 100
        self.write("in_2x2x2x16u", container)
        os.link(self.path("in_2x2x2x16u"), self.path("hard_2x2x2x16u"))
        for base in ["in", "IN", "hard"]:
            self.assertRun(["d", "in_2x2x2x16u", base], 1, info(base, 2, 2, 2, "16u", 16))
            self.assertEqual(self.read("in_2x2x2x16u"), container, base)


class ReplacementTest(WindowsTest):
    def test_an_existing_file_is_replaced_whole_with_its_attributes(self):
        self.write("vol_1x1x1x16u", b"new")
        self.write("out.zel", b"old old old")
        self.assertEqual(self.cmd("attrib", "+h", "out.zel").returncode, 0)
        self.assertRun(["c", "vol_1x1x1x16u", "out.zel"], 0, info("vol", 1, 1, 1, "16u", 16))
        self.assertEqual(self.read("out.zel"), bytes([1, 0, 1, 0, 1, 16]) + b"new")
        self.assertIn(b" H ", self.cmd("attrib", "out.zel").stdout)
        self.assertEqual(self.files(), ["out.zel", "vol_1x1x1x16u"])

    def test_a_read_only_file_is_not_replaced(self):
        self.write("vol_1x1x1x16u", b"new")
        self.write("container.zel", bytes([1, 0, 1, 0, 1, 16]) + b"new")
        for name, args in [("out.zel", ["c", "vol_1x1x1x16u", "out.zel"]),
                           ("back_1x1x1x16u", ["d", "container.zel", "back"])]:
            self.write(name, b"old")
            self.assertEqual(self.cmd("attrib", "+r", name).returncode, 0)
            result = self.run_program("raw2zel", *args)
            # Windows refuses the open, before the info line; Wine lets
            # root open it, and refuses the replacement after the copy.
            self.assertEqual(result.returncode, 1, name)
            self.assertEqual(self.read(name), b"old")
        self.assertEqual(self.files(),
                         ["back_1x1x1x16u", "container.zel", "out.zel", "vol_1x1x1x16u"])

    def test_a_folder_that_refuses_new_files_fails_and_the_run_ends(self):
        """The temporary file cannot be created: status 1 and nothing
        written. A run left marked as inside a step hung at its exit."""
        if os.geteuid() != 0 or shutil.which("chattr") is None:
            self.skipTest("needs root and chattr: Wine lets root create files in any folder "
                          "but an immutable one")
        self.write("vol_1x1x1x16u", b"new")
        os.mkdir(self.path("sealed"))
        sealed = subprocess.run(["chattr", "+i", self.path("sealed")], capture_output=True,
                                text=True)
        if sealed.returncode != 0:
            self.skipTest(f"this file system keeps no immutable folder: {sealed.stderr.strip()}")
        try:
            self.assertRun(["c", "vol_1x1x1x16u", "sealed\\out.zel"], 1)
            self.assertEqual(os.listdir(self.path("sealed")), [])
        finally:
            subprocess.run(["chattr", "-i", self.path("sealed")], check=True)

    def test_devices_are_written_directly_and_write_errors_fail(self):
        self.write("vol_1x1x1x16u", b"data")
        for device, status in [("NUL", 0), ("nul", 0), (windows_path("/dev/full"), 1)]:
            self.assertRun(["c", "vol_1x1x1x16u", device], status, info("vol", 1, 1, 1, "16u", 16))
        self.assertEqual(self.files(), ["vol_1x1x1x16u"])


def seams_exe():
    return os.path.join(BUILD, "tests", "windows", "raw2zel-seams.exe")


class ReplaceOutcomeTest(WindowsTest):
    """Every documented outcome of ReplaceFileW, injected through the test
    build's seam, leaves the name with the old file or the new one, and the
    status says which; a file that another program holds is tried again."""

    def setUp(self):
        super().setUp()
        if not os.path.exists(seams_exe()):
            self.skipTest(f"no {seams_exe()}")
        self.write("vol_2x1x1x16u", b"ab")

    def run_seams(self, extra, *args):
        return subprocess.run([WINE, seams_exe(), *args], cwd=self.dir,
                              env=dict(wine_environment(), **extra), capture_output=True,
                              timeout=120)

    @contextlib.contextmanager
    def held(self, name):
        """name held open by another program, as a scanner holds a file,
        until the block ends or the test removes held.flag."""
        helper = subprocess.Popen([WINE, os.path.join(BUILD, "tests", "windows", "hold-open.exe"),
                                   name, "held.flag"], cwd=self.dir, env=wine_environment(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            self.wait_for_file("held.flag")
            yield
        finally:
            if os.path.exists(self.path("held.flag")):
                os.unlink(self.path("held.flag"))
            helper.wait(timeout=60)

    def test_each_outcome(self):
        new = bytes([2, 0, 1, 0, 1, 16]) + b"ab"
        never = ",".join(["1175"] * 20)
        # injected codes, status, what the name holds
        cases = [("1176", 1, b"old"),  # not renamed: both keep their names
                 ("1177", 1, b"old"),  # the old file moved aside: it goes back
                 (never, 1, b"old"),  # the old file never lets go
                 ("1175,1175", 0, new),  # held for a moment, then replaced
                 ("32,33", 0, new),  # sharing and lock violations, likewise
                 ("5", 0, new)]  # denied while another program deletes or scans
        for codes, status, holds in cases:
            self.write("out.zel", b"old")
            result = self.run_seams({"RAW2ZEL_SEAM_REPLACE": codes}, "c", "vol_2x1x1x16u",
                                    "out.zel")
            self.assertEqual(result.returncode, status, codes)
            self.assertEqual(self.read("out.zel"), holds, codes)
            self.assertEqual(self.files(), ["out.zel", "vol_2x1x1x16u"], codes)

    def test_a_file_held_open_by_another_program_is_replaced_once_let_go(self):
        self.write("out.zel", b"old")
        with self.held("out.zel"):
            run = self.start_packing({"RAW2ZEL_SEAM_RETRIES": "100000",
                                      "RAW2ZEL_SEAM_RETRY_LOG": "retries.log"})
            # Held until the run has met the open file and is trying again.
            self.wait_for_file("retries.log")
            os.unlink(self.path("held.flag"))
            self.assertEqual(run.wait(timeout=120), 0)
        self.assertEqual(self.read("out.zel"), bytes([2, 0, 1, 0, 1, 16]) + b"ab")
        os.unlink(self.path("retries.log"))
        self.assertEqual(self.files(), ["out.zel", "vol_2x1x1x16u"])

    def test_a_new_file_held_by_another_program_takes_its_name_once_let_go(self):
        """No old file: the temporary file itself, just written, is what a
        scanner holds when it should take the name."""
        run = self.start_packing({"RAW2ZEL_SEAM_HOLD": "closed:hold.flag",
                                  "RAW2ZEL_SEAM_RETRIES": "100000",
                                  "RAW2ZEL_SEAM_RETRY_LOG": "retries.log"})
        try:
            self.wait_for_file("hold.flag")
            temporary = [n for n in os.listdir(self.dir) if n.startswith(".out.zel.raw2zel-")]
            self.assertEqual(len(temporary), 1, self.files())
            with self.held(temporary[0]):
                os.unlink(self.path("hold.flag"))
                # Held until the run has met the held file and is trying again.
                self.wait_for_file("retries.log")
                os.unlink(self.path("held.flag"))
                self.assertEqual(run.wait(timeout=120), 0)
        finally:
            if os.path.exists(self.path("hold.flag")):
                os.unlink(self.path("hold.flag"))
            if run.poll() is None:
                run.kill()
        self.assertEqual(self.read("out.zel"), bytes([2, 0, 1, 0, 1, 16]) + b"ab")
        os.unlink(self.path("retries.log"))
        self.assertEqual(self.files(), ["out.zel", "vol_2x1x1x16u"])

    def test_a_ctrl_c_during_the_tries_ends_them(self):
        """The run ends at its next try after a Ctrl-C, with the old file
        in place, rather than once the tries are spent."""
        self.write("out.zel", b"old")
        with self.held("out.zel"):
            run = self.start_packing({"RAW2ZEL_SEAM_RETRIES": "100000",
                                      "RAW2ZEL_SEAM_RETRY_LOG": "retries.log"})
            try:
                self.wait_for_file("retries.log")
                run.send_signal(signal.SIGINT)
                run.wait(timeout=60)
            finally:
                if run.poll() is None:
                    run.kill()
                    run.wait()
        self.assertNotEqual(run.returncode, 0)
        with open(self.path("retries.log")) as f:
            # One try may be under way as the Ctrl-C comes.
            self.assertLessEqual(f.read().count("retry after a Ctrl-C"), 1)
        os.unlink(self.path("retries.log"))
        self.assertEqual(self.read("out.zel"), b"old")
        self.assertEqual(self.files(), ["out.zel", "vol_2x1x1x16u"])

    def test_a_file_held_for_good_is_tried_seven_times_more_then_kept(self):
        """About a second of tries (10 to 400 ms apart), then status 1 with
        the old file in place and nothing left beside it."""
        self.write("out.zel", b"old")
        with self.held("out.zel"):
            result = self.run_seams({"RAW2ZEL_SEAM_RETRY_LOG": "retries.log"}, "c",
                                    "vol_2x1x1x16u", "out.zel")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.read("out.zel"), b"old")
        with open(self.path("retries.log")) as f:
            self.assertEqual(f.read().count("retry"), 7)
        os.unlink(self.path("retries.log"))
        self.assertEqual(self.files(), ["out.zel", "vol_2x1x1x16u"])

class InterruptTest(WindowsTest):
    """Wine turns SIGINT into the console's Ctrl-C event."""

    def test_ctrl_c_leaves_the_name_as_it_was(self):
        for existing in [b"old", None]:
            os.mkfifo(self.path("in_1x1x1x16u"))
            if existing is not None:
                self.write("out.zel", existing)
            before = self.files()
            process = subprocess.Popen([WINE, exe("raw2zel"), "c", "in_1x1x1x16u", "out.zel"],
                                       cwd=self.dir, env=wine_environment(),
                                       stdout=subprocess.PIPE)
            with open(self.path("in_1x1x1x16u"), "wb", buffering=0) as feed:
                feed.write(b"x" * 3 * MIB)
                self.assertEqual(process.stdout.readline(), info("in", 1, 1, 1, "16u", 16))
                # The temporary file stands while the run waits for more.
                deadline = time.monotonic() + 30
                while len(self.files()) == len(before) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(self.files()), len(before) + 1)
                process.send_signal(signal.SIGINT)
                process.wait(timeout=60)
            self.assertNotEqual(process.returncode, 0)
            self.assertEqual(self.settled_files(before), before, existing)
            if existing is not None:
                self.assertEqual(self.read("out.zel"), existing)
                os.unlink(self.path("out.zel"))
            os.unlink(self.path("in_1x1x1x16u"))


    def test_ctrl_c_at_each_instant_of_the_commit_leaves_no_temporary_file(self):
        """The run is held at the commit by the test build's seam, where
        the temporary file has lost the mark that deletes it with the
        process, before and after its handle is closed, and where
        ReplaceFileW has put it in the old file's place and the old file
        waits under the backup's name: the old file goes back."""
        if not os.path.exists(seams_exe()):
            self.skipTest(f"no {seams_exe()}")
        self.write("vol_2x1x1x16u", b"ab")
        for point, cases in [("unmarked", [b"old", None]), ("closed", [b"old", None]),
                             ("replaced", [b"old"])]:
            for existing in cases:
                if existing is not None:
                    self.write("out.zel", existing)
                before = self.files()
                with self.packing_held_at(point) as process:
                    process.send_signal(signal.SIGINT)
                    process.wait(timeout=60)
                case = (point, existing)
                self.assertNotEqual(process.returncode, 0, case)
                self.assertEqual(self.settled_files(before), before, case)
                if existing is not None:
                    self.assertEqual(self.read("out.zel"), existing, case)
                    os.unlink(self.path("out.zel"))

    def test_ctrl_c_waits_for_the_system_call_at_hand(self):
        """Held just before ReplaceFileW, as a system call that does not
        end at a Ctrl-C: the handler leaves the cleanup to the main thread
        once the call is over, rather than remove files under it; the old
        file goes back."""
        if not os.path.exists(seams_exe()):
            self.skipTest(f"no {seams_exe()}")
        self.write("vol_2x1x1x16u", b"ab")
        self.write("out.zel", b"old")
        with self.packing_held_at("replacing") as process:
            process.send_signal(signal.SIGINT)
            time.sleep(2)
            self.assertIsNone(process.poll(), "the run ended inside a system call")
            os.unlink(self.path("hold.flag"))
            process.wait(timeout=60)
        self.assertNotEqual(process.returncode, 0)
        self.assertEqual(self.settled_files(["out.zel", "vol_2x1x1x16u"]),
                         ["out.zel", "vol_2x1x1x16u"])
        self.assertEqual(self.read("out.zel"), b"old")

    def test_ctrl_c_after_the_last_step_lets_the_run_exit_as_it_would(self):
        """Held where the run has begun to exit: a Ctrl-C must not stop a
        thread that is ending the process (that hung), and the run, whose
        output is whole, ends with its own status."""
        if not os.path.exists(seams_exe()):
            self.skipTest(f"no {seams_exe()}")
        self.write("vol_2x1x1x16u", b"ab")
        with self.packing_held_at("exiting") as process:
            process.send_signal(signal.SIGINT)
            time.sleep(1)
            os.unlink(self.path("hold.flag"))
            process.wait(timeout=60)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(self.read("out.zel"), bytes([2, 0, 1, 0, 1, 16]) + b"ab")
        self.assertEqual(self.files(), ["out.zel", "vol_2x1x1x16u"])


class NamesTest(WindowsTest):
    def test_non_ascii_names_in_both_modes(self):
        for name in ["vé", "日本", "Ωmega-ü"]:
            raw = f"{name}_2x1x1x16u"
            self.write(raw, b"\xe9\x00\x01\x02")
            self.assertRun(["c", raw, f"{name}.zel"], 0, info(name, 2, 1, 1, "16u", 16))
            self.assertRun(["d", f"{name}.zel", f"{name}-ü"], 0,
                           info(f"{name}-ü", 2, 1, 1, "16u", 16))
            self.assertEqual(self.read(f"{name}-ü_2x1x1x16u"), b"\xe9\x00\x01\x02")
        self.assertRun(["c", "v?_2x1x1x16u", "pattern.zel"], 0, info("vé", 2, 1, 1, "16u", 16))

    def test_the_name_read_is_the_stored_one_however_typed(self):
        """Windows opens a name whatever its case and trailing dots or
        spaces; the container must be the same for every spelling."""
        self.write("vol_2x1x1x16u", b"ab")
        header = bytes([2, 0, 1, 0, 1, 16])
        for typed in ["vol_2x1x1x16u", "vol_2x1x1x16U", "VOL_2X1X1X16U", "vol_2x1x1x16u.",
                      "vol_2x1x1x16u. .", "vol_2x1x1x16u  "]:
            self.assertRun(["c", typed, "out.zel"], 0, info("vol", 2, 1, 1, "16u", 16))
            self.assertEqual(self.read("out.zel"), header + b"ab", typed)
        # The directories stay as typed: only the last entry is the stored one.
        os.mkdir(self.path("Sub"))
        self.write("Sub/scan_1x1x1x16s", b"cd")
        self.assertRun(["c", "sub\\SCAN_1X1X1X16S", "s.zel"], 0, info("sub\\scan", 1, 1, 1, "16s", -16))
        # Unpack reads no name: the container answers to any spelling.
        for typed in ["OUT.ZEL", "out.zel.", "Out.Zel "]:
            self.assertRun(["d", typed, "back"], 0, info("back", 2, 1, 1, "16u", 16))
            self.assertEqual(self.read("back_2x1x1x16u"), b"ab", typed)

    def test_names_of_any_script_and_length(self):
        """A temporary name holds part of the output's name: cut inside a
        character, Windows could not convert it, and 67 or more CJK
        characters failed."""
        self.write("vol_1x1x1x16u", b"ab")
        long_name = "日" * 80
        self.assertRun(["c", "vol_1x1x1x16u", long_name + ".zel"], 0,
                       info("vol", 1, 1, 1, "16u", 16))
        self.assertRun(["d", long_name + ".zel", "月" * 70], 0,
                        info("月" * 70, 1, 1, 1, "16u", 16))
        self.assertEqual(self.read("月" * 70 + "_1x1x1x16u"), b"ab")
        self.assertEqual(self.files(), sorted(["vol_1x1x1x16u", long_name + ".zel",
                                               "月" * 70 + "_1x1x1x16u"]))

    def test_a_link_is_read_under_its_own_name(self):
        """As on Linux: the link's own last entry, not its target's. (One
        lookup for every path length now; Wine runs no program from a
        working directory past MAX_PATH, where a NAME with its directories
        would pass 255 bytes anyway.)"""
        self.write("vol_4x5x6x16u", bytes(240))
        os.symlink("vol_4x5x6x16u", self.path("link_1x1x1x16u"))
        for program, args in [("raw2zel", ["c", "link_1x1x1x16u", "o.zel"]),
                              ("zel-info", ["--name", "link_1x1x1x16u"])]:
            result = self.run_program(program, *args)
            self.assertIn(b'"link" W=1 H=1 Z=1 B=16u=16', result.stdout, program)
        self.assertEqual(self.read("o.zel"), bytes([1, 0, 1, 0, 1, 16]) + bytes(240))

    def test_zel_info_reads_a_name_as_raw2zel_does(self):
        """The check that predicts raw2zel's reading reads the stored name:
        typed case and trailing dots as the file system holds them."""
        self.write("vol_4x5x6x16u", bytes(240))
        for typed in ["VOL_4X5X6X16U", "vol_4x5x6x16u.", "vol_4x5x6x16u  "]:
            result = self.run_program("zel-info", "--name", "--tsv", typed)
            self.assertEqual(result.returncode, 0, (typed, result.stdout))
            self.assertEqual(result.stdout.split(b"\t")[1:10],
                             [b"vol", b"4", b"5", b"6", b"16u", b"16", b"240", b"240", b"whole"])

    def test_a_file_named_as_a_directory_is_refused_as_on_linux(self):
        """vol\\. opens the file on Windows, which would read NAME vol\\vol;
        Linux refuses a file there."""
        self.write("vol_4x5x6x16u", bytes(240))
        for typed in ["vol_4x5x6x16u\\.", "vol_4x5x6x16u\\"]:
            self.assertRun(["c", typed, "o.zel"], 1)
        self.assertEqual(self.files(), ["vol_4x5x6x16u"])

    def test_runs_match_the_linux_build(self):
        """The same runs in two identical directories, one by the Linux
        build and one by the Windows build: the same statuses, the same
        lines, the same files."""
        linux = os.path.join(SOURCE, "build", "raw2zel")
        if not os.access(linux, os.X_OK):
            self.skipTest(f"the Linux build is not there to compare with: {linux}")
        cases = [["c", "vol_2x1x1x16u", "o.zel"],
                 ["c", "vol_2x1x1x16u", "日" * 80 + ".zel"],
                 ["d", "c.zel", "月" * 70],
                 ["c", "link_1x1x1x16u", "o.zel"],
                 ["c", "50%_2x1x1x16u", "o.zel"],
                 ["c", "5%%_2x1x1x16u", "o.zel"],
                 ["c", "a&b c_2x1x1x16u", "o.zel"],
                 ["d", "c.zel", "50%"],
                 ["d", "c.zel", "a&b^c!(d)"],
                 ["c", "missing_1x1x1x16u", "o.zel"],
                 ["c", "vol_2x1x1x16u/.", "o.zel"],
                 ["c", "notavolume", "o.zel"]]

        def tree(root):
            os.makedirs(root)
            for name in ["vol_2x1x1x16u", "50%_2x1x1x16u", "5%%_2x1x1x16u", "a&b c_2x1x1x16u"]:
                with open(os.path.join(root, name), "wb") as f:
                    f.write(b"ab\xe9\x00")
            for name in ["vol_4x5x6x16u", "notavolume"]:
                with open(os.path.join(root, name), "wb") as f:
                    f.write(bytes(240))
            with open(os.path.join(root, "c.zel"), "wb") as f:
                f.write(bytes([2, 0, 1, 0, 1, 16]) + b"cd\x01\x02")
            os.symlink("vol_4x5x6x16u", os.path.join(root, "link_1x1x1x16u"))

        def outcome(root, result, stdout):
            files = {}
            for name in sorted(os.listdir(root)):
                if not os.path.islink(os.path.join(root, name)):
                    with open(os.path.join(root, name), "rb") as f:
                        files[name] = f.read()
            return result.returncode, stdout, files

        for number, args in enumerate(cases):
            with self.subTest(args=args):
                on_linux, on_windows = self.path(f"linux{number}"), self.path(f"windows{number}")
                tree(on_linux)
                tree(on_windows)
                ran = subprocess.run([linux, *args], cwd=on_linux, capture_output=True)
                expected = outcome(on_linux, ran, ran.stdout)
                ran = subprocess.run([WINE, exe("raw2zel"), *[a.replace("/", "\\") for a in args]],
                                     cwd=on_windows, env=wine_environment(),
                                     capture_output=True, timeout=120)
                self.assertEqual(outcome(on_windows, ran, ran.stdout.replace(b"\r\n", b"\n")),
                                 expected)

    def test_names_windows_refuses_fail_before_anything_is_created(self):
        """A stream of a file (out.zel:s), a character no name may hold, or
        a device's name with an extension, which Windows maps to the device
        (com1.zel writes to a serial port) though a file was meant."""
        self.write("vol_2x1x1x16u", b"ab")
        self.write("in.zel", bytes([2, 0, 1, 0, 1, 16]) + b"ab")
        for output in ["out.zel:s", "out.zel:s:$DATA", "a<b", "a>b", 'a"b', "a|b", "a\x01b",
                       "nul.zel", "AUX.zel", "com1.zel", "lpt1.txt", "Con.a.b", "prn .zel",
                       "LPT9.zel", "sub\\nul.zel"]:
            self.assertRun(["c", "vol_2x1x1x16u", output], 1)
            self.assertEqual(self.files(), ["in.zel", "vol_2x1x1x16u"], output)
        # The composed name of an unpack too, with the info line before it.
        for base in ["a:b", "nul.v"]:
            self.assertRun(["d", "in.zel", base], 1, info(base, 2, 1, 1, "16u", 16))
            self.assertEqual(self.files(), ["in.zel", "vol_2x1x1x16u"], base)
        # Names that only begin like a device's are files.
        for output in ["nulx.zel", "com10.zel", "com0.zel", "aux_1.zel"]:
            self.assertRun(["c", "vol_2x1x1x16u", output], 0, info("vol", 2, 1, 1, "16u", 16))
            os.unlink(self.path(output))

    def test_backslashes_and_drive_letters_are_part_of_the_name(self):
        os.mkdir(self.path("sub"))
        self.write("sub/vol_3x1x1x16u", b"abc")
        self.assertRun(["c", "sub\\vol_3x1x1x16u", "sub\\out.zel"], 0,
                       info("sub\\vol", 3, 1, 1, "16u", 16))
        full = windows_path(self.path("sub/vol_3x1x1x16u"))
        self.assertRun(["c", full, "out.zel"], 0, info(full[:-len("_3x1x1x16u")], 3, 1, 1, "16u", 16))
        self.assertRun(["d", "sub\\out.zel", "sub\\back"], 0, info("sub\\back", 3, 1, 1, "16u", 16))
        self.assertEqual(self.read("sub/back_3x1x1x16u"), b"abc")

    def test_paths_longer_than_260_characters(self):
        deep = os.path.join(*["d" * 100] * 4)
        os.makedirs(self.path(deep))
        self.write("vol_1x1x1x16u", b"long")
        self.write(os.path.join(deep, "vol_1x1x1x16u"), b"long")
        target = deep.replace("/", "\\") + "\\out.zel"
        self.assertGreater(len(windows_path(self.path(target))), 260)
        self.assertRun(["c", "vol_1x1x1x16u", target], 0, info("vol", 1, 1, 1, "16u", 16))
        self.assertEqual(self.read(os.path.join(deep, "out.zel")), bytes([1, 0, 1, 0, 1, 16]) + b"long")
        self.assertRun(["d", target, "back"], 0, info("back", 1, 1, 1, "16u", 16))
        self.assertEqual(self.read("back_1x1x1x16u"), b"long")
        self.assertRun(["c", "vol_1x1x1x16u", target], 0, info("vol", 1, 1, 1, "16u", 16))
        self.assertEqual(sorted(os.listdir(self.path(deep))), ["out.zel", "vol_1x1x1x16u"])


HEADER_1x1x1 = bytes([1, 0, 1, 0, 1, 16])


def write_container_stream(path, size):
    write_stream(path, size, header=HEADER_1x1x1)


def check_container_stream(path, size, verdict):
    check_stream(path, size, verdict, header_size=len(HEADER_1x1x1))


class BigStreamTest(WindowsTest):
    """Past 4 GiB in both modes, over FIFOs, with memory that stays flat.
    Each run has a Linux process at both ends: Wine's server opens files
    itself, and would wait for ever on a FIFO between two Wine programs."""

    def setUp(self):
        if not os.access("/usr/bin/time", os.X_OK):
            self.skipTest("/usr/bin/time is not installed (Debian package time)")
        super().setUp()

    def run_through_fifos(self, args, feed, check, size, expected_info):
        os.mkfifo(self.path(args[1]))
        os.mkfifo(self.path("out"))
        verdict = {}
        # Daemons, so that a side left waiting on its FIFO cannot hold the
        # test for ever when the run failed to open the other end.
        threads = [threading.Thread(target=feed, args=(self.path(args[1]), size), daemon=True),
                   threading.Thread(target=check, args=(self.path("out"), size, verdict),
                                    daemon=True)]
        for thread in threads:
            thread.start()
        result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", self.path("rss"), WINE,
                                 exe("raw2zel"), *args], cwd=self.dir, env=wine_environment(),
                                capture_output=True, timeout=900)
        for thread in threads:
            thread.join(timeout=60)
        self.assertEqual((result.returncode, result.stdout), (0, expected_info))
        with open(self.path("rss")) as f:
            peak = int(f.read())
        for name in [args[1], "out", "rss"]:
            os.unlink(self.path(name))
        return verdict, peak

    def test_stream_past_4_gib_with_flat_memory(self):
        runs = [(["c", "big_1x1x1x16u", "out"], write_stream, check_container_stream,
                 info("big", 1, 1, 1, "16u", 16), {"header": HEADER_1x1x1}),
                (["d", "big.zel", "o"], write_container_stream, check_stream,
                 info("o", 1, 1, 1, "16u", 16), {})]
        for args, feed, check, printed, extra in runs:
            if args[0] == "d":
                # The unpacked name is composed; a link of it leads to the FIFO.
                os.symlink("out", self.path("o_1x1x1x16u"))
            small, small_peak = self.run_through_fifos(args, feed, check, 4096, printed)
            self.assertEqual(small, {"length": 4096, "markers_ok": True, **extra})
            big, big_peak = self.run_through_fifos(args, feed, check, BIG, printed)
            self.assertEqual(big, {"length": BIG, "markers_ok": True, **extra})
            print(f"\n{args[0]}: peak RSS {small_peak} KiB for 4 KiB, {big_peak} KiB for 4 GiB",
                  file=sys.stderr)
            self.assertLessEqual(abs(big_peak - small_peak), 4096)


class CompanionsTest(WindowsTest):
    def test_zel_info_under_windows(self):
        self.write("vol.zel", bytes([2, 0, 1, 0, 1, 16]) + b"ab" * 2)
        self.write("vé_2x1x1x16u", b"abcd")
        result = self.run_program("zel-info", "vol.zel")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn(b"\n", result.stdout.replace(b"\r\n", b""))
        self.assertIn(b"whole", result.stdout)
        result = self.run_program("zel-info", "--name", "--tsv", "v*_2x1x1x16u")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("vé".encode(), result.stdout)
        self.assertEqual(self.run_program("zel-info", "missing.zel").returncode, 3)
        # Through the same standard output as raw2zel: lines end in CR LF.
        for program in ["zel-nhdr", "zel-mhd", "zel-info"]:
            for option in ["--help", "--version"]:
                result = self.run_program(program, option)
                self.assertEqual(result.returncode, 0, (program, option))
                self.assertTrue(result.stdout.endswith(b"\r\n"), (program, option))
                self.assertNotIn(b"\n", result.stdout.replace(b"\r\n", b""), (program, option))

    def test_zel_info_checks_and_draws_as_on_linux(self):
        """The same warning, and the very PNG bytes the Linux build draws
        (docs/preview-ball-swapped.png, which the documentation tests make
        again with the Linux programs)."""
        subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "make-sample"), self.dir,
                        "16u", "96", "64", "24"], check=True, capture_output=True)
        os.rename(self.path("ball_96x64x24x16u"), self.path("ball_64x96x24x16u"))
        result = self.run_program("zel-info", "--name", "--check", "--preview", "ball.png",
                                  "ball_64x96x24x16u")
        if b"built without a PNG writer" in result.stderr:
            self.skipTest("zel-info.exe was built without a PNG writer (Debian: libstb-dev)")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"warning: rows line up at width 96, not 64: W and H swapped?\r\n",
                      result.stdout)
        with open(self.path("ball.png"), "rb") as made, \
                open(os.path.join(SOURCE, "docs", "preview-ball-swapped.png"), "rb") as shown:
            self.assertTrue(made.read() == shown.read(), "the PNG differs from Linux's")

    def test_companions_write_a_console_in_utf16_on_standard_error_too(self):
        """On a terminal Wine gives the programs a console, which reads raw
        bytes in its code page: a name written as UTF-8 bytes would show as
        missing_\u251c\u2310. Written as UTF-16, it shows as typed."""
        pid, terminal = pty.fork()
        if pid == 0:
            os.chdir(self.dir)
            os.execve(WINE, [WINE, exe("zel-info"), "missing_é.zel"],
                      dict(wine_environment(), LANG="C.UTF-8"))
        shown = b""
        try:
            while True:
                try:
                    chunk = os.read(terminal, 4096)
                except OSError:  # the terminal's other end has closed
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(terminal)
            _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 3, shown)
        self.assertIn("zel-info: missing_é.zel: ".encode(), shown)

    def test_a_named_pipe_is_read_as_a_stream(self):
        """\\\\.\\pipe\\NAME, as another program serves a volume, in both modes."""
        for pipe, args, printed, expected in [
                ("vol_2x1x1x16u", ["c", "\\\\.\\pipe\\vol_2x1x1x16u", "out.zel"],
                 info("\\\\.\\pipe\\vol", 2, 1, 1, "16u", 16),
                 ("out.zel", bytes([2, 0, 1, 0, 1, 16]) + b"ab")),
                ("c.zel", ["d", "\\\\.\\pipe\\c.zel", "back"], info("back", 1, 1, 1, "16u", 16),
                 ("back_1x1x1x16u", b"cd"))]:
            self.write("served", b"ab" if pipe.startswith("vol") else
                       bytes([1, 0, 1, 0, 1, 16]) + b"cd")
            server = subprocess.Popen(
                [WINE, os.path.join(BUILD, "tests", "windows", "pipe-server.exe"), pipe,
                 "serving.flag", "served"], cwd=self.dir, env=wine_environment(),
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                self.wait_for_file("serving.flag")
                self.assertRun(args, 0, printed)
            finally:
                server.wait(timeout=60)
                os.unlink(self.path("serving.flag"))
            self.assertEqual(self.read(expected[0]), expected[1])

    def test_header_writers_compare_names_as_windows_does(self):
        """Directories and the extension match without regard to case: the
        header names its container bare where both share a directory."""
        os.mkdir(self.path("Dir2"))
        self.write("Dir2/y.zel", bytes([1, 0, 1, 0, 1, 16]) + b"ab")
        self.write("Dir2/X.ZEL", bytes([1, 0, 1, 0, 1, 16]) + b"ab")
        drive = windows_path(self.path("Dir2"))
        for container, header in [("Dir2\\y.zel", "DIR2\\y.nhdr"),
                                  (drive + "\\y.zel", drive.lower() + "\\y.nhdr"),
                                  (drive.lower() + "\\y.zel", drive.upper() + "\\y.nhdr")]:
            result = self.run_program("zel-nhdr", container, header)
            self.assertEqual(result.returncode, 0, (container, result.stderr))
            with open(self.path("Dir2/y.nhdr")) as f:
                self.assertIn("data file: y.zel\n", f.read().replace("\r\n", "\n"), header)
        self.assertEqual(self.run_program("zel-nhdr", "Dir2\\X.ZEL").returncode, 0)
        self.assertTrue(os.path.exists(self.path("Dir2/X.nhdr")), self.files("Dir2"))

    def test_header_writers_take_what_raw2zel_takes_and_name_the_stored_file(self):
        """A \\\\?\\ container or header, a trailing dot, a name typed in another
        case: the header is written, named after the container as stored,
        and names it as stored, which a case-sensitive reader finds."""
        self.write("vol.zel", bytes([1, 0, 1, 0, 1, 16]) + b"ab")
        verbatim = "\\\\?\\" + windows_path(self.path("vol.zel"))
        cases = [([verbatim], "vol.nhdr"),
                 (["vol.zel", "\\\\?\\" + windows_path(self.path("v2.nhdr"))], "v2.nhdr"),
                 (["vol.zel."], "vol.nhdr"),
                 (["VOL.ZEL"], "vol.nhdr")]
        for args, header in cases:
            with self.subTest(args=args):
                result = self.run_program("zel-nhdr", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(self.path(header)) as f:
                    self.assertIn("data file: vol.zel\n", f.read().replace("\r\n", "\n"))
                os.unlink(self.path(header))
        self.assertEqual(self.files(), ["vol.zel"])

    def test_long_prefixes_are_written_as_readers_resolve_them(self):
        tester = os.path.join(BUILD, "tests", "windows", "platform_win32_test.exe")
        result = subprocess.run([WINE, tester], env=wine_environment(), capture_output=True,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_header_writers_headers_open_in_the_linux_readers(self):
        """The readers' own tests, with every program a Windows one."""
        programs = self.path("programs")
        os.mkdir(programs)
        for program in PROGRAMS:
            with open(os.path.join(programs, program), "w") as script:
                script.write(f'#!/bin/sh\nWINEDEBUG=-all exec "{WINE}" "{exe(program)}" "$@"\n')
            os.chmod(os.path.join(programs, program), 0o755)
        cases = ["UnuTest.test_unu_reads_every_sample_through_the_nhdr",
                 "VtkTest.test_vtk_reads_every_sample_through_the_mhd"]
        result = subprocess.run([sys.executable, os.path.join(SOURCE, "tests", "readers_test.py"),
                                 programs, SOURCE, *cases], capture_output=True, timeout=900)
        said = result.stderr.decode(errors="replace")
        if result.returncode == 77:
            self.skipTest("no Linux reader is installed: " + said[-300:])
        self.assertEqual(result.returncode, 0, said)
        self.assertNotIn("skipped", said, "every reader ran")


class ReleaseArchiveTest(WindowsTest):
    def test_zip_installs_as_the_documentation_says(self):
        """Unpacked into a folder that is then put on PATH, the programs run
        from cmd.exe; the text files have CR LF line ends."""
        cpack = shutil.which("cpack")
        if cpack is None:
            self.skipTest("cpack (CMake) is not on the PATH")
        subprocess.run([cpack, "-G", "ZIP", "-B", self.path("package")], cwd=BUILD, check=True,
                       capture_output=True, timeout=300)
        archives = glob.glob(self.path("package/*.zip"))
        self.assertEqual(len(archives), 1, archives)
        with zipfile.ZipFile(archives[0]) as archive:
            names = set(archive.namelist())
            archive.extractall(self.path("Tools"))
        expected = {program + ".exe" for program in PROGRAMS} | {
            "pack-all.bat", "README.md", "LICENSE", "copyright", "CHANGELOG.md", "open-zel.ijm",
            "docs/format.md", "docs/interop.md", "docs/batch.md", "docs/windows.md",
            "docs/ball-slice.png", "docs/preview-ball.png", "docs/preview-ball-swapped.png",
            "man/raw2zel.txt", "man/zel-nhdr.txt", "man/zel-info.txt"}
        self.assertEqual(expected - names, set())
        for name in names:
            if name.endswith((".md", ".txt", ".bat", ".ijm")) or name in ("LICENSE", "copyright"):
                with open(self.path("Tools/" + name), "rb") as f:
                    text = f.read()
                self.assertNotIn(b"\n", text.replace(b"\r\n", b""), name)
        self.write("vol_2x1x1x16u", b"abcd")
        tools = windows_path(self.path("Tools"))
        result = self.cmd(f"set PATH={tools};%PATH% && raw2zel c vol_2x1x1x16u out.zel "
                          "&& zel-info out.zel")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn(b"out.zel: W=2 H=1 Z=1 B=16u=16, 4 bytes of samples, 4 expected: whole",
                      result.stdout)

    def test_programs_need_no_dll_beside_them(self):
        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        if objdump is None:
            self.skipTest("x86_64-w64-mingw32-objdump is missing (binutils-mingw-w64-x86-64)")
        for program in PROGRAMS:
            dump = subprocess.run([objdump, "-p", exe(program)], capture_output=True,
                                  check=True).stdout.decode()
            dlls = {line.split()[-1].lower() for line in dump.splitlines()
                    if "DLL Name:" in line}
            self.assertEqual(dlls, {"kernel32.dll", "msvcrt.dll"}, program)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    SOURCE = os.path.abspath(sys.argv.pop(1))
    WINE = find_wine()
    if sys.argv[1:] == ["--prepare"]:
        prepare()
    if sys.argv[1:] == ["--finish"]:
        finish()
    harness.run_tests()
