# SPDX-License-Identifier: MIT
"""Reads a header through VTK and prints, as JSON, the dimensions, the number
of components and every sample in file order; or {"failed": true}, with
VTK's own messages on standard error. Runs under the interpreter that has
Debian's python3-vtk9. Usage: vtk_read.py (mhd|nrrd) HEADER

Only the modules needed are imported: `import vtk` would also load the MPI
modules, whose factory swaps vtkNrrdReader for a parallel reader that fails
for reasons of its own."""

import json
import sys

from vtkmodules.util.numpy_support import vtk_to_numpy
from vtkmodules.vtkIOImage import vtkMetaImageReader, vtkNrrdReader


def main():
    kind, header = sys.argv[1], sys.argv[2]
    reader = vtkMetaImageReader() if kind == "mhd" else vtkNrrdReader()
    reader.SetFileName(header)
    reader.Update()
    image = reader.GetOutput()
    scalars = image.GetPointData().GetScalars()
    if scalars is None:
        print(json.dumps({"failed": True}))
        return
    print(json.dumps({"dimensions": list(image.GetDimensions()),
                      "components": scalars.GetNumberOfComponents(),
                      "samples": vtk_to_numpy(scalars).ravel().tolist()}))


if __name__ == "__main__":
    main()
