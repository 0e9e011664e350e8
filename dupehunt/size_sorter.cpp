// Sorting the files of one size into sets of identical contents.
//
// The stages, for the files of one size: read every file's first and last
// block and hash them; a file alone with its hash is settled. Each set of
// equal hashes goes through the content pass: chunk by chunk, one member (the
// leader) is read, every other member is read and compared with it byte by
// byte; those equal stay with the leader, the others are hashed and split by
// that hash, where a file alone is settled and each group of equal hashes
// becomes a set of its own, proven from that chunk on against a leader of its
// own. A file is read about once a chunk whatever the number of distinct
// contents, and only a byte-by-byte comparison ever joins two files; a hash
// only separates. The reads of a stage run on the pool, many at once.
#include "dupehunt/size_sorter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "dupehunt/file_table.h"
#include "dupehunt/progress.h"
#include "dupehunt/read_pool.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// Chunk of the content pass: small enough that both chunks stay in the
// processor's cache while they are compared.
constexpr size_t kContentChunk = size_t{1} << 20;
// The stretch just before the last block, compared first in files of at
// least kProbeFrom bytes (smaller ones are read whole soon enough).
constexpr size_t kProbeBytes = 64 * 1024;
constexpr uint64_t kProbeFrom = 512 * 1024;

// The hash of a fingerprint, read ahead or not: 32 bits, so that it waits
// for its size in the file's link (a hash only ever separates).
uint64_t FingerprintHash(const unsigned char* bytes, size_t length) {
  return static_cast<uint32_t>(XXH3_64bits(bytes, length));
}

// The bytes a fingerprint reads of a file of size bytes: the first block,
// and the last one after it unless the first holds the whole file.
size_t FirstBlock(uint64_t size) {
  return size < kFingerprintBlock ? static_cast<size_t>(size) : size_t{kFingerprintBlock};
}
size_t LastBlock(uint64_t size) { return size > kFingerprintBlock ? kFingerprintBlock : 0; }

// A handle of the directory whose files are being read ahead, taken for its
// second file on: a directory of one candidate costs no more than its file's
// own open.
class HeldDirectory {
 public:
  explicit HeldDirectory(Platform& platform) : Files(platform) {}
  // The handle for a file whose directory is path's first nameAt bytes (its
  // separator included), or one not open: open the file by its whole path.
  const FileHandle& For(const std::string& path, size_t nameAt) {
    if (nameAt == 0) return None;
    if (Path.size() != nameAt || path.compare(0, nameAt, Path) != 0) {
      Let();
      Path.assign(path, 0, nameAt);
      return None;
    }
    if (!Tried) {
      Tried = true;
      Result<FileHandle> held = Files.OpenHeldDir(Path.c_str());
      if (held.ok()) Handle = held.Take();
    }
    return Handle;
  }

 private:
  void Let() {
    (void)Handle.Close();
    Tried = false;
    Path.clear();
  }
  Platform& Files;
  std::string Path;
  FileHandle Handle;
  const FileHandle None;  // never open
  bool Tried = false;     // the handle was asked for
};

}  // namespace

// What one thread keeps: its window of the table and its buffers.
struct SizeSorter::Slot {
  RecordWindow window;
  RecordedFile file;
  unsigned char* buffer = nullptr;  // kContentChunk + 1: a chunk, or both fingerprint blocks
  unsigned char* leader = nullptr;  // kContentChunk + 1: the leader's chunk
  ~Slot() {
    delete[] buffer;
    delete[] leader;
  }
};

// One size being sorted.
struct SizeSorter::Run {
  uint64_t size = 0;
  uint32_t* setNext = nullptr;
  FileStanding* standing = nullptr;
  std::vector<UnreadFile>* unread = nullptr;
  Print* prints = nullptr;
  const unsigned char* leader = nullptr;  // the leader's chunk in the content pass
  std::atomic<bool> tableFailed{false};
};

SizeSorter::SizeSorter(const FileTable* table, ReadPool* pool, SearchProgress* progress)
    : Table(table), Pool(pool), Progress(progress), Slots(pool->Slots(), nullptr) {}

SizeSorter::~SizeSorter() {
  for (Slot* slot : Slots) delete slot;
}

size_t SizeSorter::BufferBytes(unsigned slots) {
  return static_cast<size_t>(slots) * (sizeof(Slot) + 2 * kContentChunk);
}

SizeSorter::Slot* SizeSorter::SlotOfThisThread() {
  // Each slot is only ever touched by its own thread.
  Slot*& slot = Slots[Pool->Slot()];
  if (slot == nullptr) {
    slot = new (std::nothrow) Slot;
    if (slot != nullptr) slot->buffer = new (std::nothrow) unsigned char[kContentChunk + 1];
    if (slot != nullptr && slot->buffer == nullptr) {
      delete slot;
      slot = nullptr;
    }
  }
  return slot;
}

SizeSorter::Verdict SizeSorter::ReadRegion(Run* run, uint32_t file, uint64_t offset, size_t length,
                                           unsigned char* buffer, uint64_t tailOffset,
                                           size_t tailLength, ReadResult* result) {
  Slot* slot = SlotOfThisThread();
  if (slot == nullptr) {
    *result = ReadResult::kReadError;  // no memory for the buffers: unreadable here
    return Verdict::kUnread;
  }
  if (run->tableFailed) return Verdict::kStopped;
  if (!Table->ReadRecord(file, &slot->window, &slot->file.path, &slot->file.identity,
                         &slot->file.times)) {
    run->tableFailed = true;
    return Verdict::kStopped;
  }
  if (!Progress->BeginRead(length + tailLength)) return Verdict::kStopped;
  slot->file.size = run->size;
  if (buffer == nullptr) buffer = slot->buffer;
  // A read that reaches the end also tells whether the file grew; the open
  // checked its size and times. A set of identical files always has its
  // last chunk read, so no file of a set had changed when that read began;
  // a copy written to after it is left out of the delete list, whose check
  // is the same.
  CheckedFile reader(Table->System());
  ReadResult read = reader.Open(slot->file);
  if (read == ReadResult::kOk) read = reader.ReadAt(buffer, length, offset);
  if (read == ReadResult::kOk && tailLength != 0) {
    read = reader.ReadAt(buffer + length, tailLength, tailOffset);
  }
  *result = read;
  return read == ReadResult::kOk ? Verdict::kSame : Verdict::kUnread;
}

SortStatus SizeSorter::Stopped(const Run& run) const {
  return run.tableFailed ? SortStatus::kTableFailed : SortStatus::kAborted;
}

// Takes the unread files out of prints[begin, end), keeping the order of the
// rest: their links cleared and their warnings kept for the log's thread.
// Returns the new end.
uint32_t SizeSorter::DropUnread(Run* run, uint32_t begin, uint32_t end) {
  Print* prints = run->prints;
  uint32_t out = begin;
  for (uint32_t k = begin; k < end; k++) {
    if (prints[k].verdict != Verdict::kUnread) {
      prints[out++] = prints[k];
      continue;
    }
    run->setNext[prints[k].file] = kNoLink;
    run->standing[prints[k].file] = FileStanding::kDropped;
    UnreadFile unread{prints[k].file, prints[k].result, std::string()};
    if (Slot* slot = SlotOfThisThread()) {
      FileIdentity identity;
      if (!Table->ReadRecord(prints[k].file, &slot->window, &unread.path, &identity)) {
        unread.path.clear();
      }
    }
    run->unread->push_back(std::move(unread));
  }
  return out;
}

ReadResult SizeSorter::ReadFingerprint(Slot* slot, const FileHandle& dir, size_t nameAt,
                                       size_t first, size_t last, uint64_t* hash) {
  CheckedFile reader(Table->System());
  ReadResult read = reader.OpenAt(dir, slot->file, nameAt);
  if (read == ReadResult::kOk) read = reader.ReadAt(slot->buffer, first, 0);
  if (read == ReadResult::kOk && last != 0) {
    read = reader.ReadAt(slot->buffer + first, last, slot->file.size - last);
  }
  if (read == ReadResult::kOk) *hash = FingerprintHash(slot->buffer, first + last);
  return read;
}

void SizeSorter::PrintAhead(uint32_t begin, uint32_t end, FileStanding* standing,
                            uint32_t* setNext) {
  Slot* slot = SlotOfThisThread();
  if (slot == nullptr) return;
  HeldDirectory held(Table->System());
  for (uint32_t f = begin; f < end; f++) {
    if (standing[f] != FileStanding::kUnsorted) continue;
    if (Progress->Aborted()) return;
    RecordedFile& file = slot->file;
    // A record that cannot be read back is left to the sorting of its size,
    // which stops the search there.
    if (!Table->ReadRecord(f, &slot->window, &file.path, &file.identity, &file.times)) return;
    file.size = Table->Size(f);
    const size_t first = FirstBlock(file.size), last = LastBlock(file.size);
    if (!Progress->BeginRead(first + last)) return;
    const size_t separator = file.path.rfind(kPathSeparator);
    const size_t nameAt = separator == std::string::npos ? 0 : separator + 1;
    uint64_t hash = 0;
    const ReadResult read =
        ReadFingerprint(slot, held.For(file.path, nameAt), nameAt, first, last, &hash);
    setNext[f] =
        read == ReadResult::kOk ? static_cast<uint32_t>(hash) : static_cast<uint32_t>(read);
    standing[f] = read == ReadResult::kOk ? FileStanding::kPrinted : FileStanding::kUnreadAhead;
  }
}

SortStatus SizeSorter::Fingerprint(Run* run, uint32_t* count) {
  const size_t first = FirstBlock(run->size);
  const size_t last = LastBlock(run->size);
  // Those not read ahead are read now.
  std::vector<uint32_t> unread;
  for (uint32_t k = 0; k < *count; k++)
    if (!run->prints[k].read) unread.push_back(k);
  Pool->ForEach(unread.size(), [this, run, first, last, &unread](size_t u, unsigned) {
    Print& print = run->prints[unread[u]];
    print.verdict =
        ReadRegion(run, print.file, 0, first, nullptr, run->size - last, last, &print.result);
    if (print.verdict == Verdict::kSame) {
      print.hash = FingerprintHash(SlotOfThisThread()->buffer, first + last);
    }
  });
  for (uint32_t k = 0; k < *count; k++)
    if (run->prints[k].verdict == Verdict::kStopped) return Stopped(*run);
  *count = DropUnread(run, 0, *count);
  return SortStatus::kSorted;
}

SortStatus SizeSorter::SplitByHash(Run* run, uint32_t begin, uint32_t end, std::vector<Part>* parts,
                                   uint64_t offset, bool probed) {
  Print* prints = run->prints;
  std::sort(prints + begin, prints + end, [](const Print& a, const Print& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.file < b.file;
  });
  for (uint32_t a = begin, b = begin; a < end; a = b) {
    for (b = a + 1; b < end && prints[b].hash == prints[a].hash; b++) {
    }
    if (b - a == 1) {
      run->setNext[prints[a].file] = kNoLink;  // different from every other file
    } else {
      parts->push_back({a, b, offset, probed});
    }
  }
  return SortStatus::kSorted;
}

SortStatus SizeSorter::SplitByContent(Run* run, std::vector<Part>* parts) {
  Slot* owner = SlotOfThisThread();
  if (owner != nullptr && owner->leader == nullptr) {
    owner->leader = new (std::nothrow) unsigned char[kContentChunk + 1];
  }
  Print* prints = run->prints;
  while (!parts->empty()) {
    Part part = parts->back();
    parts->pop_back();
    while (part.offset < run->size && part.end - part.begin >= 2) {
      // Files that agree at both ends are compared just before the last
      // block first: formats that keep their changes near the end (appended
      // records, trailers, indexes) differ there. Then from the start on.
      const bool probe = !part.probed && run->size >= kProbeFrom;
      const uint64_t at = probe ? run->size - kFingerprintBlock - kProbeBytes : part.offset;
      const uint64_t rest = run->size - at;
      const size_t length = probe                  ? kProbeBytes
                            : rest < kContentChunk ? static_cast<size_t>(rest)
                                                   : kContentChunk;
      // The leader: the first member that can be read.
      Print& leader = prints[part.begin];
      leader.verdict =
          owner == nullptr || owner->leader == nullptr
              ? Verdict::kUnread
              : ReadRegion(run, leader.file, at, length, owner->leader, 0, 0, &leader.result);
      if (owner == nullptr || owner->leader == nullptr) leader.result = ReadResult::kReadError;
      if (leader.verdict == Verdict::kStopped) return Stopped(*run);
      if (leader.verdict == Verdict::kUnread) {
        part.end = DropUnread(run, part.begin, part.end);
        continue;
      }
      run->leader = owner->leader;
      const uint32_t others = part.begin + 1;
      Pool->ForEach(part.end - others, [this, run, others, at, length](size_t k, unsigned) {
        Print& print = run->prints[others + k];
        print.verdict = ReadRegion(run, print.file, at, length, nullptr, 0, 0, &print.result);
        if (print.verdict != Verdict::kSame) return;
        const unsigned char* bytes = SlotOfThisThread()->buffer;
        if (std::memcmp(bytes, run->leader, length) != 0) {
          print.verdict = Verdict::kOther;
          print.hash = XXH3_64bits(bytes, length);
        }
      });
      for (uint32_t k = others; k < part.end; k++)
        if (prints[k].verdict == Verdict::kStopped) return Stopped(*run);
      part.end = DropUnread(run, others, part.end);
      // Those equal to the leader first, in file order; then the others.
      Print* split = std::stable_partition(prints + others, prints + part.end, [](const Print& p) {
        return p.verdict == Verdict::kSame;
      });
      const uint32_t splitAt = static_cast<uint32_t>(split - prints);
      // Each group of equal hashes is checked against a leader of its own
      // from this chunk on (after the probe: from the start, probe included).
      SplitByHash(run, splitAt, part.end, parts, part.offset, true);
      part.end = splitAt;
      if (probe) {
        part.probed = true;
      } else {
        part.offset += length;
      }
    }
    // The set: each file linked to the next (ascending), the last to nothing.
    for (uint32_t k = part.begin; k < part.end; k++)
      run->setNext[prints[k].file] = k + 1 < part.end ? prints[k + 1].file : kNoLink;
  }
  return SortStatus::kSorted;
}

SortStatus SizeSorter::Sort(uint32_t head, uint64_t size, const uint32_t* sizeNext,
                            uint32_t* setNext, FileStanding* standing,
                            std::vector<UnreadFile>* unread) {
  Run run;
  run.size = size;
  run.setNext = setNext;
  run.standing = standing;
  run.unread = unread;
  uint32_t count = 0;
  for (uint32_t f = head; f != kNoLink; f = sizeNext[f]) count++;
  run.prints = new (std::nothrow) Print[count];
  if (run.prints == nullptr) {
    // Without room to sort them, every pair of this size is compared.
    for (uint32_t f = head; f != kNoLink; f = sizeNext[f]) {
      setNext[f] = kNoLink;
      standing[f] = FileStanding::kCompared;
    }
    return SortStatus::kSorted;
  }
  uint32_t k = 0;
  for (uint32_t f = head; f != kNoLink; f = sizeNext[f]) {
    Print& print = run.prints[k++];
    print = {0, f, Verdict::kSame, false, ReadResult::kOk};
    if (standing[f] == FileStanding::kPrinted) {
      print.hash = setNext[f];
      print.read = true;
    } else if (standing[f] == FileStanding::kUnreadAhead) {
      print.verdict = Verdict::kUnread;
      print.result = static_cast<ReadResult>(setNext[f]);
      print.read = true;
    }
    setNext[f] = kNoLink;
    standing[f] = FileStanding::kSorted;
  }
  std::vector<Part> parts;
  SortStatus status = Fingerprint(&run, &count);
  if (status == SortStatus::kSorted) status = SplitByHash(&run, 0, count, &parts, 0, false);
  // Sets of equal fingerprints, each in file order, go through the content pass.
  if (status == SortStatus::kSorted) status = SplitByContent(&run, &parts);
  delete[] run.prints;
  return status;
}
