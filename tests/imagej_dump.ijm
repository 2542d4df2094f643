// SPDX-License-Identifier: MIT
// Opens a container with the shipped macro and writes the image's size and
// bit depth, then every calibrated sample in file order, to a text file; or
// "no image" when the macro refused. Argument: MACRO|CONTAINER|OUTPUT
args = split(getArgument(), "|");
setBatchMode(true);
runMacro(args[0], args[1]);
out = File.open(args[2]);
if (nImages == 0) {
  print(out, "no image");
} else {
  getDimensions(width, height, channels, slices, frames);
  print(out, width + " " + height + " " + slices + " " + bitDepth());
  for (s = 1; s <= slices; s++) {
    setSlice(s);
    for (y = 0; y < height; y++)
      for (x = 0; x < width; x++)
        print(out, d2s(calibrate(getPixel(x, y)), 4));
  }
}
File.close(out);
