// SPDX-License-Identifier: MIT
// zel-info --preview where the build found no PNG writer (Debian's
// libstb-dev): everything else of zel-info works without it.
#include "preview.h"

PreviewOutcome writePreview(const SampleSource&, const VolumeDescriptor&, const FileFacts&,
                            const char*) {
  return PreviewOutcome::kUnavailable;
}

PreviewOutcome previewPng(const SampleSource&, const VolumeDescriptor&, std::string&) {
  return PreviewOutcome::kUnavailable;
}
