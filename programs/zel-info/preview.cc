// SPDX-License-Identifier: MIT
#include "preview.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "output_file.h"

// The PNG writer is Debian's libstb-dev, header only; its implementation is
// compiled here, and only its PNG writer is used.
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace {

constexpr int kLongestImageWidth = 3 * kPreviewLongestSide + 2 * kPreviewGap;
constexpr int kLargestImage = kLongestImageWidth * kPreviewLongestSide;

float pixels[kLargestImage];
bool background[kLargestImage];  // where no sample is drawn
float shown[kLargestImage];      // the finite samples drawn, for the percentiles
unsigned char rgb[3 * kLargestImage];

struct Layout {
  int64_t step;  // every step-th sample along each axis
  int64_t zoom;  // or each sample zoom times
  int width;     // of the drawn XY slice, also of XZ
  int height;    // of XY, and the width of YZ
  int depth;     // of XZ and YZ
  int imageWidth;
  int imageHeight;
};

int drawn(int64_t samples, const Layout& layout) {
  return static_cast<int>((samples + layout.step - 1) / layout.step * layout.zoom);
}

Layout layOut(const VolumeDescriptor& v) {
  Layout layout;
  const int64_t longest = std::max({int64_t{v.w}, int64_t{v.h}, int64_t{v.z}});
  layout.step = (longest + kPreviewLongestSide - 1) / kPreviewLongestSide;
  layout.zoom = std::max<int64_t>(1, kPreviewShortestSide / longest);
  layout.width = drawn(v.w, layout);
  layout.height = drawn(v.h, layout);
  layout.depth = drawn(v.z, layout);
  // A 2-D image has no XZ and YZ slices worth drawing: one row each.
  layout.imageWidth = v.z == 1 ? layout.width : 2 * layout.width + layout.height + 2 * kPreviewGap;
  layout.imageHeight = v.z == 1 ? layout.height : std::max(layout.height, layout.depth);
  return layout;
}

// A row of samples: the longest a header allows.
float row[kMaxHeaderWidth];

struct Volume {
  SampleSource source;
  int64_t w;
  int64_t h;
  int8_t code;
};

// Reads count samples from (x, y, z) on into row: false, with errno, on a
// read error, or with EIO where the file has shrunk since it was looked at.
bool readRun(const Volume& v, int64_t x, int64_t y, int64_t z, int64_t count) {
  const int64_t got =
      readSamples(v.source, v.code, static_cast<uint64_t>((z * v.h + y) * v.w + x), count, row);
  if (got >= 0 && got != count) errno = EIO;
  return got == count;
}

// XY at the middle slice, XZ at the middle row, YZ at the middle column,
// left to right; rows of XZ and YZ go down through the slices. Rows of XY
// and XZ are read whole, and YZ a sample at a time: a read per sample
// costs less than the page faults of a mapping, one a row.
bool draw(const Volume& v, int64_t depth, const Layout& layout) {
  std::fill(background, background + layout.imageWidth * layout.imageHeight, true);
  // The sample a pixel shows, along any axis.
  const auto at = [&layout](int pixel) { return pixel * layout.step / layout.zoom; };
  const int xz = layout.width + kPreviewGap;
  const int yz = xz + layout.width + kPreviewGap;
  float* line = pixels;
  for (int r = 0; r < layout.height; ++r, line += layout.imageWidth) {
    if (!readRun(v, 0, at(r), depth / 2, v.w)) return false;
    for (int c = 0; c < layout.width; ++c)
      line[c] = row[at(c)];
    std::fill_n(background + (line - pixels), layout.width, false);
  }
  if (depth == 1) return true;
  line = pixels;
  for (int r = 0; r < layout.depth; ++r, line += layout.imageWidth) {
    if (!readRun(v, 0, v.h / 2, at(r), v.w)) return false;
    for (int c = 0; c < layout.width; ++c)
      line[xz + c] = row[at(c)];
    for (int c = 0; c < layout.height; ++c) {
      if (!readRun(v, v.w / 2, at(c), at(r), 1)) return false;
      line[yz + c] = row[0];
    }
    std::fill_n(background + (line - pixels) + xz, layout.width, false);
    std::fill_n(background + (line - pixels) + yz, layout.height, false);
  }
  return true;
}

// Grey 0 to 255 from the 1st to the 99th percentile of what is drawn,
// mid-grey where all of it is alike, black for NaN and infinities; around
// and between the slices kPreviewBackground, which no sample is drawn in.
void window(int count) {
  int finite = 0;
  for (int i = 0; i < count; ++i)
    if (!background[i] && std::isfinite(pixels[i])) shown[finite++] = pixels[i];
  float low = 0, high = 0;
  if (finite > 0) {
    std::nth_element(shown, shown + (finite - 1) / 100, shown + finite);
    low = shown[(finite - 1) / 100];
    const int top = static_cast<int>((int64_t{finite} - 1) * 99 / 100);
    std::nth_element(shown, shown + top, shown + finite);
    high = shown[top];
  }
  const double range = static_cast<double>(high) - low;
  for (int i = 0; i < count; ++i) {
    const float v = pixels[i];
    unsigned char* out = rgb + 3 * i;
    if (background[i]) {
      std::copy(kPreviewBackground, kPreviewBackground + 3, out);
      continue;
    }
    unsigned char grey = 0;
    if (!std::isfinite(v)) {
      grey = 0;
    } else if (range <= 0) {
      grey = 128;
    } else {
      const double level = std::round((static_cast<double>(v) - low) / range * 255);
      grey = static_cast<unsigned char>(std::clamp(level, 0.0, 255.0));
    }
    out[0] = out[1] = out[2] = grey;
  }
}

struct PngSink {
  int fd;
  bool failed;
  int error;
};

void writePng(void* context, void* data, int size) {
  PngSink& sink = *static_cast<PngSink*>(context);
  if (sink.failed) return;
  if (!writeFully(sink.fd, static_cast<const char*>(data), static_cast<size_t>(size))) {
    sink.failed = true;
    sink.error = errno;
  }
}

PreviewOutcome save(const Layout& layout, const FileFacts& input, const char* path) {
  OutputFile output;
  switch (openOutputFile(path, &input, output)) {
    case kOutputOpened:
      break;
    case kOutputIsInput:
      return PreviewOutcome::kIsInput;
    case kOutputFailed:
    case kOutputConflict:  // only a batch's composed names meet it
      return PreviewOutcome::kNotWritten;
  }
  PngSink sink = {output.fd, false, 0};
  if (stbi_write_png_to_func(writePng, &sink, layout.imageWidth, layout.imageHeight, 3, rgb,
                             3 * layout.imageWidth) == 0 &&
      !sink.failed) {
    sink = {output.fd, true, ENOMEM};
  }
  if (!closeOutputFile(output, !sink.failed)) {
    if (sink.failed) errno = sink.error;
    return PreviewOutcome::kNotWritten;
  }
  return PreviewOutcome::kWritten;
}

void appendPng(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

// Draws the volume's slices into rgb; its layout.
PreviewOutcome drawPicture(const SampleSource& source, const VolumeDescriptor& volume,
                           Layout& layout) {
  uint64_t bytes = 0;
  if (!volumeBytes(volume, bytes) || bytes == 0) return PreviewOutcome::kNoSamples;
  if (source.sampleBytes < bytes) return PreviewOutcome::kTooShort;
  layout = layOut(volume);
  const Volume v = {source, volume.w, volume.h, volume.code};
  if (!draw(v, volume.z, layout)) return PreviewOutcome::kNotWritten;
  window(layout.imageWidth * layout.imageHeight);
  return PreviewOutcome::kWritten;
}

}  // namespace

PreviewOutcome previewPng(const SampleSource& source, const VolumeDescriptor& volume,
                          std::string& png) {
  Layout layout;
  const PreviewOutcome drawn = drawPicture(source, volume, layout);
  if (drawn != PreviewOutcome::kWritten) return drawn;
  png.clear();
  if (stbi_write_png_to_func(appendPng, &png, layout.imageWidth, layout.imageHeight, 3, rgb,
                             3 * layout.imageWidth) == 0) {
    errno = ENOMEM;
    return PreviewOutcome::kNotWritten;
  }
  return PreviewOutcome::kWritten;
}

PreviewOutcome writePreview(const SampleSource& source, const VolumeDescriptor& volume,
                            const FileFacts& input, const char* path) {
  Layout layout;
  const PreviewOutcome drawn = drawPicture(source, volume, layout);
  return drawn == PreviewOutcome::kWritten ? save(layout, input, path) : drawn;
}
