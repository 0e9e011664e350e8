// Records kept in a temporary file and read back in order.
#include "dupehunt/decide/spill_file.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "dupehunt/scan/temp_file.h"
#include "platform/process.h"

namespace {

// Append flushes Pending to the file once it holds this many bytes (256 KiB), so a spill whose
// records never reach it is never made on disk.
constexpr size_t kFlushAt = 256 * 1024;
// This is the least that a read through the window asks of the file; a record longer than this
// widens the window to fit it.
constexpr size_t kWindowBytes = 256 * 1024;
// Ahead of the path: its length, device, inode, size, the four fields of the
// times, the protected flag, the view and the tag.
constexpr size_t kHeadBytes = 4 + 8 + 8 + 8 + 8 + 8 + 4 + 4 + 1 + 4 + 1;

// Writes the low bytes of value, least significant first: 0x0102 in 2 bytes becomes 0x02, 0x01.
void Put(std::string* out, uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) out->push_back(static_cast<char>(value >> (8 * k)));
}

// Reads back what Put wrote and moves *at past it: the bytes 0x02, 0x01 give (0x01 << 8) | 0x02 =
// 0x0102.
uint64_t Get(const unsigned char** at, int bytes) {
  uint64_t value = 0;
  for (int k = bytes - 1; k >= 0; --k) value = (value << 8) | (*at)[k];
  *at += bytes;
  return value;
}

Status CannotSpill() {
  return Status::Error(StatusKind::kFailed, "its temporary file could not be written or read");
}

}  // namespace

SpillFile::~SpillFile() { Discard(); }

// Only the first failure is kept, so Failure() names its cause and not a later consequence; the
// unwritten records are dropped, since none of them can be read back after it.
void SpillFile::Fail(Status status) {
  if (Failed.ok()) Failed = std::move(status);
  Pending.clear();
}

bool SpillFile::Make() {
  char* name = nullptr;
  // Name is taken whether or not the open succeeded, so Discard can still remove a file that was
  // named.
  Result<FileHandle> made = OpenTempFile(ThePlatform, ProgramDir, &name);
  if (name != nullptr) {
    Name = name;
    std::free(name);
  }
  if (!made.ok()) {
    // A lack of memory is passed on as such; any other failure becomes the spill's own failure.
    Fail(made.status().Is(StatusKind::kNoMemory) ? made.status() : CannotSpill());
    return false;
  }
  Handle = std::move(*made);
  // Registering the name lets an ending signal delete the file; without a slot the file is removed
  // at once and the spill fails as out of memory.
  CleanupSlot = RegisterCleanupFile(Name.c_str());
  if (CleanupSlot < 0) {
    Discard();
    Fail(Status::Error(StatusKind::kNoMemory));
    return false;
  }
  return true;
}

void SpillFile::Append(const RecordedFile& file, uint8_t tag) {
  // After a failure no record is buffered, so Pending stops growing.
  if (!Failed.ok()) return;
  Put(&Pending, file.path.size(), 4);
  Put(&Pending, file.identity.device, 8);
  Put(&Pending, file.identity.inode, 8);
  Put(&Pending, file.size, 8);
  Put(&Pending, static_cast<uint64_t>(file.times.modifiedSeconds), 8);
  Put(&Pending, static_cast<uint64_t>(file.times.changedSeconds), 8);
  Put(&Pending, file.times.modifiedNanoseconds, 4);
  Put(&Pending, file.times.changedNanoseconds, 4);
  Put(&Pending, file.protectedCopy ? 1 : 0, 1);
  Put(&Pending, file.view, 4);
  Put(&Pending, tag, 1);
  Pending += file.path;
  // A failed flush is recorded through Fail, so Append itself never reports it.
  if (Pending.size() >= kFlushAt) (void)Flush();
}

bool SpillFile::Flush() {
  if (!Failed.ok()) return false;
  if (Pending.empty()) return true;
  // The temporary file is made only here, by the first flush that has bytes to write.
  if (!Handle && !Make()) return false;
  if (!ThePlatform.Write(Handle, Pending.data(), Pending.size()).ok()) {
    Fail(CannotSpill());
    return false;
  }
  // Written counts the bytes on disk and End() adds Pending to it, so a place handed out earlier
  // stays the same after a flush moves its record from memory to the file.
  Written += Pending.size();
  Pending.clear();
  return true;
}

void SpillFile::Discard() {
  if (Handle) {
    (void)Handle.Close();
    (void)ThePlatform.Delete(Name.c_str());
  }
  // The cleanup slot is unregistered even when no file was made.
  ForgetCleanupFile(CleanupSlot);
  CleanupSlot = -1;
  Name.clear();
  Written = 0;
  Pending.clear();
  WindowStart = 0;
  WindowLength = 0;
}

SpillFile::Reader::Reader(SpillFile& spill, uint64_t from) : Spill(spill), At(from) {}

bool SpillFile::Reader::Next(RecordedFile* file, uint8_t* tag) {
  // Reading stops at End() or after any failure of the spill.
  if (At >= Spill.End() || !Spill.Failed.ok()) return false;
  // A spill never written is read where it waits; else the writes are
  // flushed and read back through the window.
  const bool inMemory = !Spill.Handle;
  // Flushing first puts every record in the file, so every place below End() can be read back from
  // it.
  if (!inMemory && !Spill.Flush()) return false;
  const unsigned char* base = nullptr;
  uint64_t start = 0;  // the place of base[0]
  // Makes bytes [At, At + want) lie in base; false when they cannot.
  const auto have = [&](size_t want) {
    // With no file, start stays 0 and At indexes Pending directly.
    if (inMemory) {
      base = reinterpret_cast<const unsigned char*>(Spill.Pending.data());
      return At + want <= Spill.Pending.size();
    }
    if (At >= Spill.WindowStart && At + want <= Spill.WindowStart + Spill.WindowLength) {
      base = Spill.Window.data();
      start = Spill.WindowStart;
      return true;
    }
    // The window only grows: to 256 KiB at least, or to want when one record is longer.
    if (Spill.Window.size() < want || Spill.Window.size() < kWindowBytes)
      Spill.Window.resize(want > kWindowBytes ? want : kWindowBytes);
    const Result<size_t> got =
        Spill.ThePlatform.ReadAt(Spill.Handle, Spill.Window.data(), Spill.Window.size(), At);
    Spill.WindowStart = At;
    // A failed read leaves an empty window, so have returns false and Next fails the spill.
    Spill.WindowLength = got.ok() ? *got : 0;
    base = Spill.Window.data();
    start = At;
    return Spill.WindowLength >= want;
  };
  if (!have(kHeadBytes)) {
    Spill.Fail(CannotSpill());
    return false;
  }
  const unsigned char* head = base + (At - start);
  const size_t length = static_cast<size_t>(Get(&head, 4));
  // This second call may read a new window at At, moving base and start, so the field pointer
  // below is taken afresh and not from head.
  if (!have(kHeadBytes + length)) {
    Spill.Fail(CannotSpill());
    return false;
  }
  const unsigned char* at = base + (At - start) + 4;
  file->identity.device = Get(&at, 8);
  file->identity.inode = Get(&at, 8);
  file->size = Get(&at, 8);
  file->times.modifiedSeconds = static_cast<int64_t>(Get(&at, 8));
  file->times.changedSeconds = static_cast<int64_t>(Get(&at, 8));
  file->times.modifiedNanoseconds = static_cast<uint32_t>(Get(&at, 4));
  file->times.changedNanoseconds = static_cast<uint32_t>(Get(&at, 4));
  file->protectedCopy = Get(&at, 1) != 0;
  file->view = static_cast<uint32_t>(Get(&at, 4));
  *tag = static_cast<uint8_t>(Get(&at, 1));
  file->path.assign(reinterpret_cast<const char*>(at), length);
  // A record takes kHeadBytes (58) plus its path, so a record whose path is "ab" takes 60 bytes.
  At += kHeadBytes + length;
  return true;
}
