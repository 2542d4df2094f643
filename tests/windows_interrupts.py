#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Interrupts raw2zel.exe under Wine at random instants, under load, many
times, and counts what each kind of interruption leaves behind: Ctrl-C
(SIGINT, which Wine turns into the console's Ctrl-C event) and SIGKILL (the
process ends at once, as TerminateProcess ends it). Every run packs a 16 MiB
volume onto out.zel, which half the runs find standing with old content.
After each run: the process must have ended, out.zel must hold the old
content or the whole new container (never a part; a kill inside
ReplaceFileW may leave the name empty with the old file under the backup's
name, counted apart), and any temporary or backup file left
(.out.zel.raw2zel-*) is counted and named by the instant it stood for.
A run that exits 0 without its output (Wine ends a program that a Ctrl-C
meets before its own code runs that way) is counted as not started.
Prints the figures; exits 1 if a run hung or left out.zel neither old nor
new, or if a Ctrl-C left anything.

Usage: windows_interrupts.py BUILD_WINDOWS_DIR [RUNS_EACH [EARLY_CTRL_C [KINDS]]]
Defaults: 1000 runs each of Ctrl-C and SIGKILL, 400 Ctrl-Cs in the first
milliseconds of the run; KINDS, comma-separated, picks among Ctrl-C,
SIGKILL and early (all by default)."""

import glob
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from windows_test import find_wine, wine_environment, wine_server

VOLUME = "vol_2048x2048x2x16u"
SIZE = 2048 * 2048 * 2 * 2


def load():
    """Two busy processes, one a core, as a loaded machine has."""
    if shutil.which("stress-ng"):
        return subprocess.Popen(["stress-ng", "--cpu", "2", "--quiet"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return subprocess.Popen([sys.executable, "-c", "while True: pass"])


def one_run(loader, program, directory, how, delay, new, old):
    out = os.path.join(directory, "out.zel")
    if old is not None:
        with open(out, "wb") as f:
            f.write(old)
    elif os.path.exists(out):
        os.unlink(out)
    process = subprocess.Popen([loader, program, "c", VOLUME, "out.zel"], cwd=directory,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(delay)
    process.send_signal(how)
    try:
        process.wait(timeout=60)
        hung = False
    except subprocess.TimeoutExpired:
        hung = True
        # Where it hangs: the threads of the Wine process, from the Unix side.
        # The main thread may have ended already (a zombie leader, which gdb
        # cannot attach to) while another waits: each live one is asked.
        if shutil.which("gdb"):
            for task in os.listdir(f"/proc/{process.pid}/task"):
                with open(f"/proc/{process.pid}/task/{task}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        continue
                trace = subprocess.run(["gdb", "-p", task, "-batch", "-ex",
                                        "thread apply all bt 40"], capture_output=True,
                                       text=True, timeout=120)
                print(trace.stdout[-8000:], flush=True)
        process.kill()
        process.wait()
    # Wine's server closes a dead process's handles, and so removes a file
    # marked for deletion, a moment after the process is gone; Windows does
    # it before. What still stands after a few seconds was left behind.
    pattern = os.path.join(directory, ".out.zel.raw2zel-*")
    settled = time.monotonic() + 5
    while glob.glob(pattern) and time.monotonic() < settled:
        time.sleep(0.02)
    left = glob.glob(pattern)
    content = None
    if os.path.exists(out):
        with open(out, "rb") as f:
            content = f.read()
    whole = content == new or content == old
    # Killed inside ReplaceFileW, between its moving the old file to the
    # backup's name and the new one to the name: nothing is lost, but the
    # name stands empty.
    between = False
    if content is None and old is not None:
        for path in left:
            if path.endswith(".old"):
                with open(path, "rb") as f:
                    between = f.read() == old
    # A temporary file left empty was killed before its mark was set; one
    # left whole, after the mark was lifted and before it took the name.
    kinds = []
    for path in left:
        if path.endswith(".old"):
            kinds.append("backup (.old)")
        else:
            kinds.append("temporary, " + ("empty" if os.path.getsize(path) == 0 else
                                          "whole" if os.path.getsize(path) == len(new) else
                                          "partial"))
        os.unlink(path)
    if hung or not whole or left:
        print(f"  {signal.Signals(how).name} after {delay * 1000:.1f} ms, old file "
              f"{'there' if old is not None else 'absent'}: hung {hung}, out.zel "
              f"{'absent' if content is None else len(content)} bytes, left {kinds}",
              flush=True)
    return hung, whole, between, kinds, process.returncode, content == new


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    early = int(sys.argv[3]) if len(sys.argv) > 3 else 400
    loader = find_wine()
    if loader is None:
        sys.exit("Wine is not installed (Debian package wine64)")
    os.environ.update(wine_environment(), WINEPREFIX=os.path.join(build, "wine-prefix"))
    program = os.path.join(build, "raw2zel.exe")
    rng = random.Random(1)
    directory = tempfile.mkdtemp(prefix="raw2zel-interrupts-")
    stress = None
    # One server for every run, stopped at the end by the same program.
    server = wine_server()
    if server:
        subprocess.run([server, "-p"], check=True)
    try:
        volume = bytes(rng.getrandbits(8) for _ in range(4096)) * (SIZE // 4096)
        with open(os.path.join(directory, VOLUME), "wb") as f:
            f.write(volume)
        new = bytes([0, 8, 0, 8, 2, 16]) + volume
        old = b"old content"
        stress = load()
        # How long a whole run takes here, under the load, so that instants
        # fall within it: the slowest of a few, once Wine is warm, so that
        # the instants reach the commit at the run's end too.
        times = []
        for _ in range(8):
            started = time.monotonic()
            subprocess.run([loader, program, "c", VOLUME, "out.zel"], cwd=directory, check=True,
                           stdout=subprocess.DEVNULL)
            times.append(time.monotonic() - started)
        whole_run = max(times[1:])
        plans = ([("Ctrl-C", signal.SIGINT, lambda: rng.uniform(0, whole_run))] * runs +
                 [("SIGKILL", signal.SIGKILL, lambda: rng.uniform(0, whole_run))] * runs +
                 [("early Ctrl-C", signal.SIGINT, lambda: rng.uniform(0, 0.03))] * early)
        kinds = sys.argv[4].split(",") if len(sys.argv) > 4 else ["Ctrl-C", "SIGKILL", "early"]
        plans = [plan for plan in plans if plan[0].split()[0] in kinds]
        figures = {}
        failed = False
        for name, how, delay in plans:
            figure = figures.setdefault(name, {"runs": 0, "hung": 0, "torn": 0, "between": 0,
                                               "left": {}, "finished": 0, "not started": 0})
            hung, whole, between, left, status, written = one_run(
                loader, program, directory, how, delay(), new,
                old if rng.random() < 0.5 else None)
            figure["runs"] += 1
            figure["hung"] += hung
            figure["torn"] += not whole and not between
            figure["between"] += between
            # Under Wine, a Ctrl-C before the program's own code runs ends
            # it with status 0 having done nothing (so does a trivial
            # program): such a run never started.
            figure["finished"] += status == 0 and written
            figure["not started"] += status == 0 and not written
            for kind in left:
                figure["left"][kind] = figure["left"].get(kind, 0) + 1
            failed |= (hung or (not whole and not between) or
                       (how == signal.SIGINT and (bool(left) or between)))
        print(f"a whole run takes {whole_run * 1000:.0f} ms here; instants drawn up to that "
              "after the start (early: up to 30 ms), under load")
        for name, figure in figures.items():
            left = ", ".join(f"{count} {kind}" for kind, count in figure["left"].items()) or "none"
            print(f"{name}: {figure['runs']} runs, {figure['finished']} finished before the "
                  f"signal, {figure['not started']} did not start (status 0 without the "
                  f"output: Wine's Ctrl-C before the program's code), {figure['hung']} hung, {figure['torn']} left out.zel neither old nor "
                  f"new, {figure['between']} left it empty between ReplaceFileW's two moves "
                  f"(the old file under the backup's name); left behind: {left}")
        return 1 if failed else 0
    finally:
        if stress is not None:
            stress.kill()
            stress.wait()
        if server:
            subprocess.run([server, "-k"])
        shutil.rmtree(directory)


if __name__ == "__main__":
    sys.exit(main())
