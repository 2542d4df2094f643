// SPDX-License-Identifier: MIT
// check.html: the suspicious volumes of a check, one panel each, to review
// the suggested names as pictures and save the ones chosen as a names
// file. One file with everything in it (pictures inline, no script or
// style from elsewhere), so that it opens anywhere, offline.
#pragma once

#include <string>
#include <vector>

struct ReviewPanel {
  std::string path;       // as listed
  std::string reason;     // the check's verdict and warnings
  std::string suggested;  // the likelier name, or empty
  std::string named;      // the PNG of the middle slices as named, or empty
  std::string likelier;   // the same as the suggested name reads them, or empty
};

// The page's text.
std::string reviewPage(const std::vector<ReviewPanel>& panels, const std::string& trees);
