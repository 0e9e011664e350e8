// Reading the files of the table: each open checks that the file is still
// the one the walk recorded, and every failure has one warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

class Reporter;

// One recorded file, open for reading; closed with the object. Each call
// returns ok or the file's failure, without a message (the caller knows
// the path): kNotFound when it cannot be opened (missing, or no
// permission), kFailed when a read failed or fell short with the size
// unchanged, kChanged when it is not the recorded file, or not of its
// recorded size and times.
class CheckedFile {
 public:
  // Files are opened and read through platform.
  explicit CheckedFile(Platform& platform) : ThePlatform(platform) {}
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;

  // Opens file without following a symbolic link and checks that it is a
  // regular file of its recorded identity, size and times.
  Status Open(const RecordedFile& file);
  // The same, file opened by its own name (from file.path + nameAt) in the
  // directory dir holds (OpenHeldDir); by its whole path when dir is not
  // open.
  Status OpenAt(const FileHandle& dir, const RecordedFile& file, size_t nameAt);
  // Reads length bytes from where the last read ended (the start at first).
  Status Read(void* buffer, size_t length);
  // Reads length bytes at offset. When they reach the recorded end, buffer
  // must hold length + 1 bytes: the read also tells that the file did not
  // grow (kChanged when it did), so Recheck is not needed after it. It
  // changes nothing in the object: threads may read through one at once.
  Status ReadAt(void* buffer, size_t length, uint64_t offset) const;
  // kChanged when the file no longer has its recorded size and times: a
  // file that grew or was written to while it was read is not the file that
  // was compared.
  Status Recheck() const;
  // Tells the system that the open file will be read on to its end, so
  // that it reads further ahead: for a file read over several rounds.
  void AdviseSequential() const { ThePlatform.AdviseSequential(Handle); }
  // Tells the system that [offset, offset + length) will be read soon, so
  // that it reads it in the background meanwhile.
  void AdviseReadSoon(uint64_t offset, uint64_t length) const {
    ThePlatform.AdviseReadSoon(Handle, offset, length);
  }
  bool IsOpen() const { return Handle.IsOpen(); }

 private:
  Status Verdict(const Result<size_t>& got, size_t length) const;
  Platform& ThePlatform;
  FileHandle Handle;
  uint64_t Size = 0;
  FileTimes Times;
};

// Shows through reporter the warning for a file whose read failed with
// the kind failure (of a CheckedFile's Status; nothing for kOk): "Warning:
// unable to open ", "Warning: error reading " or "Warning: " path " changed
// since the scan", control bytes of the path escaped. The reader itself
// shows nothing: the stage that read warns.
void WarnUnreadable(Reporter* reporter, StatusKind failure, const std::string& path);
