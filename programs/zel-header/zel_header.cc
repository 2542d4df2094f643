// SPDX-License-Identifier: MIT
// zel-nhdr and zel-mhd: write a detached NRRD or MetaImage header through
// which existing readers open a raw2zel container in place, without
// converting it. Both are built from this file; ZEL_HEADER_MHD picks the
// format.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container_header.h"
#include "output_file.h"
#include "platform.h"
#include "text_output.h"

namespace {

enum Status {
  kConverted = 0,
  kUsageError = 1,
  kUnknownType = 2,
  kShortContainer = 3,
  kUnreadableContainer = 4,
  kHeaderNotWritten = 5,
  kNameNotRepresentable = 6,
};

struct HeaderFormat {
  const char* program;
  const char* name;
  const char* extension;
  // Type names in the order of kSampleTypes: 16u, 16s, 32f.
  const char* typeNames[3];
  // Data-file names the format would read as something other than a file
  // name; a null entry ends the list.
  const char* reservedPrefixes[3];
  int (*compose)(char* text, size_t capacity, int w, int h, int z, const char* type,
                 const char* dataFile);
};

#ifdef ZEL_HEADER_MHD
// ITK and VTK ignore HeaderSize, and read from byte 0 without a word, when
// ElementDataFile is not the last line: it must stay last.
int composeMetaImage(char* text, size_t capacity, int w, int h, int z, const char* type,
                     const char* dataFile) {
  return std::snprintf(text, capacity,
                       "ObjectType = Image\n"
                       "NDims = 3\n"
                       "DimSize = %d %d %d\n"
                       "ElementType = %s\n"
                       "ElementByteOrderMSB = False\n"
                       "BinaryData = True\n"
                       "HeaderSize = %d\n"
                       "ElementDataFile = %s\n",
                       w, h, z, type, kHeaderSize, dataFile);
}

constexpr HeaderFormat kFormat = {"zel-mhd",
                                  "MetaImage",
                                  ".mhd",
                                  {"MET_USHORT", "MET_SHORT", "MET_FLOAT"},
                                  {"LIST", "LOCAL", nullptr},
                                  composeMetaImage};
#else
int composeNrrd(char* text, size_t capacity, int w, int h, int z, const char* type,
                const char* dataFile) {
  return std::snprintf(text, capacity,
                       "NRRD0004\n"
                       "# raw2zel container\n"
                       "type: %s\n"
                       "dimension: 3\n"
                       "sizes: %d %d %d\n"
                       "encoding: raw\n"
                       "endian: little\n"
                       "byte skip: %d\n"
                       "data file: %s\n",
                       type, w, h, z, kHeaderSize, dataFile);
}

constexpr HeaderFormat kFormat = {
    "zel-nhdr", "NRRD", ".nhdr", {"ushort", "short", "float"}, {"LIST", nullptr, nullptr},
    composeNrrd};
#endif

void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
  char message[4096];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  errorf("%s: %s\n", kFormat.program, message);
}

// The usage text, for standard output (--help) or standard error.
void printUsage(bool toStandardOutput) {
  char usage[1024];
  std::snprintf(usage, sizeof usage,
                "Usage: %s [--] CONTAINER [HEADER]\n"
                "       %s --help | --version\n"
                "Writes a %s (%s) header through which readers open a raw2zel CONTAINER in\n"
                "place, without converting it.\n"
                "HEADER defaults to CONTAINER less .zel, plus %s.\n"
                "Exit status: 0 written; 1 usage; 2 unknown sample type code; 3 container shorter\n"
                "than its 6-byte header; 4 container unreadable; 5 header cannot be written;\n"
                "6 the container's name cannot be written in this format.\n",
                kFormat.program, kFormat.program, kFormat.name, kFormat.extension,
                kFormat.extension);
  if (toStandardOutput) {
    outputf("%s", usage);
  } else {
    errorf("%s", usage);
  }
}

// What was printed must have reached standard output: a full disk is a failure.
int finishStandardOutput() {
  if (flushOutput()) return kConverted;
  fail("standard output: %s", std::strerror(errno));
  return kUsageError;
}

// The container's path with its last entry as the file system holds it:
// the name a reader must look for, whatever case or trailing dots it was
// typed with (Windows); elsewhere the path as given.
char storedContainer[3 * kPathCapacity];

int readContainerHeader(const char* container, FileFacts& file, VolumeDescriptor& volume) {
  const int fd = openForReading(container, ReadOpening::kStream);
  if (fd < 0) {
    fail("%s: %s", container, std::strerror(errno));
    return kUnreadableContainer;
  }
  uint8_t bytes[kHeaderSize];
  const char* stored = describeFile(fd, file) ? storedName(container, fd) : nullptr;
  if (stored != nullptr && std::strlen(stored) >= sizeof storedContainer) {
    stored = nullptr;
    errno = ENAMETOOLONG;
  }
  if (stored != nullptr) std::strcpy(storedContainer, stored);
  const ptrdiff_t got =
      stored != nullptr ? readFully(fd, reinterpret_cast<char*>(bytes), sizeof bytes) : -1;
  closeFile(fd);
  if (got < 0) {
    fail("%s: %s", container, std::strerror(errno));
    return kUnreadableContainer;
  }
  if (got < kHeaderSize) {
    fail("%s: shorter than the %d-byte header", container, kHeaderSize);
    return kShortContainer;
  }
  decodeHeader(bytes, volume);
  return kConverted;
}

const char* typeName(int8_t code) {
  for (size_t i = 0; i < sizeof kSampleTypes / sizeof kSampleTypes[0]; ++i) {
    if (kSampleTypes[i].code == code) return kFormat.typeNames[i];
  }
  return nullptr;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// A header is a text of lines whose values readers trim and parse: the data
// file's name must come back as the same name.
const char* unrepresentableBecause(const char* name) {
  const size_t length = std::strlen(name);
  if (std::strpbrk(name, "\n\r") != nullptr) return "it holds a line break";
  if (length == 0 || isSpace(name[0]) || isSpace(name[length - 1])) {
    return "it starts or ends with white space";
  }
  if (std::strchr(name, '%') != nullptr) return "a % makes it a pattern of file names";
  for (const char* reserved : kFormat.reservedPrefixes) {
    if (reserved != nullptr && std::strncmp(name, reserved, std::strlen(reserved)) == 0) {
      return "its first letters are a keyword of the format";
    }
  }
  return nullptr;
}

// Written through the output module: a regular file is whole or absent,
// and keeps the attributes of the header it replaces; a device, FIFO or
// /dev/stdout is written directly.
int writeHeaderFile(const char* header, const FileFacts& container, const char* text,
                    size_t length) {
  OutputFile output;
  switch (openOutputFile(header, &container, output)) {
    case kOutputOpened:
      break;
    case kOutputIsInput:
      fail("%s: is the container itself; not written", header);
      return kHeaderNotWritten;
    case kOutputFailed:
    case kOutputConflict:  // only a batch's composed names meet it
      fail("%s: %s", header, std::strerror(errno));
      return kHeaderNotWritten;
  }
  const bool written = writeFully(output.fd, text, length);
  const int writeError = errno;
  if (!closeOutputFile(output, written)) {
    fail("%s: %s", header, std::strerror(written ? errno : writeError));
    return kHeaderNotWritten;
  }
  return kConverted;
}

int writeHeader(const char* container, const FileFacts& containerFile, const char* header,
                const VolumeDescriptor& volume, const char* type) {
  char containerDirectory[kPathCapacity];
  char headerDirectory[kPathCapacity];
  if (!absoluteDirectory(container, containerDirectory)) {
    fail("%s: %s", container, std::strerror(errno));
    return kUnreadableContainer;
  }
  if (!absoluteDirectory(header, headerDirectory)) {
    fail("%s: %s", header, std::strerror(errno));
    return kHeaderNotWritten;
  }
  // Relative when both share a directory, so that the pair can be moved.
  char dataFile[2 * kPathCapacity];
  const bool together = sameName(containerDirectory, headerDirectory);
  std::snprintf(dataFile, sizeof dataFile, "%s%s", together ? "" : containerDirectory,
                lastEntry(container));
  if (const char* reason = unrepresentableBecause(dataFile)) {
    fail("%s: the name cannot be written in a %s header: %s", container, kFormat.name, reason);
    return kNameNotRepresentable;
  }
  char text[3 * kPathCapacity];
  const int length =
      kFormat.compose(text, sizeof text, volume.w, volume.h, volume.z, type, dataFile);
  if (length < 0 || static_cast<size_t>(length) >= sizeof text) {
    fail("%s: name too long", container);
    return kNameNotRepresentable;
  }
  return writeHeaderFile(header, containerFile, text, static_cast<size_t>(length));
}

}  // namespace

int programMain(int argc, char** argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--help") == 0) {
    printUsage(true);
    return finishStandardOutput();
  }
  if (first < argc && std::strcmp(argv[first], "--version") == 0) {
    outputf("%s (raw2zel) %s\n", kFormat.program, RAW2ZEL_VERSION);
    return finishStandardOutput();
  }
  if (first < argc && std::strcmp(argv[first], "--") == 0) {
    ++first;
  } else if (first < argc && argv[first][0] == '-' && argv[first][1] != '\0') {
    fail("unknown option %s", argv[first]);
    printUsage(false);
    return kUsageError;
  }
  const int operands = argc - first;
  if (operands < 1 || operands > 2) {
    printUsage(false);
    return kUsageError;
  }
  protectOutputsFromSignals();
  VolumeDescriptor volume;
  FileFacts containerFile;
  const int read = readContainerHeader(argv[first], containerFile, volume);
  if (read != kConverted) return read;
  // From here on, the container under its stored name: the header names it
  // so, and is named after it.
  const char* container = storedContainer;
  char defaultHeader[kPathCapacity];
  const char* header = operands == 2 ? argv[first + 1] : defaultHeader;
  if (operands == 1) {
    size_t stem = std::strlen(container);
    if (stem >= 4 && sameName(container + stem - 4, ".zel")) stem -= 4;
    if (std::snprintf(defaultHeader, sizeof defaultHeader, "%.*s%s", static_cast<int>(stem),
                      container, kFormat.extension) >= static_cast<int>(kPathCapacity)) {
      fail("%s: %s", container, std::strerror(ENAMETOOLONG));
      return kHeaderNotWritten;
    }
  }
  const char* type = typeName(volume.code);
  if (type == nullptr) {
    fail("%s: unknown sample type code %d", container, volume.code);
    return kUnknownType;
  }
  return writeHeader(container, containerFile, header, volume, type);
}
