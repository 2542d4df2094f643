# SPDX-License-Identifier: MIT
"""Families of structured volumes for zel-info's check: periodic content at
periods that divide the width and that do not, lattices, stripes,
checkerboards, two interleaved channels, 8-bit data in the high byte,
sparse label masks, constant slices, noise and blurred blobs, in all three
types, 2-D and 3-D, of several sizes; each under its true name and
misnamed every way the check knows. Needs numpy (Debian's python3).

check_families(zel_batch, scratch) writes them, runs `zel-batch check
--check` over them and returns the outcome of each: under its true name,
whether it was given another name (always wrong); misnamed, whether it was
warned and what name was suggested."""

import os
import subprocess

import numpy as np

SIZES = [(64, 48, 1), (96, 80, 1), (256, 200, 1), (40, 24, 6), (64, 48, 8), (48, 40, 12)]
TYPES = {"16u": np.uint16, "16s": np.int16, "32f": np.float32}


def _grid(w, h, z):
    zz, yy, xx = np.meshgrid(np.arange(z), np.arange(h), np.arange(w), indexing="ij")
    return xx.astype(np.float64), yy.astype(np.float64), zz.astype(np.float64)


def _smooth(w, h, z, rng, blobs=4):
    x, y, k = _grid(w, h, z)
    out = np.zeros((z, h, w))
    for _ in range(blobs):
        cx, cy, cz = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0, max(z, 1))
        s = rng.uniform(0.1, 0.3) * min(w, h)
        out += np.exp(-((x - cx) ** 2 + (y - cy) ** 2 + ((k - cz) * 3) ** 2) / (2 * s * s))
    return out / max(out.max(), 1e-9)


def _content(family, w, h, z, rng):
    """Values in 0..1 (a mask: small integers) of shape (z, h, w)."""
    x, y, k = _grid(w, h, z)
    if family == "grating-divides":
        p = next(d for d in (4, 8, 5, 10, 16, 6, 3, 2) if w % d == 0)
        return 0.5 + 0.4 * np.sin(2 * np.pi * x / p) + 0.05 * y / h
    if family == "grating-other":
        p = next(d for d in (7, 9, 11, 13, 17) if w % d != 0)
        return 0.5 + 0.4 * np.sin(2 * np.pi * x / p) + 0.05 * k
    if family == "lattice":
        return (0.5 + 0.25 * np.sin(2 * np.pi * x / 6) + 0.25 * np.cos(2 * np.pi * y / 6)
                + 0.02 * k)
    if family == "stripes":
        return ((x // 3) % 2) * 0.8 + 0.1 + 0.02 * k
    if family == "diagonal-stripes":
        return (((x + y) // 4) % 2) * 0.8 + 0.1
    if family == "checkerboard":
        return (((x // 4) + (y // 4) + k) % 2) * 0.8 + 0.1
    if family == "interleaved":
        a, b = _smooth(w, h, z, rng), _smooth(w, h, z, rng)
        return np.where(x % 2 == 0, 0.2 + 0.3 * a, 0.5 + 0.5 * b)
    if family == "mask":
        out = np.zeros((z, h, w))
        for label in range(1, 5):
            cx, cy, cz = rng.uniform(0, w), rng.uniform(0, h), rng.uniform(0, z)
            r = rng.uniform(0.08, 0.2) * min(w, h)
            out[(x - cx) ** 2 + (y - cy) ** 2 + ((k - cz) * 2) ** 2 < r * r] = label
        return out
    if family == "constant-slices":
        return np.broadcast_to((k + 1) / (z + 1), (z, h, w)).copy() + 0.001 * (x == 0)
    if family == "noise":
        return rng.uniform(0, 1, (z, h, w))
    if family == "blobs":
        return _smooth(w, h, z, rng)
    raise ValueError(family)


FAMILIES = ["grating-divides", "grating-other", "lattice", "stripes", "diagonal-stripes",
            "checkerboard", "interleaved", "mask", "constant-slices", "noise", "blobs"]


def _typed(values, token, family, rng):
    """The values as samples of the type: 16-bit spread over most of their
    range (8-bit data in the high byte for some), floats in real units."""
    if family == "mask":
        return values.astype(TYPES[token])
    if token == "32f":
        return (values * 1000 - 200).astype(np.float32)
    if token == "16u":
        if rng.random() < 0.3:  # 8-bit data in the high byte
            return ((values * 255).astype(np.uint16) << 8).astype(np.uint16)
        return (values * 60000).astype(np.uint16)
    return (values * 30000 - 15000).astype(np.int16)


def misnamings(w, h, z, token, samples):
    """(kind, named W, H, Z, token, bytes as named) for each misreading the
    check knows that this volume's samples allow, keeping the file's length."""
    out = [("W and H swapped", h, w, z, token)]
    if z > 1:
        out.append(("H and Z swapped", w, z, h, token))
    if h % 2 == 0:
        out.append(("W doubled", w * 2, h // 2, z, token))
    if token == "32f":
        out.append(("floats as 16-bit", w * 2, h, z, "16u"))
    if token in ("16u", "16s") and w % 2 == 0:
        out.append(("16-bit as floats", w // 2, h, z, "32f"))
    if token == "16s" and (samples < 0).any():
        out.append(("signed as unsigned", w, h, z, "16u"))
    if token == "16u" and (samples > 32767).any() and (samples < 32768).any():
        out.append(("unsigned as signed", w, h, z, "16s"))
    return out


def write_families(directory, seed=44):
    """Writes every volume; returns {path: (true name, kind or None)}."""
    rng = np.random.default_rng(seed)
    made = {}
    os.makedirs(directory, exist_ok=True)
    for family in FAMILIES:
        for w, h, z in SIZES:
            for token in TYPES:
                samples = _typed(_content(family, w, h, z, rng), token, family, rng)
                data = samples.astype(samples.dtype.newbyteorder("<")).tobytes()
                base = f"{family}-{token}-{w}x{h}x{z}"
                true = f"{base}_{w}x{h}x{z}x{token}"
                made[true] = (true, None)
                with open(os.path.join(directory, true), "wb") as f:
                    f.write(data)
                for i, (kind, nw, nh, nz, nt) in enumerate(misnamings(w, h, z, token, samples)):
                    name = f"{base}-m{i}_{nw}x{nh}x{nz}x{nt}"
                    made[name] = (f"{base}-m{i}_{w}x{h}x{z}x{token}", kind)
                    with open(os.path.join(directory, name), "wb") as f:
                        f.write(data)
    return made


def check_families(zel_batch, scratch):
    """Runs the check over the families; returns a list of (name, true
    name, kind, warned, suggested name or None, samples)."""
    tree = os.path.join(scratch, "families")
    made = write_families(tree)
    subprocess.run([zel_batch, "check", "--check", "families"], cwd=scratch,
                   capture_output=True, check=False, timeout=600)
    with open(os.path.join(scratch, "suggested-names"), "rb") as f:
        fields = f.read().split(b"\0")[:-1]
    suggested = {os.path.basename(fields[i].decode()): fields[i + 1].decode()
                 for i in range(0, len(fields), 2)}
    with open(os.path.join(scratch, "suspicious.tsv")) as f:
        warned = {os.path.basename(line.split("\t", 1)[0]) for line in f}
    outcomes = []
    for name, (true, kind) in sorted(made.items()):
        samples = os.path.getsize(os.path.join(tree, name)) // (4 if name.endswith("32f") else 2)
        outcomes.append((name, true, kind, name in warned, suggested.get(name), samples))
    return outcomes


def summarize(outcomes):
    """Counts: true names given another name; misnamed ones given a wrong
    name; misnamed ones of 4,096 samples or more, and how many warned."""
    wrong_on_true = [o for o in outcomes if o[2] is None and o[4] is not None]
    wrong_on_misnamed = [o for o in outcomes if o[2] is not None and o[4] is not None
                         and o[4] != o[1]]
    large = [o for o in outcomes if o[2] is not None and o[5] >= 4096]
    warned = [o for o in large if o[3]]
    true_count = sum(1 for o in outcomes if o[2] is None)
    return {"true": true_count, "wrong on true": wrong_on_true,
            "misnamed": sum(1 for o in outcomes if o[2] is not None),
            "wrong on misnamed": wrong_on_misnamed, "large misnamed": len(large),
            "warned": len(warned)}
