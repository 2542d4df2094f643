// SPDX-License-Identifier: MIT
// How every program of raw2zel creates, replaces and cleans up its output
// file; output_file_posix.cc and output_file_win32.cc implement it. The
// rules on POSIX systems, in short:
// - Only what the user could have opened for writing through the given path
//   is replaced: the kernel opens it first, with every check it makes.
// - A regular file is written as a temporary file beside it and renamed
//   over it once whole, with the old file's owner, group, permission bits,
//   access ACL and user extended attributes; the file renamed over is the
//   one whose attributes were taken, checked by device and inode. Its data
//   is synced first, so that a power cut leaves the old file or the new
//   one; a new name is not synced.
// - FIFOs, devices and descriptor links (/dev/fd/N) are written directly,
//   and so is a file whose directory refuses new entries for lack of
//   permission or only lets entries be added.
// - Fatal signals remove a named temporary file and end the run by the
//   same signal.
// On Windows a regular file is written as a temporary file beside it, which
// ReplaceFileW puts in the old one's place with its attributes and ACL once
// its data is flushed to the disk, or
// MoveFileExW under a new name; the temporary file is deleted by the system
// when the process ends before that, however it ends. A file the user may
// not open for writing (read-only, denied by its ACL) is never replaced.
// Devices (NUL, CON) and pipes are written directly; a device's name with
// an extension (nul.zel) is refused.
// One output is open at a time; its state is static.
#pragma once

#include "platform.h"

struct OutputFile {
  int fd;            // the output's bytes go here
  bool regularFile;  // a regular file, which the kernel can copy into
};

enum OutputOpening {
  kOutputOpened,
  kOutputFailed,    // errno tells why; nothing was changed
  kOutputIsInput,   // the path names the input file itself; nothing was changed
  kOutputConflict,  // a composed name holds what may not be replaced; nothing was changed
};

// Makes every catchable signal whose default action ends the process (on
// Windows: Ctrl-C, Ctrl-Break, closing the console) remove a named temporary
// file first. Signals ignored at start stay ignored; SIGPIPE and SIGXFSZ are
// ignored, so that they show as write errors.
void protectOutputsFromSignals();

// True when path names the very file, pipe or socket that standard output
// writes to: data and messages would end up mixed in it.
bool namesStandardOutput(const char* path);

// Opens path for writing the output, without destroying anything that
// stands there until closeOutputFile keeps the new one. input, if given, is
// the file read from, which is never written. A new file is never more
// readable than a regular input: it gets the input's permission bits, as
// cp gives them, less the umask; without one, 0666 less the umask. path
// must stay valid until closeOutputFile, which looks it up again.
OutputOpening openOutputFile(const char* path, const FileFacts* input, OutputFile& output);

#ifndef _WIN32
// Opens for writing the output a batch composed the name of: the entry
// name of the directory handle, which the caller reached without following
// links. Nothing at the name is ever followed or written through: a link,
// a directory, a FIFO, a device, another user's file or a file with other
// hard links is a conflict (why says which), and so is whatever takes the
// name during the run and is not the file checked. A regular file of the
// runner's own is replaced as openOutputFile replaces one, unless
// keepExisting is given: then whatever stands there is a conflict, and
// keepExisting is why. A new name is linked in only where nothing stands.
OutputOpening openComposedOutput(int directory, const char* name, const FileFacts* input,
                                 const char* keepExisting, OutputFile& output, const char** why);
#endif

// keep: the output is whole; put it in place and report whether that
// worked (errno tells why not). Otherwise drop it and leave the name as it
// was, where the output allows it.
bool closeOutputFile(OutputFile& output, bool keep);
