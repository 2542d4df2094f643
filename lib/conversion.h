// SPDX-License-Identifier: MIT
// One conversion, from an input path to an output file, as raw2zel runs it
// and as zel-batch runs it for every file of a job: the same name scan, the
// same output guarantees (whole or absent, never the input itself, the
// input's permission bits, the old file kept until the new one is whole,
// the temporary removed by a fatal signal), the same exit statuses. The
// caller owns the command line and what is printed; errno-like causes come
// back in the result, so that a batch can say why a file failed.
// One conversion runs at a time; its buffers are static.
#pragma once

#include <cstdint>

#include "container_header.h"
#include "raw_volume_name.h"

enum ExitStatus {
  kStatusSuccess = 0,
  kStatusFailure = 1,  // usage, open, create, read or write failures
  kStatusBadName = 2,  // the input's name does not describe a volume the header can hold
  kStatusShortContainer = 3,
};

enum class ConversionMode { kPack, kUnpack };

// Where a conversion stopped; error holds the system's errno where there
// was one.
enum class ConversionStep {
  kDone,
  kOpenInput,       // the input cannot be opened
  kReadName,        // the input's stored name cannot be had
  kScanName,        // the name does not scan (status 2)
  kFitHeader,       // the dimensions do not fit the header (status 2)
  kReadHeader,      // the container is shorter than its header (status 3)
  kComposeName,     // the composed name does not fit
  kStandardOutput,  // the output is where standard output writes
  kOutputIsInput,   // the output names the input itself
  kCreateOutput,    // the output cannot be created
  kCopy,            // a read or write of the samples failed
  kCommit,          // the output could not be put in place
  kRefused,         // the announcement stopped it
  kConflict,        // a composed output name holds what may not be replaced
};

struct ConversionResult {
  int status;  // an ExitStatus
  ConversionStep step;
  int error;  // errno where step says the system refused, else 0
  // What the name or the header described; valid from the step after
  // kScanName (pack) or kReadHeader (unpack) on.
  VolumeDescriptor volume;
  RawNameItems items;    // pack: how far the scan read
  const char* written;   // the file written (unpack: the composed name)
  uint64_t samples;      // bytes of samples copied
  uint64_t inputBytes;   // the input's length, where it is a regular file
  const char* conflict;  // kConflict: what stands at the output's name
};

// Called once the volume is known, at the instant raw2zel prints its info
// line: pack, after the output was created; unpack, before it is. Returns
// false to stop the conversion there, with nothing written (status 1).
using ConversionAnnounce = bool (*)(const char* name, const VolumeDescriptor& volume);

// Must run once before the first conversion: reserves the standard
// descriptors and makes fatal signals remove a half-written output.
bool prepareConversions();

// Pack: reads the volume's description from input's name (as the file
// system stores its last entry) and writes the container output. Unpack:
// reads the container input and writes the raw file output_W x H x Z x TYPE.
// announce may be null. Pack reads the volume from scannedName instead of
// the input's own name where it is given (a misnamed file that may not be
// renamed). Returns result.status.
int convert(ConversionMode mode, const char* input, const char* output, ConversionAnnounce announce,
            ConversionResult& result, const char* scannedName = nullptr);

#ifndef _WIN32
// A batch's conversion, whose files were reached through directory handles:
// the input is open already (the conversion closes it), and the output is
// the entry outputName of the directory handle outputDirectory (unpack: the
// base name the raw file's name is composed from, in that directory). The
// output's name is never followed: what stands there and may not be
// replaced is a conflict (kConflict, status 1). Pack reads the volume from
// scannedName. Where keepExisting is given, anything at all that stands at
// the output's name is a conflict, and keepExisting is why.
struct ConversionFiles {
  int input;
  const char* scannedName;
  int outputDirectory;
  const char* outputName;
  const char* keepExisting;
};
int convertWithin(ConversionMode mode, const ConversionFiles& files, ConversionAnnounce announce,
                  ConversionResult& result);
#endif
