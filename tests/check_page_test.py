#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""check.html, the page zel-batch check --check writes to review its
suggestions, opened in Debian's headless Chromium through its DevTools
protocol: every panel shows, with its pictures, in a screenshot; ticking a
suggestion and saving gives a names file of exactly the ticked pairs, which
convert --names reads. Needs chromium and Pillow (python3-pil).
Usage: check_page_test.py BUILD_DIR"""

import base64
import io
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import harness

BUILD = None
HEADER_COLOUR = (0x2A, 0x6F, 0x97)


def ball(w, h, z, seed=0):
    """A smooth ball of 16u samples, little-endian."""
    data = bytearray()
    for k in range(z):
        for y in range(h):
            for x in range(w):
                r = ((x - w / 2) / w) ** 2 + ((y - h / 2) / h) ** 2 + ((k - z / 2) / z) ** 2
                data += int(max(0.0, 1 - 3 * r) * 40000 + 100 + seed).to_bytes(2, "little")
    return bytes(data)


class WebSocket:
    """The least of a WebSocket client that the DevTools protocol needs."""

    def __init__(self, url):
        host, _, path = url[len("ws://"):].partition("/")
        address, port = host.split(":")
        self.sock = socket.create_connection((address, int(port)), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        response = b""
        while b"\r\n\r\n" not in response:
            response += self.sock.recv(1)
        if b" 101 " not in response.split(b"\r\n", 1)[0]:
            raise RuntimeError(response.decode(errors="replace"))
        self.next_id = 0

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise RuntimeError("the browser closed the connection")
            data += chunk
        return data

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        length = len(payload)
        head = bytes([0x81])
        if length < 126:
            head += bytes([0x80 | length])
        elif length < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", length)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def receive(self):
        message = b""
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exactly(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exactly(8))[0]
            message += self._exactly(length)
            if first & 0x80:
                return message.decode()

    def call(self, method, **params):
        self.next_id += 1
        self.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(self.receive())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True,
                           returnByValue=True)
        return result["result"].get("value")


class CheckPageTest(unittest.TestCase):
    def setUp(self):
        self.chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if self.chromium is None:
            self.skipTest("Chromium is not installed (Debian: chromium)")
        try:
            from PIL import Image  # noqa: F401
        except ImportError:
            self.skipTest("Pillow is not installed (Debian: python3-pil)")
        self._scratch = tempfile.TemporaryDirectory(prefix="raw2zel-page-")
        self.addCleanup(self._scratch.cleanup)
        self.dir = self._scratch.name

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def browser(self):
        """A headless Chromium of its own, stopped at cleanup; its DevTools
        endpoint for a new page."""
        profile = tempfile.mkdtemp(prefix="raw2zel-chromium-")
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        run = subprocess.Popen([self.chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                "--no-first-run", f"--user-data-dir={profile}",
                                "--remote-debugging-port=0", "about:blank"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)

        def stop():
            # The browser and every process it started.
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
            run.stderr.close()
        self.addCleanup(stop)
        deadline = time.monotonic() + 60
        port = None
        while port is None and time.monotonic() < deadline:
            line = run.stderr.readline()
            if "DevTools listening on ws://" in line:
                port = line.split("ws://", 1)[1].split("/", 1)[0].split(":")[1]
        self.assertIsNotNone(port, "Chromium did not start its DevTools endpoint")
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=60) as reply:
            targets = json.loads(reply.read().decode())
        page = next(t for t in targets if t["type"] == "page")
        devtools = WebSocket(page["webSocketDebuggerUrl"])
        self.addCleanup(devtools.sock.close)
        return devtools

    def test_the_page_shows_every_panel_and_saves_the_ticked_names(self):
        # Two volumes with W and H swapped in their names, whose names are
        # suggested; one cut short, shown without a suggestion.
        self.write("data/ball_24x40x6x16u", ball(40, 24, 6))
        self.write("data/sub dir/orb_20x48x4x16u", ball(48, 20, 4, seed=7))
        self.write("data/cut_16x16x2x16u", ball(16, 16, 2)[:-100])
        checked = subprocess.run([os.path.join(BUILD, "zel-batch"), "check", "--check", "data"],
                                 cwd=self.dir, capture_output=True, text=True, timeout=120)
        self.assertEqual(checked.returncode, 2, checked.stderr)
        self.assertIn("open check.html in a browser", checked.stderr)
        page = os.path.join(self.dir, "check.html")
        with open(page) as f:
            text = f.read()
        self.assertNotIn("http", text.replace("http-equiv", ""), "the page reaches out")

        devtools = self.browser()
        devtools.call("Page.enable")
        downloads = os.path.join(self.dir, "downloads")
        os.mkdir(downloads)
        devtools.call("Page.setDownloadBehavior", behavior="allow", downloadPath=downloads)
        devtools.call("Page.navigate", url="file://" + page)
        deadline = time.monotonic() + 60
        while devtools.evaluate("document.readyState") != "complete":
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)
        panels = devtools.evaluate("[...document.querySelectorAll('.panel h2')]"
                                   ".map(h => h.textContent)")
        self.assertEqual(sorted(panels), ["data/ball_24x40x6x16u", "data/cut_16x16x2x16u",
                                          "data/sub dir/orb_20x48x4x16u"])
        # Four pictures, as named and as suggested for the two, and one as
        # named for the cut file; each drawn.
        self.assertEqual(devtools.evaluate(
            "[...document.images].filter(i => i.complete && i.naturalWidth > 0).length"), 4)

        from PIL import Image
        metrics = devtools.call("Page.getLayoutMetrics")["cssContentSize"]
        shot = devtools.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                             clip={"x": 0, "y": 0, "width": metrics["width"],
                                   "height": metrics["height"], "scale": 1})
        image = Image.open(io.BytesIO(base64.b64decode(shot["data"]))).convert("RGB")
        bars, inside = 0, False
        for y in range(image.height):
            # Left of the header's text, within its padding.
            header = image.getpixel((19, y)) == HEADER_COLOUR
            bars += header and not inside
            inside = header
        self.assertEqual(bars, 3, "a panel's header is not in the screenshot")

        # Tick the suggestion for the file in "sub dir" alone, and save.
        ticked = devtools.evaluate(
            "(() => { const boxes = [...document.querySelectorAll('input.keep')];"
            " const box = boxes.find(b => atob(b.dataset.path).includes('orb'));"
            " box.click(); return boxes.length; })()")
        self.assertEqual(ticked, 2)
        self.assertEqual(devtools.evaluate("document.getElementById('count').textContent"), "1")
        devtools.evaluate("document.getElementById('save').click()")
        saved = os.path.join(downloads, "names")
        while not os.path.exists(saved):
            self.assertLess(time.monotonic(), deadline + 60, "no names file was saved")
            time.sleep(0.1)
        time.sleep(0.5)
        with open(saved, "rb") as f:
            self.assertEqual(f.read(), b"data/sub dir/orb_20x48x4x16u\0orb_48x20x4x16u\0")
        # The names file is what convert reads.
        shutil.copy(saved, os.path.join(self.dir, "names"))
        converted = subprocess.run([os.path.join(BUILD, "zel-batch"), "convert", "--names",
                                    "names", "data"], cwd=self.dir, capture_output=True,
                                   text=True, timeout=120)
        self.assertIn("orb_48x20x4x16u.zel", os.listdir(os.path.join(self.dir, "data/sub dir")),
                      converted.stderr)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    harness.run_tests()
