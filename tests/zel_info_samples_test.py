#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""zel-info --check and --preview on generated volumes: smooth phantoms
(overlapping soft-edged blobs plus a little noise, as scans are) under their
true names and under the misreadings that keep a file's length, and volumes
that must never be warned. Needs numpy; the preview's decoding needs Pillow.
Usage: zel_info_samples_test.py BUILD_DIR"""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

import harness

try:
    import numpy as np
except ImportError:
    print("numpy is not installed: the volumes cannot be generated")
    sys.exit(77)
try:
    from PIL import Image
except ImportError:
    Image = None

BUILD = None
CONSISTENT, USAGE, INCONSISTENT, UNREADABLE = 0, 1, 2, 3
BACKGROUND = (0, 0, 96)  # the preview's colour between and around the slices


def phantom(w, h, z, seed=1, noise=0.003):
    """Values in [0, 1] of shape (z, h, w): soft-edged ellipsoids, which
    make edges at every orientation as tissue does, and white noise."""
    rng = np.random.default_rng(seed)
    zz, yy, xx = np.meshgrid(np.arange(z), np.arange(h), np.arange(w), indexing="ij")
    v = np.zeros((z, h, w))
    for _ in range(30):
        centre = [rng.uniform(0, n) for n in (w, h, z)]
        radii = rng.uniform(0.05, 0.25, 3) * max(w, h)
        d = np.sqrt(sum(((a - c) / r) ** 2 for a, c, r in zip((xx, yy, zz), centre, radii)))
        v += rng.uniform(0.2, 1) / (1 + np.exp((d - 1) * 8))
    return v / v.max() + rng.normal(0, noise, v.shape)


def as_type(v, token):
    """The phantom as samples of one type: 16u from 500 up, 16s across zero,
    as small negative numbers are, 32f as they come."""
    if token == "16u":
        return (v * 3000 + 500).astype("<u2")
    if token == "16s":
        return (v * 3000 - 800).astype("<i2")
    return v.astype("<f4")


class RunsZelInfo:
    """zel-info run in the test's scratch directory, self.dir."""

    def info(self, *args):
        return subprocess.run([os.path.join(BUILD, "zel-info"), *args], cwd=self.dir,
                              capture_output=True, text=True)


class SamplesTest(RunsZelInfo, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="raw2zel-samples-")
        cls.dir = cls.scratch.name

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def write(self, name, samples):
        path = os.path.join(self.dir, name)
        np.ascontiguousarray(samples).tofile(path)
        return name

    def warnings(self, result):
        return [line.split(": warning: ", 1)[1] for line in result.stdout.splitlines()
                if ": warning: " in line]

    def assert_judged(self, cases):
        """cases: (name, samples, a part of the warning expected, or None)."""
        names = [self.write(name, samples) for name, samples, _ in cases]
        result = self.info("--name", "--check", "--json", *names)
        reports = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(len(reports), len(cases), result.stderr)
        for report, (name, _, expected) in zip(reports, cases):
            with self.subTest(name=name):
                self.assertEqual(report["verdict"], "whole")
                if expected is None:
                    self.assertEqual(report["warnings"], [])
                else:
                    self.assertEqual(len(report["warnings"]), 1, report["warnings"])
                    self.assertIn(expected, report["warnings"][0])
        warned = any(expected is not None for _, _, expected in cases)
        self.assertEqual(result.returncode, INCONSISTENT if warned else CONSISTENT)
        return reports

    def test_misread_names_are_warned_and_true_names_are_not(self):
        v = phantom(63, 128, 10)
        u, s, f = as_type(v, "16u"), as_type(v, "16s"), as_type(v, "32f")
        # 63 x 128 is also 64 x 126: a width one off with a height to match.
        high = (v * 30000 + 20000).astype("<u2")
        pairs = as_type(phantom(126, 64, 10, seed=2), "16u")  # 126 16-bit = 63 floats a row
        slices = as_type(phantom(48, 100, 30, seed=3), "16u")  # 100 x 30 is also 120 x 25
        self.assert_judged([
            ("true_63x128x10x16u", u, None),
            ("true_63x128x10x16s", s, None),
            ("true_63x128x10x32f", f, None),
            ("high_63x128x10x16u", high, None),
            ("slices_48x100x30x16u", slices, None),
            ("swapped_128x63x10x16u", u, "rows line up at width 63, not 128: W and H swapped?"),
            ("swapped_128x63x10x16s", s, "W and H swapped?"),
            ("swapped_128x63x10x32f", f, "W and H swapped?"),
            ("offbyone_64x126x10x16u", u, "rows line up at width 63, not 64: 63x128x10?"),
            ("offbyone_64x126x10x16s", s, "rows line up at width 63, not 64: 63x128x10?"),
            ("offbyone_64x126x10x32f", f, "rows line up at width 63, not 64"),
            ("signed_63x128x10x16u", s, "the samples read smoother as 16s"),
            ("unsigned_63x128x10x16s", high, "the samples read smoother as 16u"),
            ("pairs_63x64x10x32f", pairs, "16-bit samples named 32f?"),
            ("slices_48x120x25x16u", slices, "slices line up at height 100, not 120: 48x100x30?"),
        ])

    def test_each_rule_on_the_smallest_case_that_needs_it(self):
        """One case a rule of the check: each fails where its rule is gone."""
        rng = np.random.default_rng(4)
        # 16s rows, two in five crossing zero, the others wrapping at
        # +-32768 as a phase map does: neither reading clearly likelier.
        kinds = rng.permutation(np.arange(160) < 64)
        wrapped = np.linspace(29000, 36500, 64)
        phase = np.array([np.linspace(-3000, 3000, 64) if k else
                          np.where(wrapped > 32767, wrapped - 65536, wrapped) for k in kinds])
        # One bright sample in a zero background: a small negative number
        # beside zeros, but too few neighbours to say.
        hot = np.zeros((4, 40, 64))
        hot[:, 10:30, 10:50] = phantom(40, 20, 4, seed=21) * 3000 + 100
        hot[2, 35, 60] = 65535
        # Bright blobs near the top of 16u on a zero background: their edges
        # read as small negative numbers beside zero, their insides never.
        blobs = phantom(64, 40, 4, seed=22)
        bright = np.where(blobs > 0.35, 64000 + 1530 * (blobs - 0.35) / 0.65, 0)
        # 16-bit pairs named 32f of which 2 in 5 happen to look like floats:
        # rows of a bright channel interleaved with one 1500 brighter.
        p = phantom(64, 40, 4, seed=23)
        lit = (np.arange(40) % 5 < 2)[None, :, None]
        pairs = np.where(lit, 9000 + 8000 * p, 100 + 2900 * p)
        pairs[:, :, 0::2] += np.where(lit, 1500, 0)
        # A smooth ramp along the file, as a dose grid is: no width lines up.
        ramp = np.linspace(1.25, 0.8, 1500) + rng.normal(0, 0.0005, 1500)
        f = phantom(30, 40, 6, seed=15)
        series = phantom(40, 30, 3, seed=16)
        series = np.concatenate([series * (1 + 0.01 * t) for t in range(12)])
        self.assert_judged([
            # The narrowest width judged, 8, is judged.
            ("nine_8x72x4x16u", as_type(phantom(9, 64, 4, seed=11), "16u"),
             "rows line up at width 9, not 8: 9x64x4?"),
            # Widths from 16 on are searched, not from half the named one.
            ("forty_100x20x1x16u", as_type(phantom(40, 50, 1, seed=12), "16u"),
             "rows line up at width 40, not 100: 40x50x1?"),
            # A volume of 1,200 samples is judged, with a wider margin.
            ("small_12x10x10x16u", as_type(phantom(10, 12, 10, seed=14), "16u"),
             "rows line up at width 10, not 12: W and H swapped?"),
            ("small_10x12x10x16u", as_type(phantom(10, 12, 10, seed=14), "16u"), None),
            # A width must line up better than its neighbours, not merely
            # score lower: along a ramp every shorter lag does.
            ("ramp_10x10x15x32f", ramp.astype("<f4"), None),
            # A swapped height is taken where it scores better at all and
            # lines up: a slice apart differs more than ten rows apart.
            ("hz_128x10x128x16u", as_type(phantom(128, 128, 10, seed=13), "16u"),
             "slices line up at height 128, not 10: H and Z swapped?"),
            # Slices of a series of volumes line up again one volume apart:
            # no reason to doubt the height, and no height to suggest.
            ("series_40x30x36x16u", as_type(series, "16u"), None),
            ("series_40x36x30x16u", as_type(series, "16u"),
             "slices line up at height 30, not 36: H and Z swapped?"),
            # Floats read as 16-bit samples: whole numbers, whose low halves
            # end in a zero byte, and fractions, whose low halves are noise.
            ("whole_60x40x6x16u", np.rint(f * 200).astype("<f4"),
             "32-bit floats read as 16-bit samples? 30x40x6x32f?"),
            ("fractions_60x40x6x16s", (f * 3.7 + 0.01).astype("<f4"),
             "32-bit floats read as 16-bit samples? 30x40x6x32f?"),
            ("pairs_32x40x4x32f", np.rint(pairs).astype("<u2"), "16-bit samples named 32f?"),
            ("phase_64x160x1x16s", phase.astype("<i2"), None),
            # 16-bit samples whose every second one holds an exponent-like
            # value, as a scan between 9,000 and 20,000 does: no floats.
            ("midrange_64x40x4x16u", (phantom(64, 40, 4, seed=31) * 11000 + 9000).astype("<u2"),
             None),
            ("hot_64x40x4x16u", hot.astype("<u2"), None),
            ("bright_64x40x4x16u", np.rint(bright).astype("<u2"), None),
        ])

    def test_each_threshold_on_a_case_that_a_slip_of_it_misjudges(self):
        """One case a threshold of the check: each is misjudged where the
        threshold is set much looser or much stricter."""
        rng = np.random.default_rng(40)
        f = phantom(30, 40, 6, seed=15)
        # Two interleaved 16-bit channels, a noisy one and a dim smooth one.
        channels = np.empty((4, 40, 64))
        channels[..., 0::2] = rng.integers(0, 30000, (4, 40, 32))
        channels[..., 1::2] = 500 + 3000 * phantom(32, 40, 4, seed=45)
        # Two interleaved channels 500 apart, from 9,000 to 17,500.
        close = 9000 + 8000 * phantom(32, 40, 4, seed=42)
        close = np.stack([close + 500, close], axis=-1).reshape(4, 40, 64)
        # A float map with one sample in twenty masked out as NaN.
        masked = (f * 3.7 + 0.01).astype("<f4")
        masked[rng.random(masked.shape) < 0.05] = np.nan
        # Objects near 40,000 with hard edges on a zero background, and a
        # saturated patch whose edges read as -1 beside 0.
        p, inside = phantom(64, 40, 4, seed=51), phantom(64, 40, 4, seed=52)
        saturated = np.where(p > 0.4, 40000 + 2000 * inside, 0)
        saturated[1, 5:21, 5:21] = 65535
        # Signed samples of air at -1000 around a body that crosses zero
        # inside, a third of its crossings or so smoothly.
        body = np.where(p > 0.3, 3000 * inside - 650, -1000)
        self.assert_judged([
            # 8-bit samples in the high byte: their low bytes are zero as
            # whole floats' are, but so are the high halves'.
            ("highbyte_64x40x4x16u",
             np.rint(40 + 50 * phantom(64, 40, 4, seed=41)).astype("<u2") << 8, None),
            # A high half below the exponents of measured values is no float's.
            ("channels_64x40x4x16u", np.rint(channels).astype("<u2"), None),
            # Floats from 0.001 to 0.04, and from 500 to 3,500: exponents
            # below and above 1 are measured values' too.
            ("tiny_60x40x6x16u", (f * 0.04 + 0.001).astype("<f4"),
             "32-bit floats read as 16-bit samples? 30x40x6x32f?"),
            ("large_60x40x6x16u", (f * 3000 + 500).astype("<f4"),
             "32-bit floats read as 16-bit samples? 30x40x6x32f?"),
            # A few odd values among the floats do not hide them.
            ("masked_60x40x6x16u", masked, "32-bit floats read as 16-bit samples?"),
            # Noisy floats: the high halves change often, the low ones far
            # more often still.
            ("noisy_60x40x6x16u", (f + rng.normal(0, 0.15, f.shape)).astype("<f4"),
             "32-bit floats read as 16-bit samples? 30x40x6x32f?"),
            # 16-bit halves 500 apart are alike, as no float's are.
            ("close_32x40x4x32f", np.rint(close).astype("<u2"), "16-bit samples named 32f?"),
            # One crossing neighbour in sixteen fitting the signed reading is
            # too few; one in three is enough.
            ("saturated_64x40x4x16u", np.rint(saturated).astype("<u2"), None),
            ("body_64x40x4x16u", np.rint(body).astype("<i2"),
             "the samples read smoother as 16s: signed samples named 16u?"),
            # Three slices are enough to judge the height; two are not.
            ("three_40x40x3x16u", as_type(phantom(40, 30, 4, seed=43), "16u"),
             "slices line up at height 30, not 40: 40x30x4?"),
            ("two_40x30x2x16u", as_type(phantom(40, 20, 3, seed=44), "16u"), None),
        ])

    def test_a_volume_of_1000_samples_is_judged(self):
        reports = self.assert_judged([
            ("ten_10x10x10x16u", as_type(phantom(10, 10, 10, seed=35), "16u"), None)])
        self.assertEqual((reports[0]["samples"]["judgement"], reports[0]["samples"]["row_width"],
                          reports[0]["samples"]["slice_height"]), ("judged", 10, 10))

    def test_volumes_with_nothing_to_tell_are_never_warned(self):
        rng = np.random.default_rng(7)
        reports = self.assert_judged([
            ("noise_64x64x8x16u", rng.integers(0, 65536, 64 * 64 * 8).astype("<u2"), None),
            ("noise_64x64x8x16s", rng.integers(-32768, 32768, 64 * 64 * 8).astype("<i2"), None),
            ("noise_64x64x8x32f", rng.normal(0, 1, 64 * 64 * 8).astype("<f4"), None),
            ("flat_64x64x8x16u", np.full(64 * 64 * 8, 7, "<u2"), None),
            ("flat_64x64x8x32f", np.zeros(64 * 64 * 8, "<f4"), None),
            ("tiny_4x4x1x16s", np.arange(-8, 8, dtype="<i2"), None),
            ("tworows_300x2x1x16u", as_type(phantom(300, 2, 1), "16u"), None),
            # Rows so short that samples half a row apart are as alike as a
            # row apart.
            ("narrow_4x5x40x16u", np.fromfunction(
                lambda z, y, x: 2 * x + 3 * y + 50 * z, (40, 5, 4)).astype("<u2"), None),
        ])
        for report in reports[3:]:
            self.assertEqual(report["samples"]["judgement"], "too small to judge", report["file"])

    def test_noise_of_every_type_and_many_shapes_is_never_warned(self):
        """Where nothing lines up, the best of thousands of lags must not
        stray clearly below the named one by chance: over hundreds of
        files, not one warning."""
        rng = np.random.default_rng(5)
        shapes = [(32, 32, 2), (64, 16, 4), (20, 50, 3), (100, 100, 1), (16, 16, 64),
                  (40, 30, 20)]
        noise = {"16u": lambda n: rng.integers(0, 65536, n).astype("<u2"),
                 "16s": lambda n: rng.integers(-32768, 32768, n).astype("<i2"),
                 "32f": lambda n: rng.normal(0, 1, n).astype("<f4")}
        names = []
        for i in range(300):
            (w, h, z), token = shapes[i % len(shapes)], list(noise)[i // len(shapes) % 3]
            names.append(self.write(f"n{i}_{w}x{h}x{z}x{token}", noise[token](w * h * z)))
        result = self.info("--name", "--check", *names)
        self.assertEqual(self.warnings(result), [])
        self.assertEqual(result.returncode, CONSISTENT)

    def test_a_large_volume_is_judged_from_a_bounded_sample(self):
        v = as_type(phantom(400, 300, 40, seed=4), "16u")
        reports = self.assert_judged([
            ("large_400x300x40x16u", v, None),
            ("large_300x400x40x16u", v, "rows line up at width 400, not 300: W and H swapped?"),
            ("large_400x240x50x16u", v, "slices line up at height 300, not 240: 400x300x40?"),
        ])
        read = reports[0]["samples"]["read"]
        self.assertEqual(reports[0]["samples"]["in_file"], 400 * 300 * 40)
        self.assertLess(read, 400 * 300 * 40 // 2)

    def test_containers_are_checked_as_names_are(self):
        # Small enough to be read whole.
        u = as_type(phantom(63, 128, 4), "16u")
        self.write("swapped_128x63x4x16u", u)
        raw2zel = os.path.join(BUILD, "raw2zel")
        subprocess.run([raw2zel, "c", "swapped_128x63x4x16u", "swapped.zel"], cwd=self.dir,
                       check=True, capture_output=True)
        result = self.info("--check", "swapped.zel")
        self.assertEqual(result.returncode, INCONSISTENT)
        self.assertEqual(self.warnings(result),
                         ["rows line up at width 63, not 128: W and H swapped?"])
        lines = result.stdout.splitlines()
        self.assertEqual(lines[1], "swapped.zel: samples: 32256 of 32256 read, min "
                         f"{u.min()}, max {u.max()}, mean {u.mean():g}; rows line up at width 63")

    def test_the_output_forms_gain_the_samples_only_when_asked(self):
        u = as_type(phantom(63, 128, 4), "16u")
        self.write("vol_63x128x4x16u", u)
        plain = self.info("--name", "--tsv", "vol_63x128x4x16u").stdout.rstrip("\n").split("\t")
        checked = self.info("--name", "--tsv", "--check",
                            "vol_63x128x4x16u").stdout.rstrip("\n").split("\t")
        self.assertEqual(checked[:len(plain)], plain)
        self.assertEqual(checked[len(plain):], [
            "32256", str(u.min()), str(u.max()), f"{u.mean():.9g}", "0", "0", "0", "63", "128",
            "judged"])
        report = json.loads(self.info("--name", "--json", "--check", "vol_63x128x4x16u").stdout)
        self.assertEqual(report["samples"]["row_width"], 63)
        self.assertNotIn("samples", json.loads(
            self.info("--name", "--json", "vol_63x128x4x16u").stdout))
        # A file whose type is unknown has no samples to read: said, not failed.
        self.write("vol_63x128x4x8u", u)
        unknown = self.info("--name", "--check", "vol_63x128x4x8u")
        self.assertIn("vol_63x128x4x8u: samples: not read: the sample type is unknown",
                      unknown.stdout)
        self.assertEqual(unknown.returncode, INCONSISTENT)

    def test_floats_are_counted(self):
        f = as_type(phantom(40, 40, 4), "32f")
        f.flat[:3] = [np.nan, np.inf, -np.inf]
        f.flat[3:5] = [1e-40, -1e-41]
        self.write("odd_40x40x4x32f", f)
        samples = json.loads(self.info("--name", "--json", "--check",
                                       "odd_40x40x4x32f").stdout)["samples"]
        finite = f[np.isfinite(f)]
        self.assertEqual((samples["nan"], samples["infinite"], samples["subnormal"]), (1, 2, 2))
        # Printed with the digits that bring back the very float.
        self.assertEqual((np.float32(samples["min"]), np.float32(samples["max"])),
                         (finite.min(), finite.max()))


@unittest.skipIf(Image is None, "Pillow is not installed: the PNG cannot be decoded")
class PreviewTest(RunsZelInfo, unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="raw2zel-preview-")
        self.dir = self.scratch.name
        unavailable = harness.preview_unavailable(BUILD)
        if unavailable:
            self.scratch.cleanup()
            self.skipTest(unavailable)

    def tearDown(self):
        self.scratch.cleanup()

    def decode(self, name):
        """The picture's grey levels, and where it shows no sample (the
        background colour, which no grey is)."""
        with Image.open(os.path.join(self.dir, name)) as image:
            rgb = np.asarray(image.convert("RGB")).astype(int)
        background = (rgb == BACKGROUND).all(axis=2)
        self.assertTrue(((rgb[..., 0] == rgb[..., 1]) & (rgb[..., 1] == rgb[..., 2]) |
                         background).all(), "a pixel is neither grey nor the background")
        return rgb[..., 0], background

    def test_three_middle_slices_side_by_side_with_their_extremes_in_place(self):
        w, h, z = 30, 20, 12
        v = np.full((z, h, w), 1000, "<u2")
        v += (np.arange(w) * 10).astype("<u2")  # a ramp, so that grey varies
        v[z // 2, h // 2, w // 2] = 60000  # the brightest sample: where all three slices cross
        v[z // 2, 3, 5] = 0  # the darkest, in the middle XY slice alone
        v[z // 2 + 1, 3, 5] = 0  # a slice further on: not shown
        v.tofile(os.path.join(self.dir, "vol_30x20x12x16u"))
        result = self.info("--name", "--preview", "vol.png", "vol_30x20x12x16u")
        self.assertEqual(result.returncode, CONSISTENT, result.stderr)
        image, background = self.decode("vol.png")
        # Small volumes are magnified, by whole pixels, to 256 at most.
        n = 256 // max(w, h, z)
        gap = 4
        self.assertEqual(image.shape, (n * max(h, z), n * (2 * w + h) + 2 * gap))
        xz, yz = n * w + gap, n * 2 * w + 2 * gap

        def at(row, column):
            """The pixels that show one sample."""
            return image[n * row:n * (row + 1), column:column + n]

        self.assertEqual(at(h // 2, n * (w // 2)).min(), 255)
        self.assertEqual(at(z // 2, xz + n * (w // 2)).min(), 255)
        self.assertEqual(at(z // 2, yz + n * (h // 2)).min(), 255)
        self.assertEqual(at(3, n * 5).max(), 0)
        self.assertEqual(image.max(), 255)
        # The ramp runs left to right, in XY as in XZ, over most of the grey
        # levels: the one bright sample lies past the 99th percentile and
        # does not squeeze the rest into the dark.
        self.assertGreater(int(image[1, n * (w - 1)]) - int(image[1, 0]), 200)
        self.assertGreater(int(image[1, xz + n * (w - 1)]) - int(image[1, xz]), 200)
        # The background colour between the slices and below the shorter
        # ones, and nowhere else.
        expected = np.zeros(image.shape, bool)
        expected[:, n * w:xz] = expected[:, xz + n * w:yz] = True
        expected[n * z:, xz:] = True
        self.assertTrue((background == expected).all())

    def test_a_2d_image_is_drawn_as_its_one_slice(self):
        v = np.add.outer(np.arange(20), np.arange(30)).astype("<u2")  # 30 wide, 20 high
        v.tofile(os.path.join(self.dir, "flat_30x20x1x16u"))
        self.assertEqual(self.info("--name", "--preview", "flat.png",
                                   "flat_30x20x1x16u").returncode, CONSISTENT)
        image, background = self.decode("flat.png")
        n = 256 // 30
        self.assertEqual(image.shape, (n * 20, n * 30))
        self.assertFalse(background.any())

    def test_a_constant_volume_is_mid_grey_not_the_background(self):
        np.full(8 * 6 * 4, 7, "<u2").tofile(os.path.join(self.dir, "same_8x6x4x16u"))
        self.assertEqual(self.info("--name", "--preview", "same.png",
                                   "same_8x6x4x16u").returncode, CONSISTENT)
        image, background = self.decode("same.png")
        self.assertEqual(set(image[~background].ravel()), {128})

    def test_a_large_volume_is_drawn_at_every_nth_sample(self):
        path = os.path.join(self.dir, "wide.zel")
        with open(path, "wb") as f:
            f.write(bytes([0x00, 0x0C, 0x02, 0x00, 0x02, 0x10]))  # 3072 x 2 x 2 16u
            f.write(np.arange(3072 * 4, dtype="<u2").tobytes())
        self.assertEqual(self.info("--preview", "wide.png", "wide.zel").returncode, CONSISTENT)
        # Every 6th sample: 512 of a row, 1 of H and Z.
        self.assertEqual(self.decode("wide.png")[0].shape, (1, 512 * 2 + 1 + 2 * 4))

    def test_no_preview_is_left_where_none_can_be_made(self):
        u = np.arange(30 * 20 * 12, dtype="<u2")
        u.tofile(os.path.join(self.dir, "vol_30x20x12x16u"))
        u[:-1].tofile(os.path.join(self.dir, "short_30x20x12x16u"))
        u.tofile(os.path.join(self.dir, "odd_30x20x12x8u"))
        cases = [
            (["short_30x20x12x16u"], UNREADABLE, "no preview: the file is shorter than its volume"),
            (["odd_30x20x12x8u"], UNREADABLE, "no preview: the sample type is unknown"),
            (["vol_30x20x12x16u", "vol_30x20x12x16u"], USAGE, "--preview draws one file"),
        ]
        for files, status, message in cases:
            with self.subTest(files=files):
                result = self.info("--name", "--preview", "out.png", *files)
                self.assertEqual(result.returncode, status)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, "out.png")))
        missing = self.info("--name", "--preview", "no/such/dir.png", "vol_30x20x12x16u")
        self.assertEqual(missing.returncode, UNREADABLE)
        self.assertIn("no/such/dir.png: No such file or directory", missing.stderr)
        itself = self.info("--name", "--preview", "vol_30x20x12x16u", "vol_30x20x12x16u")
        self.assertEqual(itself.returncode, UNREADABLE)
        self.assertEqual(os.path.getsize(os.path.join(self.dir, "vol_30x20x12x16u")), u.nbytes)

    def test_a_private_volume_gives_a_private_picture(self):
        path = os.path.join(self.dir, "vol_30x20x12x16u")
        np.arange(30 * 20 * 12, dtype="<u2").tofile(path)
        os.chmod(path, 0o600)
        picture = os.path.join(self.dir, "vol.png")
        self.assertEqual(self.info("--name", "--preview", "vol.png", path).returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(picture).st_mode), 0o600)
        with open(picture, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["vol.png", "vol_30x20x12x16u"])

if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
