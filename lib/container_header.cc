// SPDX-License-Identifier: MIT
#include "container_header.h"

#include <cstring>

// Compares with strcmp against each entry of kSampleTypes, so a match must be exact and
// case-sensitive: "16U", "16u " or "32f.raw" all give kUnknownSampleCode. The token must not be
// null.
int8_t sampleCodeFromToken(const char* token) {
  for (const SampleType& type : kSampleTypes) {
    if (std::strcmp(token, type.token) == 0) return type.code;
  }
  return kUnknownSampleCode;
}

// A type's code is its sample's size in bits, negative for signed integers.
int sampleBytesFromCode(int8_t code) {
  for (const SampleType& type : kSampleTypes) {
    // The size comes from the code itself: -16 gives 16 / 8 = 2 and 32 gives 4. Only codes in the
    // table get here, so 8 or 64 still return 0 even though they are multiples of 8.
    if (code == type.code) return (code < 0 ? -code : code) / 8;
  }
  return 0;
}

const char* sampleTokenFromCode(int8_t code) {
  for (const SampleType& type : kSampleTypes) {
    // The returned pointer is the table's string literal, so it stays valid for the whole run. An
    // unknown code gives "XXX".
    if (code == type.code) return type.token;
  }
  return kUnknownSampleToken;
}

void encodeHeader(const VolumeDescriptor& descriptor, uint8_t bytes[kHeaderSize]) {
  // Shift the unsigned forms: right shifts of negative values would depend
  // on the sign, and the header keeps two's-complement low bits.
  const auto w = static_cast<uint32_t>(descriptor.w);
  const auto h = static_cast<uint32_t>(descriptor.h);
  bytes[0] = static_cast<uint8_t>(w & 0xFF);
  bytes[1] = static_cast<uint8_t>((w >> 8) & 0xFF);
  bytes[2] = static_cast<uint8_t>(h & 0xFF);
  bytes[3] = static_cast<uint8_t>((h >> 8) & 0xFF);
  // Z has only one byte, so 300 is stored as 300 - 256 = 44. Byte 5 keeps the code's
  // two's-complement bit pattern, so -16 is stored as 0xF0.
  bytes[4] = static_cast<uint8_t>(static_cast<uint32_t>(descriptor.z) & 0xFF);
  bytes[5] = static_cast<uint8_t>(descriptor.code);
}

void decodeHeader(const uint8_t bytes[kHeaderSize], VolumeDescriptor& descriptor) {
  // Every byte is unsigned, so W and H always decode to 0..65535 and Z to 0..255, and the result
  // always passes dimensionsFitHeader. The baseName and token fields are left untouched.
  descriptor.w = bytes[0] + 256 * bytes[1];
  descriptor.h = bytes[2] + 256 * bytes[3];
  descriptor.z = bytes[4];
  // The cast turns byte 5 back into a signed code: 0xF0 gives -16 and 0x80 gives -128.
  descriptor.code = static_cast<int8_t>(bytes[5]);
}

bool volumeBytes(const VolumeDescriptor& descriptor, uint64_t& bytes) {
  const int sampleSize = sampleBytesFromCode(descriptor.code);
  if (sampleSize <= 0 || descriptor.w < 0 || descriptor.h < 0 || descriptor.z < 0) return false;
  // Each factor is widened before the multiply. At the header's largest sizes, 65535 × 65535 × 255
  // × 4 is about 4.4e12, far below the uint64_t range.
  bytes = static_cast<uint64_t>(descriptor.w) * static_cast<uint64_t>(descriptor.h) *
          static_cast<uint64_t>(descriptor.z) * static_cast<uint64_t>(sampleSize);
  return true;
}

bool dimensionsFitHeader(const VolumeDescriptor& descriptor) {
  // All bounds are inclusive: 65535 fits the width and 65536 does not.
  return descriptor.w >= 0 && descriptor.w <= kMaxHeaderWidth && descriptor.h >= 0 &&
         descriptor.h <= kMaxHeaderHeight && descriptor.z >= 0 && descriptor.z <= kMaxHeaderDepth;
}
