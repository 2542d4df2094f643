// SPDX-License-Identifier: MIT
// A picture of a volume to look at before trusting its name: its three
// middle slices (XY, XZ, YZ) side by side at their true proportions, or
// the one slice of a 2-D image, grey from the 1st to the 99th percentile
// of the samples shown, as a PNG. A width misread shows at once as sheared
// stripes.
#pragma once

#include <string>

#include "container_header.h"
#include "platform.h"
#include "sample_check.h"

// The longest side a slice is drawn at: larger volumes are drawn at every
// n-th sample, the same n along every axis. Smaller ones are magnified n
// times, n the largest that keeps the longest side within
// kPreviewShortestSide, so that a small volume is big enough to see.
constexpr int kPreviewLongestSide = 512;
constexpr int kPreviewShortestSide = 256;
// Between the slices and below the shorter ones, a dark blue: no sample is
// drawn in a colour, so nothing there reads as data.
constexpr int kPreviewGap = 4;
constexpr unsigned char kPreviewBackground[3] = {0, 0, 96};

enum class PreviewOutcome {
  kWritten,
  kNotWritten,   // errno tells why
  kNoSamples,    // the volume has none to show
  kTooShort,     // the file holds fewer samples than the volume
  kIsInput,      // the picture's path names the file read
  kUnavailable,  // built without the PNG writer
};

// Reads only the three slices; the picture
// replaces path whole or not at all, and is no more readable than input.
// preview.cc draws it; preview_unavailable.cc, for builds without the PNG
// writer, says it cannot.
PreviewOutcome writePreview(const SampleSource& source, const VolumeDescriptor& volume,
                            const FileFacts& input, const char* path);
// The same picture, as the bytes of a PNG in png (for a page that shows
// it inline): kWritten, or why not.
PreviewOutcome previewPng(const SampleSource& source, const VolumeDescriptor& volume,
                          std::string& png);
