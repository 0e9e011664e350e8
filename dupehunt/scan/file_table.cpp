// The table of found files: sizes and record offsets in memory, one record
// per file in the temporary file.
#include "dupehunt/scan/file_table.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dupehunt/scan/path_names.h"
#include "dupehunt/scan/temp_file.h"
#include "library/common.h"
#include "library/output.h"
#include "platform/text.h"

namespace {

// Ahead of the path in every record, little-endian: device and inode, the
// seconds of the modification and status-change times, their nanoseconds.
constexpr size_t kIdentityBytes = 16;
constexpr size_t kTimesBytes = 24;
constexpr size_t kHeaderBytes = kIdentityBytes + kTimesBytes;
constexpr size_t kWriteBufferSize = 1 << 20;

void PutLittleEndian(unsigned char* dest, uint64_t value, int bytes = 8) {
  for (int i = 0; i < bytes; ++i) dest[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLittleEndian(const unsigned char* src, int bytes = 8) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | src[i];
  return value;
}

void PutHeader(unsigned char* dest, const DirEntry& entry) {
  PutLittleEndian(dest, entry.identity.device);
  PutLittleEndian(dest + 8, entry.identity.inode);
  PutLittleEndian(dest + 16, static_cast<uint64_t>(entry.times.modifiedSeconds));
  PutLittleEndian(dest + 24, static_cast<uint64_t>(entry.times.changedSeconds));
  PutLittleEndian(dest + 32, entry.times.modifiedNanoseconds, 4);
  PutLittleEndian(dest + 36, entry.times.changedNanoseconds, 4);
}

// Checks a record of size bytes (header, path, one NUL at its end, none
// before) and takes its identity and, unless times is nullptr, its times;
// false when it is cut or malformed.
bool ParseRecord(const unsigned char* record, size_t size, FileIdentity* identity,
                 FileTimes* times) {
  if (size < kHeaderBytes + 1) return false;
  const void* nul = std::memchr(record + kHeaderBytes, '\0', size - kHeaderBytes);
  if (nul != record + size - 1) return false;
  identity->device = GetLittleEndian(record);
  identity->inode = GetLittleEndian(record + 8);
  if (times != nullptr) {
    times->modifiedSeconds = static_cast<int64_t>(GetLittleEndian(record + 16));
    times->changedSeconds = static_cast<int64_t>(GetLittleEndian(record + 24));
    times->modifiedNanoseconds = static_cast<uint32_t>(GetLittleEndian(record + 32, 4));
    times->changedNanoseconds = static_cast<uint32_t>(GetLittleEndian(record + 36, 4));
  }
  return true;
}

}  // namespace

FileTable::~FileTable() {
  RemoveTempFile();
  std::free(Sizes);
  std::free(RecordDeltas);
  std::free(BlockOffsets);
  std::free(ProtectedBits);
  std::free(WriteBuffer);
}

Status FileTable::Allocate() {
  if (InitialFiles > 0 && !Grow()) return Status::Error(StatusKind::kNoMemory);
  return Status::Ok();
}

namespace {

// Resizes *block to count entries of T; false (the block as it was) when
// memory is short.
template <typename T>
bool Resize(T** block, size_t count) {
  void* resized = std::realloc(*block, count * sizeof(T));
  if (resized == nullptr) return false;
  *block = static_cast<T*>(resized);
  return true;
}

}  // namespace

bool FileTable::Grow() {
  if (Capacity >= MaxFiles) return false;
  // Doubled, so that the copies of a grown array cost less than a file each
  // (large blocks are remapped, not copied).
  uint32_t wanted = Capacity == 0 ? InitialFiles : Capacity;
  wanted = wanted > MaxFiles - Capacity ? MaxFiles : Capacity + wanted;
  if (wanted == 0) return false;
  const size_t blocks = (static_cast<size_t>(wanted) + kBlockFiles - 1) / kBlockFiles;
  const size_t bitBytes = static_cast<size_t>(wanted) / 8 + 1;
  const size_t oldBitBytes = Capacity == 0 ? 0 : static_cast<size_t>(Capacity) / 8 + 1;
  // Each array that could be resized stays so; the room counts only once
  // every one has it.
  if (!Resize(&Sizes, wanted) || !Resize(&RecordDeltas, wanted) || !Resize(&BlockOffsets, blocks) ||
      !Resize(&ProtectedBits, bitBytes)) {
    return false;
  }
  // No file of the new room is protected until the walk says so.
  std::memset(ProtectedBits + oldBitBytes, 0, bitBytes - oldBitBytes);
  Capacity = wanted;
  return true;
}

Status FileTable::CreateTempFile(const std::string& programDir) {
  RemoveTempFile();
  Result<FileHandle> made = OpenTempFile(ThePlatform, programDir, &TempFileName);
  OwnsTempFile = made.ok();
  if (OwnsTempFile) OwnTempFile = made.Take();
  if (made.status().Is(StatusKind::kNoMemory)) return made.status();
  return OwnsTempFile ? Status::Ok() : TempFileFailed();
}

void FileTable::UseTempHandle(const FileHandle& handle) {
  RemoveTempFile();
  TempHandle = &handle;
}

void FileTable::RemoveTempFile() {
  if (OwnsTempFile) {
    (void)OwnTempFile.Close();
    if (TempFileName != nullptr) (void)ThePlatform.Delete(TempFileName);
  }
  OwnsTempFile = false;
  TempHandle = &OwnTempFile;
  std::free(TempFileName);
  TempFileName = nullptr;
}

// Writes one encoded record to the file, bypassing the buffer (which must be
// empty).
void FileTable::WriteDirect(const unsigned char* record, size_t size) {
  if (!ThePlatform.Write(*TempHandle, record, size).ok()) {
    WriteFailure = true;
    return;
  }
  FlushedOffset += size;
}

Result<bool> FileTable::Take(IdentitySet* set, const FileIdentity& identity) {
  try {
    return set->insert(identity).second;
  } catch (const std::bad_alloc&) {
    return Status::Error(StatusKind::kNoMemory);
  }
}

Status FileTable::Failure() const {
  if (TableFull) {
    return Status::Error(StatusKind::kFull,
                         "Recorded: " + std::to_string(FileCount) + " file(s)\n");
  }
  if (WriteFailure) return TempFileFailed();
  return Status::Ok();
}

Status FileTable::TempFileFailed() {
  return Status::Error(StatusKind::kFailed, "the temporary file");
}

Status FileTable::Add(const char* dir, const DirEntry& entry, bool protectedFile, uint32_t view) {
  if (WriteFailure || TableFull) return Failure();
  const size_t dirLength = std::strlen(dir);
  const bool separator = NeedsSeparator(dir, dirLength);
  const size_t size = kHeaderBytes + dirLength + (separator ? 1 : 0) + entry.name.size() + 1;

  if (!WriteBufferTried) {
    // Without a buffer every record is written on its own.
    WriteBufferTried = true;
    WriteBuffer = static_cast<unsigned char*>(std::malloc(kWriteBufferSize));
    WriteBufferCapacity = WriteBuffer != nullptr ? kWriteBufferSize : 0;
  }
  if (WriteBufferUsed + size > WriteBufferCapacity && !Flush().ok()) return Failure();

  unsigned char* record = nullptr;
  const bool direct = size > WriteBufferCapacity;
  if (direct) {
    record = static_cast<unsigned char*>(std::malloc(size));
    // Not a fault of the temporary file: the run ends for want of memory.
    if (record == nullptr) return Status::Error(StatusKind::kNoMemory);
  } else {
    record = WriteBuffer + WriteBufferUsed;
  }
  unsigned char* p = record;
  PutHeader(p, entry);
  p += kHeaderBytes;
  std::memcpy(p, dir, dirLength);
  p += dirLength;
  if (separator) *p++ = static_cast<unsigned char>(kPathSeparator);
  std::memcpy(p, entry.name.data(), entry.name.size());
  p[entry.name.size()] = '\0';

  const uint64_t offset = EndOffset;
  if (direct) {
    WriteDirect(record, size);
    std::free(record);
    if (WriteFailure) return Failure();
  } else {
    WriteBufferUsed += size;
  }
  EndOffset += size;

  const uint32_t block = FileCount / kBlockFiles;
  const bool firstOfBlock = FileCount % kBlockFiles == 0;
  const uint64_t delta = firstOfBlock ? 0 : offset - BlockOffsets[block];
  if ((FileCount == Capacity && !Grow()) || delta > UINT32_MAX) {
    static_cast<void>(Flush());
    TableFull = true;
    return Failure();
  }
  if (firstOfBlock) BlockOffsets[block] = offset;
  RecordDeltas[FileCount] = static_cast<uint32_t>(delta);
  Sizes[FileCount] = entry.size;
  if (protectedFile)
    ProtectedBits[FileCount / 8] |= static_cast<unsigned char>(1u << FileCount % 8);
  if (view != (ViewRuns.empty() ? 0 : ViewRuns.back().second))
    ViewRuns.emplace_back(FileCount, view);
  ++FileCount;
  return Status::Ok();
}

uint32_t FileTable::View(uint32_t index) const {
  const auto after = std::upper_bound(
      ViewRuns.begin(), ViewRuns.end(), index,
      [](uint32_t at, const std::pair<uint32_t, uint32_t>& run) { return at < run.first; });
  return after == ViewRuns.begin() ? 0 : (after - 1)->second;
}

Status FileTable::Flush() {
  if (WriteFailure) return TempFileFailed();
  if (WriteBufferUsed == 0) return Status::Ok();
  if (!ThePlatform.Write(*TempHandle, WriteBuffer, WriteBufferUsed).ok()) {
    WriteFailure = true;
    return TempFileFailed();
  }
  FlushedOffset += WriteBufferUsed;
  WriteBufferUsed = 0;
  return Status::Ok();
}

Status FileTable::ReadRecord(uint32_t index, std::string* path, FileIdentity* identity,
                             FileTimes* times) const {
  if (index >= FileCount) return TempFileFailed();
  const uint64_t start = Offset(index);
  const uint64_t end = index + 1 < FileCount ? Offset(index + 1) : EndOffset;
  if (end < start + kHeaderBytes + 1) return TempFileFailed();
  const size_t size = static_cast<size_t>(end - start);
  path->resize(size);
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&(*path)[0]);
  if (start >= FlushedOffset) {
    // Still in the write buffer.
    if (end - FlushedOffset > WriteBufferUsed) return TempFileFailed();
    std::memcpy(bytes, WriteBuffer + (start - FlushedOffset), size);
  } else {
    const Result<size_t> got = ThePlatform.ReadAt(*TempHandle, bytes, size, start);
    if (!got.ok() || *got != size) return TempFileFailed();
  }
  if (!ParseRecord(bytes, size, identity, times)) return TempFileFailed();
  path->erase(0, kHeaderBytes);
  path->pop_back();
  return Status::Ok();
}

Status FileTable::ReadRecord(uint32_t index, RecordWindow* window, std::string* path,
                             FileIdentity* identity, FileTimes* times) const {
  // A record that fits the window is read from it, the window moved to it
  // when the record lies outside; the last record and the odd long one are
  // read on their own. The window is filled whole only where the reads go
  // on from its end (records read in table order, a few passed over); a
  // record elsewhere is read alone, as the records of one size lie far
  // apart.
  if (index + 1 < FileCount) {
    const uint64_t start = Offset(index);
    const uint64_t end = Offset(index + 1);
    if (end > start + kHeaderBytes && end - start <= RecordWindow::kBytes) {
      if (start < window->start || end > window->start + window->length) {
        const uint64_t windowEnd = window->start + window->length;
        const bool onward = start >= windowEnd && start - windowEnd < RecordWindow::kBytes;
        const size_t want = onward ? RecordWindow::kBytes : static_cast<size_t>(end - start);
        const Result<size_t> got = ThePlatform.ReadAt(*TempHandle, window->bytes, want, start);
        window->start = start;
        window->length = got.ok() ? *got : 0;
      }
      if (end <= window->start + window->length) {
        const unsigned char* record = window->bytes + (start - window->start);
        const size_t size = static_cast<size_t>(end - start);
        if (ParseRecord(record, size, identity, times)) {
          path->assign(reinterpret_cast<const char*>(record) + kHeaderBytes,
                       size - kHeaderBytes - 1);
          return Status::Ok();
        }
      }
    }
  }
  return ReadRecord(index, path, identity, times);
}

Status FileTable::ReadFile(uint32_t index, RecordWindow* window, RecordedFile* file) const {
  if (index >= FileCount) return TempFileFailed();
  file->size = Size(index);
  file->protectedCopy = Protected(index);
  file->view = View(index);
  if (window == nullptr) return ReadRecord(index, &file->path, &file->identity, &file->times);
  return ReadRecord(index, window, &file->path, &file->identity, &file->times);
}
