# SPDX-License-Identifier: MIT
"""Real 2-D and 3-D scans that Debian ships in data and test packages, as
raw samples, and the set of raw-volume files made of them for judging
zel-info --check: each volume under its true name in every type its values
allow, and under the misnamings that keep or nearly keep a file's length.

The packages (all in .ci/run's list): mricron-data (brain templates:
MRI of one head at two resolutions, a macaque T1), python3-nibabel (its
test data: anatomical and functional MRI, an EPI phantom), python3-pydicom (its test files: CT and MR slices, CT
reconstructions in JPEG 2000, a nuclear-medicine image, an RT dose grid,
the small MR slices of a DICOMDIR). Needs numpy; nibabel and pydicom read
the files."""

import gc
import glob
import os
import warnings

import numpy as np

MRICRON = "/usr/share/mricron/templates"


def _nibabel_volumes():
    import nibabel
    tests = os.path.join(os.path.dirname(nibabel.__file__), "tests", "data")
    sources = [
        # (name, file, how the 4th dimension is laid: "first" volume only, or
        # "stack" its volumes one after another as slices, as raw dumps do)
        ("ch2", os.path.join(MRICRON, "ch2.nii.gz"), None),
        ("ch2bet", os.path.join(MRICRON, "ch2bet.nii.gz"), None),
        ("natbrainlab", os.path.join(MRICRON, "natbrainlab.nii.gz"), None),
        ("inia19", os.path.join(MRICRON, "inia19-t1-brain.nii.gz"), None),
        ("anatomical", os.path.join(tests, "anatomical.nii"), None),
        ("example4d", os.path.join(tests, "example4d.nii.gz"), "first"),
        ("nifti2", os.path.join(tests, "example_nifti2.nii.gz"), "first"),
        ("functional", os.path.join(tests, "functional.nii"), "stack"),
        ("moved", os.path.join(tests, "reoriented_anat_moved.nii"), None),
        ("epiphantom", os.path.join(tests, "phantom_EPI_asc_CLEAR_2_1.PAR"), "stack"),
    ]
    for name, path, fourth in sources:
        if not os.path.exists(path):
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            image = nibabel.load(path, mmap=False)
            # The stored values: integers stay integers.
            data = np.array(image.dataobj.get_unscaled() if hasattr(image.dataobj, "get_unscaled")
                            else image.dataobj)
            # The PAR/REC reader leaves its file to the collector: closed
            # here, where its warning is ignored.
            del image
            gc.collect()
        if data.ndim == 4:
            data = data[..., 0] if fourth == "first" else np.concatenate(
                [data[..., t] for t in range(data.shape[3])], axis=2)
        # x varies fastest in the file: numpy's (z, y, x).
        yield name, np.ascontiguousarray(data.T)


def _pydicom_volumes():
    import pydicom
    import pydicom.data
    tests = pydicom.data.get_testdata_file("CT_small.dcm")
    tests = os.path.dirname(tests)
    files = [os.path.join(tests, f) for f in (
        "CT_small.dcm", "MR_small.dcm", "693_J2KI.dcm", "J2K_pixelrep_mismatch.dcm",
        "JPEG2000.dcm", "rtdose.dcm", "rtdose_1frame.dcm")]
    files += sorted(glob.glob(os.path.join(tests, "dicomdirtests", "98892003", "MR2", "*")))[:3]
    for path in files:
        if not os.path.exists(path):
            continue
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                dataset = pydicom.dcmread(path)
                pixels = dataset.pixel_array
            except Exception:  # a decoder this Python lacks: the file is left out
                continue
        name = os.path.basename(path).split(".")[0].replace("_", "").lower()
        if dataset.get("Modality") == "CT":
            # Hounsfield units, as CT volumes are exchanged: air below zero.
            slope = float(dataset.get("RescaleSlope", 1))
            intercept = float(dataset.get("RescaleIntercept", 0))
            pixels = np.rint(pixels * slope + intercept).astype(np.int32)
        if dataset.get("Modality") == "RTDOSE":
            # The dose in Gy, as floats; and in 16-bit steps of a 32nd of
            # the stored unit, as a grid written with another scaling is.
            yield name, np.atleast_3d(pixels * float(dataset.DoseGridScaling)).reshape(
                (-1,) + pixels.shape[-2:]).astype(np.float32)
            yield name + "16", (pixels // 32).reshape((-1,) + pixels.shape[-2:])
            continue
        yield name, pixels.reshape((-1,) + pixels.shape[-2:])


def volumes():
    """[(name, samples of shape (z, h, w))], and the reasons of what is
    missing."""
    found, missing = [], []
    for module, reader in (("nibabel", _nibabel_volumes), ("pydicom", _pydicom_volumes)):
        try:
            __import__(module)
        except ImportError:
            missing.append(f"python3-{module} is not installed")
            continue
        found += list(reader())
    if not os.path.isdir(MRICRON):
        missing.append("mricron-data is not installed")
    return found, missing


def typed(samples):
    """{token: samples in that type} for every type the values allow; an
    unsigned volume that uses less than half the range also as stretched
    to use it all, as 16-bit cameras and rescaled exports do."""
    out = {}
    if samples.dtype.kind == "f":
        out["32f"] = samples.astype("<f4")
        return out
    low, high = int(samples.min()), int(samples.max())
    if low >= 0 and high <= 65535:
        out["16u"] = samples.astype("<u2")
    if low >= -32768 and high <= 32767:
        out["16s"] = samples.astype("<i2")
    if 0 <= low and 0 < high <= 32767:
        out["16u-stretched"] = (samples.astype(np.int64) * (65535 // high)).astype("<u2")
    out["32f"] = samples.astype("<f4")
    return out


# The misnamings: kind, and how a true (w, h, z, token) is named instead,
# or None where the kind does not apply.
def misnamings(w, h, z, token, samples):
    bits16 = token in ("16u", "16s")
    cases = [("true name", (w, h, z, token))]
    if w != h:
        cases.append(("W and H swapped", (h, w, z, token)))
    for d in (-1, 1):
        if w + d >= 2:
            cases.append(("W-1 or W+1, H adjusted", (w + d, w * h // (w + d), z, token)))
    if z > 1 and z != h:
        cases.append(("H and Z swapped", (w, z, h, token)))
    if token == "16s" and samples.min() < 0:
        cases.append(("16s data named 16u", (w, h, z, "16u")))
    if token == "16u" and samples.max() > 32767:
        cases.append(("16u data above 32767 named 16s", (w, h, z, "16s")))
    if token == "32f":
        cases.append(("32f data named 16u or 16s (width 2W)", (2 * w, h, z, "16u")))
        cases.append(("32f data named 16u or 16s (width 2W)", (2 * w, h, z, "16s")))
    if bits16 and w % 2 == 0:
        cases.append(("16-bit data named 32f (width W/2)", (w // 2, h, z, "32f")))
    return cases


KINDS = ["true name", "W and H swapped", "W-1 or W+1, H adjusted", "H and Z swapped",
         "16s data named 16u", "16u data above 32767 named 16s",
         "32f data named 16u or 16s (width 2W)", "16-bit data named 32f (width W/2)"]


def names_truth(kind, w, h, z, warnings_):
    """Whether a sample warning names the true shape or type."""
    shape = f"{w}x{h}x{z}"
    text = " ".join(warnings_)
    if kind == "W and H swapped":
        return "W and H swapped?" in text or f"{shape}?" in text
    if kind == "W-1 or W+1, H adjusted":
        return f"{shape}?" in text
    if kind == "H and Z swapped":
        return "H and Z swapped?" in text or f"{shape}?" in text
    if kind == "16s data named 16u":
        return "signed samples named 16u?" in text
    if kind == "16u data above 32767 named 16s":
        return "unsigned samples named 16s?" in text
    if kind == "32f data named 16u or 16s (width 2W)":
        return f"{shape}x32f?" in text
    if kind == "16-bit data named 32f (width W/2)":
        return "16-bit samples named 32f?" in text
    return False


# Small pieces cut from the larger volumes, as floats: in a few hundred
# samples, an oblique structure or noise can make another length line up
# better here and there.
CROP_SHAPES = [(10, 10, 10), (12, 10, 8), (16, 16, 4), (20, 15, 5), (9, 30, 4), (24, 12, 6)]
CROPS_EACH = 15


# Pieces that a margin as wide for a few hundred pairs as for thousands
# misjudges: (volume, x, y, z, w, h, d).
PIECES = [("ch2", 127, 193, 42, 12, 10, 8), ("ch2", 122, 119, 154, 24, 12, 6),
          ("ch2", 29, 119, 149, 16, 8, 8), ("ch2", 64, 13, 112, 20, 20, 6),
          ("natbrainlab", 68, 93, 89, 16, 16, 4), ("inia19", 87, 129, 100, 16, 8, 8)]


def crops(found):
    volumes_found = dict(found)
    for n, (name, x, y, z, w, h, d) in enumerate(PIECES):
        if name in volumes_found:
            yield f"{name}piece{n}", volumes_found[name][z:z + d, y:y + h, x:x + w]
    rng = np.random.default_rng(1)
    for name, samples in found:
        z, h, w = samples.shape
        if samples.size < 100000:
            continue
        for cw, ch, cz in CROP_SHAPES:
            if cw > w or ch > h or cz > z:
                continue
            for k in range(CROPS_EACH):
                x, y, s = (int(rng.integers(0, n - c + 1)) for n, c in ((w, cw), (h, ch), (z, cz)))
                yield f"{name}crop{cw}x{ch}x{cz}n{k}", samples[s:s + cz, y:y + ch, x:x + cw]


def build_set(directory):
    """Writes the set into directory: [(file, kind, (w, h, z, token) true,
    samples in the volume)], and the reasons of what is missing."""
    found, missing = volumes()
    cases = []
    for name, piece in crops(found):
        z, h, w = piece.shape
        file = f"{name}_{w}x{h}x{z}x32f"
        np.ascontiguousarray(piece, "<f4").tofile(os.path.join(directory, file))
        cases.append((file, "true name", (w, h, z, "32f"), w * h * z))
    for name, samples in found:
        z, h, w = samples.shape
        for variant, typed_samples in typed(samples).items():
            token = variant.split("-")[0]
            base = name + variant.replace("-", "")
            path_samples = np.ascontiguousarray(typed_samples)
            for index, (kind, (nw, nh, nz, ntoken)) in enumerate(
                    misnamings(w, h, z, token, typed_samples)):
                file = f"{base}{index or ''}_{nw}x{nh}x{nz}x{ntoken}"
                path_samples.tofile(os.path.join(directory, file))
                cases.append((file, kind, (w, h, z, token), w * h * z))
    return cases, missing


def judge(cases, reports, smallest=4096):
    """Per kind: [cases, warned, warned with the truth, silent], over the
    volumes of at least smallest samples and over the smaller ones."""
    rows = {}
    for (file, kind, (w, h, z, _), count), report in zip(cases, reports):
        assert report["file"] == file, (report["file"], file)
        size = "large" if count >= smallest else "small"
        warned = bool(report["warnings"]) or report["verdict"] != "whole"
        truth = names_truth(kind, w, h, z, report["warnings"])
        row = rows.setdefault((kind, size), [0, 0, 0, 0])
        row[0] += 1
        row[1] += warned
        row[2] += truth
        row[3] += not warned
    return rows


def table(rows):
    lines = ["| named | volumes | cases | warned | warned with the true shape or type | silent |",
             "|---|---|---:|---:|---:|---:|"]
    for kind in KINDS:
        for size, label in (("large", "≥ 4,096 samples"), ("small", "< 4,096 samples")):
            if (kind, size) in rows:
                n, warned, truth, silent = rows[kind, size]
                if kind == "true name":
                    lines.append(f"| {kind} | {label} | {n} | {warned} false alarms | – | {silent} |")
                else:
                    lines.append(f"| {kind} | {label} | {n} | {warned} | {truth} | {silent} |")
    return lines


def main():
    """Prints the table of the set, judged by BUILD_DIR/zel-info."""
    import json
    import subprocess
    import sys
    import tempfile
    build = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="raw2zel-scans-") as directory:
        cases, missing = build_set(directory)
        if missing:
            print("Not measured: " + "; ".join(missing) + ".")
            return
        result = subprocess.run([os.path.join(build, "zel-info"), "--name", "--check", "--json",
                                 *[case[0] for case in cases]], cwd=directory,
                                capture_output=True, text=True)
        reports = [json.loads(line) for line in result.stdout.splitlines()]
    print("\n".join(table(judge(cases, reports))))


if __name__ == "__main__":
    main()
