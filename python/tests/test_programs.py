# SPDX-License-Identifier: MIT
"""The package and raw2zel write the same bytes under the same names."""

import os
import subprocess

import numpy as np
import pytest

import zel

TYPES = [("16u", np.uint16), ("16s", np.int16), ("32f", np.float32)]


def raw2zel(build, *args):
    subprocess.run([os.path.join(build, "raw2zel"), *args], check=True, stdout=subprocess.DEVNULL)


@pytest.mark.parametrize("token, dtype", TYPES)
def test_same_containers_and_raw_volumes_as_raw2zel(build, inside, token, dtype):
    rng = np.random.default_rng(7)
    samples = rng.integers(-30000, 30000, (3, 5, 7)).astype(dtype)
    if dtype == np.float32:
        samples = rng.standard_normal((3, 5, 7)).astype("<f4")
    name = f"vol_7x5x3x{token}"
    samples.astype(samples.dtype.newbyteorder("<")).tofile(name)

    raw2zel(build, "c", name, "by-raw2zel.zel")
    zel.save("by-zel.zel", samples)
    with open("by-raw2zel.zel", "rb") as a, open("by-zel.zel", "rb") as b:
        assert a.read() == b.read()
    np.testing.assert_array_equal(zel.load("by-raw2zel.zel"), samples)
    np.testing.assert_array_equal(zel.load_raw(name), samples)

    os.mkdir("raw2zel")
    os.mkdir("zel")
    raw2zel(build, "d", "by-raw2zel.zel", "raw2zel/back")
    written = zel.save_raw("zel/back", samples)
    assert os.listdir("raw2zel") == os.listdir("zel") == [os.path.basename(written)]
    with open(os.path.join("raw2zel", os.path.basename(written)), "rb") as a, \
            open(written, "rb") as b:
        assert a.read() == b.read()
