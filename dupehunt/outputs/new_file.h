// An output file that is written new: under a temporary name beside its own,
// and given its name only when it is whole, so that nothing is ever found at
// that name after an aborted, failed or interrupted run. The delete list and
// the JSON report are written through it.
#pragma once

#include <string>

#include "platform/file_handle.h"
#include "platform/status.h"

class Platform;

class NewFile {
 public:
  explicit NewFile(Platform& platform) : ThePlatform(platform) {}
  // Deletes the temporary file unless Commit gave it its name.
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates the file under a temporary name beside name (see
  // Platform::CreateBeside), holding its directory for Commit. kExists when
  // anything is at name already; kFailed (the message says why, for the
  // user) when someone else could swap the file there (a directory on its
  // way, or a link, not the caller's or root's or writable by others), or
  // when the file cannot be made, kNoMemory when memory is short; nothing
  // is left behind then. The temporary file is deleted also by an ending
  // signal.
  Status Begin(const char* name);
  bool Begun() const { return static_cast<bool>(Handle); }
  // Appends text; written in large pieces. The first failure is kept for
  // Commit.
  void Write(const std::string& text);
  // Writes what is pending, closes the file and gives it its name, in the
  // directory held since Begin. kFailed (the message says why) when a write
  // failed or something else has taken the name meanwhile: then the
  // temporary file is gone and nothing has the name.
  Status Commit();
  // Deletes the temporary file.
  void Discard();
  // The name as the user gave it, and made absolute.
  const std::string& Name() const { return Given; }
  const std::string& WholeName() const { return Whole; }
  // True while no write has failed.
  bool Writing() const { return WriteFailure.ok(); }

 private:
  void Flush();
  void Release();

  Platform& ThePlatform;
  std::string Given;
  std::string Whole;
  std::string TempName;
  FileHandle Handle;
  FileHandle Dir;  // the file's directory, held from Begin to Commit
  int CleanupSlot = -1;
  Status WriteFailure;  // the first write that failed; ok while none has
  std::string Pending;  // text not yet written
};
