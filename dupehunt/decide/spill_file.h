// Files kept on disk rather than in memory: a run's outputs hold what they
// need later (a group being decided, the copies the delete list or the
// reclaim looks at again at the end) in a temporary file of their own, so
// that their memory does not grow with the copies a run finds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_handle.h"
#include "platform/platform.h"
#include "platform/status.h"

class SpillFile {
 public:
  // The file is made once the records outgrow a buffer (256 KiB), where the
  // run's temporary file is (OpenTempFile: TEMP, TMP, or programDir), and
  // deleted with the object (and by an ending signal meanwhile); fewer
  // records never leave memory.
  SpillFile(Platform& platform, std::string programDir)
      : ThePlatform(platform), ProgramDir(std::move(programDir)) {}
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Appends file with a tag of the caller's. The first failure is kept:
  // every later Append does nothing, and Failure() tells it.
  void Append(const RecordedFile& file, uint8_t tag);
  // Where the next record goes: a place for Reader.
  uint64_t End() const { return Written + Pending.size(); }
  // kFailed (the message says why) once the file could not be made,
  // written or read back; kNoMemory when its name could not be kept.
  const Status& Failure() const { return Failed; }
  // Deletes the file; the next Append makes a new one.
  void Discard();

  // Reads the records back in order from a place End() gave. The readers of
  // one spill share its window of the file (one at a time, on one thread),
  // so that a reader begun where another read needs no read of its own.
  class Reader {
   public:
    Reader(SpillFile& spill, uint64_t from);
    // The next record; false at end, or when it could not be read (the
    // spill's Failure() tells it then).
    bool Next(RecordedFile* file, uint8_t* tag);
    // The place of the record Next gives next.
    uint64_t Place() const { return At; }

   private:
    SpillFile& Spill;
    uint64_t At;
  };

 private:
  bool Flush();
  bool Make();
  void Fail(Status status);

  Platform& ThePlatform;
  const std::string ProgramDir;
  FileHandle Handle;
  std::string Name;
  int CleanupSlot = -1;
  uint64_t Written = 0;
  std::string Pending;  // encoded records not yet written
  Status Failed;
  // Bytes of the file as last read back, for every reader; written bytes
  // never change until Discard.
  std::vector<unsigned char> Window;
  uint64_t WindowStart = 0;
  size_t WindowLength = 0;
};
