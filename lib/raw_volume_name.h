// SPDX-License-Identifier: MIT
// The raw-volume naming convention NAME_WxHxZxTYPE, scanned and composed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container_header.h"

// The scan works on a copy of the path in the caller's work buffer, which
// therefore bounds the path: at most kWorkBufferSize - 1 characters.
constexpr size_t kWorkBufferSize = 65536;

// The five items of a name in the order they are read: base name, W, H, Z
// and the sample-type token.
constexpr int kRawNameItems = 5;

// The items as a message names them.
constexpr const char* kRawNameItemNames[kRawNameItems] = {"the base name", "W", "H", "Z",
                                                          "the type"};

// Where each item of a scanned name stood in the path, for tools that
// explain how a name reads.
struct RawNameItems {
  int converted;                // how many items were read before the scan stopped
  size_t start[kRawNameItems];  // byte offsets in the path, valid for the converted items
  size_t end[kRawNameItems];
};

// Fills baseName, w, h, z and token; leaves code to the caller. Fails when
// fewer than five items convert, and when a path, word or number does not
// fit its storage. items, if given, says where each item stood.
bool parseRawName(const char* path, char workBuffer[kWorkBufferSize], VolumeDescriptor& descriptor,
                  RawNameItems* items = nullptr);

// Writes BASE_WxHxZxTOKEN into name; fails when it would not fit.
bool composeRawName(const char* base, int32_t w, int32_t h, int32_t z, const char* token,
                    char name[kTextCapacity]);
