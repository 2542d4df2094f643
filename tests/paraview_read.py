# SPDX-License-Identifier: MIT
"""Opens a file the way ParaView's File > Open does, and prints, as JSON, the
reader ParaView chose, the dimensions, the number of components and every
sample in file order; or {"failed": true}, with ParaView's own messages on
standard error. Runs under pvbatch.

Usage: pvbatch paraview_read.py HEADER
       pvbatch paraview_read.py CONTAINER SCALAR_TYPE W H Z
The second form is the raw Image Reader, set up as a user would in its
panel. Without arguments it only checks that ParaView's Python modules
load."""

import json
import sys

from paraview import servermanager
from paraview.simple import ImageReader, OpenDataFile
from vtkmodules.util.numpy_support import vtk_to_numpy


def open_reader(arguments):
    if len(arguments) == 1:
        return OpenDataFile(arguments[0])
    name, scalar_type, w, h, z = arguments
    reader = ImageReader(FileNames=[name])
    reader.DataScalarType = scalar_type
    reader.DataByteOrder = "LittleEndian"
    reader.FileDimensionality = 3
    reader.DataExtent = [0, int(w) - 1, 0, int(h) - 1, 0, int(z) - 1]
    return reader


def main():
    if len(sys.argv) == 1:
        return
    reader = open_reader(sys.argv[1:])
    reader.UpdatePipeline()
    image = servermanager.Fetch(reader)
    scalars = image.GetPointData().GetScalars() or image.GetPointData().GetArray(0)
    if scalars is None:
        print(json.dumps({"failed": True}))
        return
    print(json.dumps({"reader": reader.GetXMLName(),
                      "dimensions": list(image.GetDimensions()),
                      "components": scalars.GetNumberOfComponents(),
                      "samples": vtk_to_numpy(scalars).ravel().tolist()}))


if __name__ == "__main__":
    main()
