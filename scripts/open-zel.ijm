// SPDX-License-Identifier: MIT
// Opens a raw2zel container in ImageJ or Fiji: reads its 6-byte header
// (W, H little-endian 16-bit; Z; the sample type code) and imports the
// W x H x Z samples after it, little-endian.
//
// Given a path as its argument, it opens that file without a dialog:
//   runMacro("/usr/share/raw2zel/open-zel.ijm", "/data/vesk10.zel");
//   ImageJ -batch /usr/share/raw2zel/open-zel.ijm /data/vesk10.zel
// Otherwise it asks for a file. 16s samples are shown as ImageJ shows any
// signed 16-bit image: stored as unsigned + 32768, with a calibration that
// gives back the signed values.

path = getArgument();
if (path == "")
  path = File.openDialog("Open a raw2zel container");
if (!File.exists(path) || File.isDirectory(path))
  exit("raw2zel container not found: " + path);
// Compared through a variable: "File.length(path) < 6" in a condition is
// always true in ImageJ 1.53.
size = File.length(path);
if (size < 6)
  exit(path + " is shorter than the 6-byte raw2zel header.");

header = File.openAsRawString(path, 6);
bytes = newArray(6);
for (i = 0; i < 6; i++)
  bytes[i] = charCodeAt(header, i) & 255;
width = bytes[0] + 256 * bytes[1];
height = bytes[2] + 256 * bytes[3];
depth = bytes[4];
code = bytes[5];

if (code == 16)
  type = "16-bit Unsigned";
else if (code == 240)
  type = "16-bit Signed";
else if (code == 32)
  type = "32-bit Real";
else
  exit(path + ": unknown sample type code " + code + " (16u is 16, 16s is 240 or -16, 32f is 32).");
if (width * height * depth == 0)
  exit(path + ": the header gives an empty volume of " + width + " x " + height + " x " + depth + ".");

run("Raw...", "open=[" + path + "] image=[" + type + "] width=" + width + " height=" + height
    + " offset=6 number=" + depth + " gap=0 little-endian");
