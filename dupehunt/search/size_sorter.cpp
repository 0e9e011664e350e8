// Sorting the files of one size into sets of identical contents.
//
// The stages, for the files of one size: read every file's first and last
// block and hash them; a file alone with its hash is settled. Each set of
// equal hashes goes through the content pass: round by round over a stretch
// of the files (a window of several slices), one member (the leader) is
// read, every other member is read and compared with it byte by byte; those
// equal stay with the leader, the others are hashed (the slice of their
// first difference) and split by that hash, where a file alone is settled
// and each group of equal hashes becomes a set of its own, proven from that
// slice on against a leader of its own. A file is read about once whatever
// the number of distinct contents, and only a byte-by-byte comparison ever
// joins two files; a hash only separates. The reads of a round run on the
// pool, a task for each slice and group of members: the task reads the
// leader's slice piece by piece and streams each member's piece against it
// while both are in the processor's cache. The files of a set stay open from
// round to round (a bounded number of them), and the system is asked to read
// their next two windows in the background, so that a cold disk is busy
// while the round before is compared.
#include "dupehunt/search/size_sorter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "dupehunt/run/progress.h"
#include "dupehunt/scan/file_table.h"
#include "dupehunt/search/content_hash.h"
#include "dupehunt/search/read_pool.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace {

// One round of the content pass compares a window of the files, in slices:
// a slice of one group of members is one task of the pool. A task reads
// a piece at a time of the leader, then the same piece of each member of its
// group, small enough that both stay in the processor's cache.
constexpr size_t kWindow = size_t{8} << 20;
constexpr size_t kSlice = size_t{1} << 20;
constexpr size_t kPiece = 256 * 1024;
constexpr uint32_t kTaskMembers = 16;
// Files of one size held open from round to round; the others are opened
// by each task that reads them. With a size sorted on each reader at once,
// and a task's own opens of its leader and group, the handles open at once
// stay below readers * (kHeldFiles + kTaskMembers + 1) + 1.
constexpr unsigned kHeldFiles = 8;
// The stretch just before the last block, compared first in files of at
// least kProbeFrom bytes (smaller ones are read whole soon enough).
constexpr size_t kProbeBytes = 64 * 1024;
constexpr uint64_t kProbeFrom = 512 * 1024;

// Checked files, one for each I, each reading through files.
template <size_t... I>
std::array<CheckedFile, sizeof...(I)> CheckedFiles(Platform& files, std::index_sequence<I...>) {
  return {{(static_cast<void>(I), CheckedFile(files))...}};
}

// The hash of a fingerprint, read ahead or not: 32 bits, so that it waits
// for its size in the file's link (a hash only ever separates).
uint64_t FingerprintHash(const unsigned char* bytes, size_t length) {
  return static_cast<uint32_t>(ContentHash(bytes, length));
}

// The bytes a fingerprint reads of a file of size bytes: the first block,
// and the last one after it; a file of two blocks or less whole, in one
// read that also proves its end.
size_t FirstBlock(uint64_t size) {
  return size <= 2 * kFingerprintBlock ? static_cast<size_t>(size) : size_t{kFingerprintBlock};
}
size_t LastBlock(uint64_t size) { return size > 2 * kFingerprintBlock ? kFingerprintBlock : 0; }

// A handle of the directory whose files are being read ahead, taken for its
// third file on. Opening the directory costs about what opening a file by its
// whole path does, and saves only the walk down that path for each file after:
// a directory of one or two candidates, the most common in a tree of small
// directories, is read without it.
class HeldDirectory {
 public:
  explicit HeldDirectory(Platform& platform) : ThePlatform(platform) {}
  // The handle for a file whose directory is path's first nameAt bytes (its
  // separator included), or one not open: open the file by its whole path.
  const FileHandle& For(const std::string& path, size_t nameAt) {
    if (nameAt == 0) return None;
    if (Path.size() != nameAt || path.compare(0, nameAt, Path) != 0) {
      Let();
      Path.assign(path, 0, nameAt);
    }
    if (++Met <= kOpenedByPath) return None;
    if (!Tried) {
      Tried = true;
      Result<FileHandle> held = ThePlatform.OpenHeldDir(Path.c_str());
      if (held.ok()) Handle = held.Take();
    }
    return Handle;
  }

 private:
  void Let() {
    if (Handle) (void)Handle.Close();
    Tried = false;
    Met = 0;
    Path.clear();
  }
  Platform& ThePlatform;
  std::string Path;
  FileHandle Handle;
  const FileHandle None;  // never open
  // The first files of a directory, opened by their whole paths.
  static constexpr unsigned kOpenedByPath = 2;
  unsigned Met = 0;    // files of the directory so far, this one counted
  bool Tried = false;  // the handle was asked for
};

}  // namespace

// What one thread keeps: its window of the table and its buffers.
struct SizeSorter::Slot {
  RecordWindow window;
  RecordedFile file;
  unsigned char* buffer = nullptr;  // kPiece + 1: a member's piece, or both fingerprint blocks
  unsigned char* leader = nullptr;  // kPiece + 1: the leader's piece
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
  Entry* entries = nullptr;
  // The handles held open, by Entry::id; set by the first task that opens
  // one, let go by the sorting thread between rounds.
  std::unique_ptr<std::atomic<CheckedFile*>[]> held;
  uint32_t heldSize = 0;
  std::atomic<unsigned> heldCount{0};
  // Set by the read that finds a record of the table cannot be read back:
  // the other reads of the size stop (kStopped). Only a signal between the
  // reads; the read that set it tells its stage (kTableFailed).
  std::atomic<bool> stopReads{false};
  // Bytes its reads counted as compared (RunProgress), taken from the
  // size's whole when it is settled.
  std::atomic<uint64_t> compared{0};
  ~Run() {
    for (uint32_t k = 0; k < heldSize; k++) delete held[k].load();
  }
};

// One round of the content pass: [at, at + length) of the files of entries
// [leader, end), the leader first.
struct SizeSorter::Round {
  uint32_t leader = 0;
  uint32_t end = 0;
  uint64_t at = 0;
  size_t length = 0;
  size_t slices = 0;
  size_t groups = 0;
  // The held files are checked after the round: some were opened before it.
  bool recheck = false;
  // Files opened in the round are held for the rounds after it.
  bool hold = false;
  std::vector<Cell> leaderCells;  // per task
  std::vector<Cell> cells;        // per member and slice
};

SizeSorter::SizeSorter(const FileTable* table, ReadPool* pool, SearchProgress* progress)
    : Table(table), Pool(pool), Progress(progress), Slots(pool->Slots(), nullptr) {}

SizeSorter::~SizeSorter() {
  for (Slot* slot : Slots) delete slot;
}

size_t SizeSorter::BufferBytes(unsigned slots) {
  return static_cast<size_t>(slots) * (sizeof(Slot) + 2 * (kPiece + 1));
}

SizeSorter::Slot* SizeSorter::SlotOfThisThread() {
  // Each slot is only ever touched by its own thread.
  Slot*& slot = Slots[Pool->Slot()];
  if (slot == nullptr) {
    slot = new (std::nothrow) Slot;
    if (slot != nullptr) {
      slot->buffer = new (std::nothrow) unsigned char[kPiece + 1];
      slot->leader = new (std::nothrow) unsigned char[kPiece + 1];
    }
    if (slot != nullptr && (slot->buffer == nullptr || slot->leader == nullptr)) {
      delete slot;
      slot = nullptr;
    }
  }
  return slot;
}

Status SizeSorter::Recall(Slot* slot, uint32_t file) const {
  return Table->ReadFile(file, &slot->window, &slot->file);
}

bool SizeSorter::BeginRead(Run* run, uint64_t length) {
  if (!Progress->BeginRead(length)) return false;
  Progress->Compared(length);
  run->compared.fetch_add(length, std::memory_order_relaxed);
  return true;
}

SizeSorter::Verdict SizeSorter::ReadEnds(Run* run, uint32_t file, size_t first, size_t last,
                                         StatusKind* result, unsigned char* keep) {
  Slot* slot = SlotOfThisThread();
  if (slot == nullptr) {
    *result = StatusKind::kFailed;  // no memory for the buffers: unreadable here
    return Verdict::kUnread;
  }
  if (run->stopReads) return Verdict::kStopped;
  if (!Recall(slot, file).ok()) {
    run->stopReads = true;
    return Verdict::kTableFailed;
  }
  if (!BeginRead(run, first + last)) return Verdict::kStopped;
  uint64_t hash = 0;
  *result = ReadFingerprint(slot, FileHandle(), 0, first, last, &hash, keep);
  return *result == StatusKind::kOk ? Verdict::kSame : Verdict::kUnread;
}

void SizeSorter::Stopped(Verdict verdict, Status* end) {
  if (verdict == Verdict::kTableFailed) {
    if (!end->Is(StatusKind::kFailed)) *end = FileTable::TempFileFailed();
  } else if (verdict == Verdict::kStopped && end->ok()) {
    *end = Status::Error(StatusKind::kAborted);
  }
}

// Takes the unread files out of entries[begin, end), keeping the order of the
// rest: their links cleared and their warnings kept for the log's thread.
// Returns the new end.
uint32_t SizeSorter::DropUnread(Run* run, uint32_t begin, uint32_t end) {
  Entry* entries = run->entries;
  uint32_t out = begin;
  for (uint32_t k = begin; k < end; k++) {
    if (entries[k].verdict != Verdict::kUnread) {
      entries[out++] = entries[k];
      continue;
    }
    Let(run, entries[k]);
    run->setNext[entries[k].file] = kNoLink;
    run->standing[entries[k].file] = FileStanding::kDropped;
    UnreadFile unread{entries[k].file, entries[k].result, std::string()};
    if (Slot* slot = SlotOfThisThread()) {
      FileIdentity identity;
      if (!Table->ReadRecord(entries[k].file, &slot->window, &unread.path, &identity).ok()) {
        unread.path.clear();
      }
    }
    run->unread->push_back(std::move(unread));
  }
  return out;
}

StatusKind SizeSorter::ReadFingerprint(Slot* slot, const FileHandle& dir, size_t nameAt,
                                       size_t first, size_t last, uint64_t* hash,
                                       unsigned char* keep) {
  CheckedFile reader(Table->GetPlatform());
  StatusKind read = reader.OpenAt(dir, slot->file, nameAt).kind();
  if (read == StatusKind::kOk) read = reader.ReadAt(slot->buffer, first, 0).kind();
  if (read == StatusKind::kOk && last != 0) {
    read = reader.ReadAt(slot->buffer + first, last, slot->file.size - last).kind();
  }
  // Kept bytes stand for the file in its proof, as a read of the content
  // pass would: a file written to while it was read is not what they hold.
  if (read == StatusKind::kOk && keep != nullptr) read = reader.Recheck().kind();
  if (read == StatusKind::kOk && keep != nullptr) std::memcpy(keep, slot->buffer, first + last);
  if (read == StatusKind::kOk) *hash = FingerprintHash(slot->buffer, first + last);
  return read;
}

void SizeSorter::KeepSmallFiles(const std::vector<uint32_t>& heads, const uint32_t* sizeNext,
                                uint32_t* setNext) {
  // First the sizes that fit, then their places once the memory is had.
  std::vector<uint32_t> kept;
  size_t bytes = 0;
  for (uint32_t head : heads) {
    const uint64_t size = Table->Size(head);
    if (LastBlock(size) != 0) continue;
    size_t files = 0;
    for (uint32_t f = head; f != kNoLink; f = sizeNext[f]) files++;
    if (files * size > kKeptBytes - bytes) continue;
    bytes += files * size;
    kept.push_back(head);
  }
  if (kept.empty()) return;
  Kept.reset(new (std::nothrow) unsigned char[bytes]);
  if (!Kept) return;
  uint32_t place = 0;
  for (uint32_t head : kept) {
    const uint32_t size = static_cast<uint32_t>(Table->Size(head));
    for (uint32_t f = head; f != kNoLink; f = sizeNext[f], place += size) setNext[f] = place;
  }
}

void SizeSorter::FingerprintAhead(uint32_t begin, uint32_t end, FileStanding* standing,
                                  uint32_t* setNext) {
  Slot* slot = SlotOfThisThread();
  if (slot == nullptr) return;
  HeldDirectory held(Table->GetPlatform());
  // The batch's reads are counted once it is over: counted one by one, the
  // counters would go from core to core for every file.
  struct Counted {
    SearchProgress* progress;
    uint64_t reads = 0;
    uint64_t bytes = 0;
    ~Counted() { progress->CountReadsAhead(reads, bytes); }
  } counted{Progress};
  for (uint32_t f = begin; f < end; f++) {
    if (standing[f] != FileStanding::kUnsorted) continue;
    if (Progress->Aborted()) return;
    // A record that cannot be read back is left to the sorting of its size,
    // which stops the search there.
    if (!Recall(slot, f).ok()) return;
    const RecordedFile& file = slot->file;
    const size_t first = FirstBlock(file.size), last = LastBlock(file.size);
    counted.reads++;
    counted.bytes += first + last;
    const size_t separator = file.path.rfind(kPathSeparator);
    const size_t nameAt = separator == std::string::npos ? 0 : separator + 1;
    uint64_t hash = 0;
    // A file with a place for its bytes keeps it, and its hash is made when
    // its size is sorted.
    unsigned char* keep = setNext[f] != kNoLink ? Kept.get() + setNext[f] : nullptr;
    const StatusKind read =
        ReadFingerprint(slot, held.For(file.path, nameAt), nameAt, first, last, &hash, keep);
    if (read == StatusKind::kOk && keep != nullptr) {
      standing[f] = FileStanding::kKept;
      continue;
    }
    setNext[f] =
        read == StatusKind::kOk ? static_cast<uint32_t>(hash) : static_cast<uint32_t>(read);
    standing[f] =
        read == StatusKind::kOk ? FileStanding::kFingerprinted : FileStanding::kFingerprintUnread;
  }
}

Status SizeSorter::Fingerprint(Run* run, uint32_t* count) {
  const size_t first = FirstBlock(run->size);
  const size_t last = LastBlock(run->size);
  // Those not read ahead are read now.
  std::vector<uint32_t> unread;
  for (uint32_t k = 0; k < *count; k++)
    if (!run->entries[k].read) unread.push_back(k);
  Pool->ForEach(unread.size(), [this, run, first, last, &unread](size_t u, unsigned) {
    Entry& entry = run->entries[unread[u]];
    unsigned char* keep = entry.kept != kNoLink ? Kept.get() + entry.kept : nullptr;
    entry.verdict = ReadEnds(run, entry.file, first, last, &entry.result, keep);
    if (entry.verdict == Verdict::kSame) {
      entry.hash = FingerprintHash(SlotOfThisThread()->buffer, first + last);
    }
  });
  Status end;
  for (uint32_t k = 0; k < *count; k++) Stopped(run->entries[k].verdict, &end);
  if (!end.ok()) return end;
  *count = DropUnread(run, 0, *count);
  return Status::Ok();
}

void SizeSorter::SplitByHash(Run* run, uint32_t begin, uint32_t end, std::vector<Part>* parts,
                             bool probed) {
  Entry* entries = run->entries;
  std::sort(entries + begin, entries + end, [](const Entry& a, const Entry& b) {
    if (a.from != b.from) return a.from < b.from;
    return a.hash != b.hash ? a.hash < b.hash : a.file < b.file;
  });
  for (uint32_t a = begin, b = begin; a < end; a = b) {
    for (b = a + 1;
         b < end && entries[b].from == entries[a].from && entries[b].hash == entries[a].hash; b++) {
    }
    if (b - a == 1) {
      Let(run, entries[a]);
      run->setNext[entries[a].file] = kNoLink;  // different from every other file
    } else {
      parts->push_back({a, b, entries[a].from, probed});
    }
  }
}

void SizeSorter::SplitKept(Run* run, uint32_t count) {
  Entry* entries = run->entries;
  const unsigned char* kept = Kept.get();
  const size_t size = static_cast<size_t>(run->size);
  // Equal bytes have equal hashes: the hash only orders the sets apart
  // cheaply; the bytes decide.
  const auto order = [kept, size](const Entry& a, const Entry& b) {
    return a.hash != b.hash ? (a.hash < b.hash ? -1 : 1)
                            : std::memcmp(kept + a.kept, kept + b.kept, size);
  };
  std::sort(entries, entries + count, [&order](const Entry& a, const Entry& b) {
    const int o = order(a, b);
    return o != 0 ? o < 0 : a.file < b.file;
  });
  for (uint32_t a = 0, b = 0; a < count; a = b) {
    for (b = a + 1; b < count && order(entries[a], entries[b]) == 0; b++) {
    }
    // The set: each file linked to the next (ascending), the last to nothing.
    for (uint32_t k = a; k < b; k++)
      run->setNext[entries[k].file] = k + 1 < b ? entries[k + 1].file : kNoLink;
  }
}

void SizeSorter::AdviseAhead(Run* run, const Part& part) {
  // A rest of one window is read at once by the next round: asking for it
  // first would only cost a call.
  if (run->size - part.offset <= kWindow || part.end - part.begin < 2) return;
  // Two windows: the next round's, already asked for by the round before
  // unless this was the first, and the one after it, read while the next
  // round compares.
  const uint64_t length = std::min<uint64_t>(2 * kWindow, run->size - part.offset);
  for (uint32_t k = part.begin; k < part.end; k++) {
    if (const CheckedFile* held = run->held[run->entries[k].id].load()) {
      held->AdviseReadSoon(part.offset, length);
    }
  }
}

void SizeSorter::Let(Run* run, const Entry& entry) {
  if (CheckedFile* file = run->held[entry.id].exchange(nullptr)) {
    delete file;
    run->heldCount.fetch_sub(1);
  }
}

StatusKind SizeSorter::RecheckHeld(Run* run, const Entry& entry) {
  const CheckedFile* held = run->held[entry.id].load();
  if (held == nullptr || held->Recheck().ok()) return StatusKind::kOk;
  // Changed while it was held: what the name leads to now tells how, as
  // an open of it for every slice would have.
  Slot* slot = SlotOfThisThread();
  if (slot == nullptr || !Recall(slot, entry.file).ok()) return StatusKind::kChanged;
  CheckedFile again(Table->GetPlatform());
  const StatusKind opened = again.Open(slot->file).kind();
  return opened == StatusKind::kOk ? StatusKind::kChanged : opened;
}

const CheckedFile* SizeSorter::HandleOf(Run* run, Slot* slot, const Entry& entry, bool hold,
                                        CheckedFile* own, Cell* cell) {
  if (const CheckedFile* held = run->held[entry.id].load()) return held;
  if (own->IsOpen()) return own;
  if (run->stopReads) {
    cell->verdict = Verdict::kStopped;
    return nullptr;
  }
  if (!Recall(slot, entry.file).ok()) {
    run->stopReads = true;
    cell->verdict = Verdict::kTableFailed;
    return nullptr;
  }
  if (hold) {
    if (run->heldCount.fetch_add(1) < kHeldFiles) {
      CheckedFile* file = new (std::nothrow) CheckedFile(Table->GetPlatform());
      if (file != nullptr && file->Open(slot->file).ok()) {
        file->AdviseSequential();
        CheckedFile* none = nullptr;
        if (run->held[entry.id].compare_exchange_strong(none, file)) return file;
        // Another task opened it first.
        delete file;
        run->heldCount.fetch_sub(1);
        return none;
      }
      delete file;
    }
    run->heldCount.fetch_sub(1);
  }
  // Not to be held, no room to hold it, or the open failed: opened for this
  // task, which also tells why it cannot be read.
  const StatusKind opened = own->Open(slot->file).kind();
  if (opened == StatusKind::kOk) return own;
  *cell = {Verdict::kUnread, opened, 0};
  return nullptr;
}

bool SizeSorter::ReadPiece(Run* run, const CheckedFile* file, uint64_t offset, size_t length,
                           unsigned char* buffer, Cell* cell) {
  if (run->stopReads) {
    cell->verdict = Verdict::kStopped;
    return false;
  }
  const StatusKind read = file->ReadAt(buffer, length, offset).kind();
  if (read == StatusKind::kOk) return true;
  *cell = {Verdict::kUnread, read, 0};
  return false;
}

void SizeSorter::CompareSlice(Run* run, Round* round, size_t task) {
  const size_t slice = task / round->groups;
  const uint32_t first =
      round->leader + 1 + static_cast<uint32_t>(task % round->groups) * kTaskMembers;
  const uint32_t last = std::min(round->end, first + kTaskMembers);
  const uint64_t at = round->at + slice * kSlice;
  const size_t length = std::min(kSlice, static_cast<size_t>(round->at + round->length - at));
  Cell& leaderCell = round->leaderCells[task];
  Slot* slot = SlotOfThisThread();
  if (slot == nullptr) {
    leaderCell = {Verdict::kUnread, StatusKind::kFailed, 0};  // no memory for the buffers
    return;
  }
  auto cellOf = [round, slice](uint32_t k) -> Cell& {
    return round->cells[(k - round->leader - 1) * round->slices + slice];
  };
  const Entry* entries = run->entries;
  // For the files not held: the leader, then the members.
  auto own = CheckedFiles(Table->GetPlatform(), std::make_index_sequence<kTaskMembers + 1>());
  const CheckedFile* leader =
      HandleOf(run, slot, entries[round->leader], round->hold, &own[0], &leaderCell);
  if (leader == nullptr) return;
  if (!BeginRead(run, length)) {
    leaderCell.verdict = Verdict::kStopped;
    return;
  }
  for (size_t done = 0; done < length; done += kPiece) {
    const size_t piece = std::min(kPiece, length - done);
    if (!ReadPiece(run, leader, at + done, piece, slot->leader, &leaderCell)) return;
    for (uint32_t k = first; k < last; k++) {
      Cell& cell = cellOf(k);
      if (cell.verdict != Verdict::kSame) continue;  // settled for this slice
      const CheckedFile* member =
          HandleOf(run, slot, entries[k], round->hold, &own[1 + k - first], &cell);
      if (member == nullptr) continue;
      if (done == 0 && !BeginRead(run, length)) {
        cell.verdict = Verdict::kStopped;
        continue;
      }
      if (!ReadPiece(run, member, at + done, piece, slot->buffer, &cell)) continue;
      if (std::memcmp(slot->buffer, slot->leader, piece) == 0) continue;
      cell.verdict = Verdict::kOther;
      // A slice of one piece is hashed now; a longer one is read again,
      // whole, once its other members are through.
      if (piece == length) cell.hash = ContentHash(slot->buffer, piece);
    }
  }
  for (uint32_t k = first; k < last; k++) {
    Cell& cell = cellOf(k);
    if (cell.verdict != Verdict::kOther || length <= kPiece) continue;
    const CheckedFile* member =
        HandleOf(run, slot, entries[k], round->hold, &own[1 + k - first], &cell);
    if (member == nullptr) continue;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    bool read = true;
    for (size_t done = 0; done < length && read; done += kPiece) {
      const size_t piece = std::min(kPiece, length - done);
      read = ReadPiece(run, member, at + done, piece, slot->buffer, &cell);
      if (read) XXH3_64bits_update(&state, slot->buffer, piece);
    }
    if (read) cell.hash = XXH3_64bits_digest(&state);
  }
  // The files opened for this task alone are checked once it has read them,
  // as the held ones are after their rounds: a file written to while it was
  // read is not the file that was compared (the read that reaches the end
  // tells only that it did not grow).
  auto recheck = [](const CheckedFile& file, Cell* cell) {
    if (!file.IsOpen() || (cell->verdict != Verdict::kSame && cell->verdict != Verdict::kOther)) {
      return;
    }
    if (!file.Recheck().ok()) *cell = {Verdict::kUnread, StatusKind::kChanged, 0};
  };
  recheck(own[0], &leaderCell);
  for (uint32_t k = first; k < last; k++) recheck(own[1 + k - first], &cellOf(k));
}

Status SizeSorter::CompareRound(Run* run, Round* round) {
  Entry* entries = run->entries;
  const uint32_t members = round->end - round->leader - 1;
  round->slices = (round->length + kSlice - 1) / kSlice;
  round->groups = (members + kTaskMembers - 1) / kTaskMembers;
  const size_t tasks = round->slices * round->groups;
  round->leaderCells.assign(tasks, Cell{Verdict::kSame, StatusKind::kOk, 0});
  round->cells.assign(members * round->slices, Cell{Verdict::kSame, StatusKind::kOk, 0});
  Pool->ForEach(tasks,
                [this, run, round](size_t task, unsigned) { CompareSlice(run, round, task); });
  Status end;
  for (const Cell& cell : round->leaderCells) Stopped(cell.verdict, &end);
  for (const Cell& cell : round->cells) Stopped(cell.verdict, &end);
  if (!end.ok()) return end;
  // The leader: the first slice it failed in tells why; the members' verdicts
  // then mean nothing.
  Entry& leader = entries[round->leader];
  leader.verdict = Verdict::kSame;
  leader.result = StatusKind::kOk;
  for (const Cell& cell : round->leaderCells) {
    if (cell.verdict == Verdict::kUnread) {
      leader.verdict = Verdict::kUnread;
      leader.result = cell.result;
      break;
    }
  }
  if (leader.verdict == Verdict::kSame && round->recheck) leader.result = RecheckHeld(run, leader);
  if (leader.result != StatusKind::kOk) {
    leader.verdict = Verdict::kUnread;
    return Status::Ok();
  }
  // A member: what it met first, slice by slice.
  for (uint32_t k = round->leader + 1; k < round->end; k++) {
    Entry& entry = entries[k];
    entry.verdict = Verdict::kSame;
    entry.result = StatusKind::kOk;
    for (size_t slice = 0; slice < round->slices; slice++) {
      const Cell& cell = round->cells[(k - round->leader - 1) * round->slices + slice];
      if (cell.verdict == Verdict::kSame) continue;
      entry.verdict = cell.verdict;
      entry.result = cell.result;
      entry.hash = cell.hash;
      entry.from = round->at + slice * kSlice;
      break;
    }
    if (entry.verdict != Verdict::kUnread && round->recheck) {
      entry.result = RecheckHeld(run, entry);
      if (entry.result != StatusKind::kOk) entry.verdict = Verdict::kUnread;
    }
  }
  return Status::Ok();
}

Status SizeSorter::SplitByContent(Run* run, std::vector<Part>* parts) {
  Entry* entries = run->entries;
  Round round;
  while (!parts->empty()) {
    Part part = parts->back();
    parts->pop_back();
    while (part.offset < run->size && part.end - part.begin >= 2) {
      // Files that agree at both ends are compared just before the last
      // block first: formats that keep their changes near the end (appended
      // records, trailers, indexes) differ there. Then from the start on.
      const bool probe = !part.probed && run->size >= kProbeFrom;
      round.leader = part.begin;
      round.end = part.end;
      round.at = probe ? run->size - kFingerprintBlock - kProbeBytes : part.offset;
      const uint64_t rest = run->size - round.at;
      round.length = probe ? kProbeBytes : rest < kWindow ? static_cast<size_t>(rest) : kWindow;
      // The read that reaches the end also tells whether the file grew, and
      // goes through a new open of each file by its name, checked against
      // its record (identity, size, times) as every open is, and checked
      // again once read: a set of identical files always has its last
      // stretch read, so no file of a set had changed when that read ended.
      // A file held from an earlier round is also checked for a change
      // after each round between. A copy written to after it is left out of
      // the delete list, whose check is the same.
      const bool last = round.at + round.length == run->size;
      if (last) {
        for (uint32_t k = part.begin; k < part.end; k++) Let(run, entries[k]);
      }
      round.recheck = !probe && !last;
      round.hold = !last;
      Status compared = CompareRound(run, &round);
      if (!compared.ok()) return compared;
      if (entries[part.begin].verdict == Verdict::kUnread) {
        // The leader: dropped; the next member leads the same round.
        part.end = DropUnread(run, part.begin, part.end);
        continue;
      }
      const uint32_t others = part.begin + 1;
      part.end = DropUnread(run, others, part.end);
      // Those equal to the leader first, in file order; then the others.
      Entry* split =
          std::stable_partition(entries + others, entries + part.end,
                                [](const Entry& p) { return p.verdict == Verdict::kSame; });
      const uint32_t splitAt = static_cast<uint32_t>(split - entries);
      // Each group of equal hashes is checked against a leader of its own
      // from the slice where they differ from this leader on (after the
      // probe: from the start, probe included).
      if (probe) {
        for (uint32_t k = splitAt; k < part.end; k++) entries[k].from = part.offset;
      }
      SplitByHash(run, splitAt, part.end, parts, true);
      part.end = splitAt;
      if (probe) {
        part.probed = true;
      } else {
        part.offset += round.length;
      }
      if (round.hold) AdviseAhead(run, part);
    }
    // The set: each file linked to the next (ascending), the last to nothing.
    for (uint32_t k = part.begin; k < part.end; k++) {
      Let(run, entries[k]);
      run->setNext[entries[k].file] = k + 1 < part.end ? entries[k + 1].file : kNoLink;
    }
  }
  return Status::Ok();
}

Status SizeSorter::Sort(uint32_t head, uint64_t size, const uint32_t* sizeNext, uint32_t* setNext,
                        FileStanding* standing, std::vector<UnreadFile>* unread) {
  Run run;
  run.size = size;
  run.setNext = setNext;
  run.standing = standing;
  run.unread = unread;
  uint32_t count = 0;
  // The fingerprints read ahead of the sorting, counted as compared then.
  uint64_t fingerprinted = 0;
  for (uint32_t f = head; f != kNoLink; f = sizeNext[f]) {
    count++;
    if (standing[f] == FileStanding::kFingerprinted ||
        standing[f] == FileStanding::kFingerprintUnread)
      fingerprinted += FirstBlock(size) + LastBlock(size);
  }
  // Once sorted (or left to the pair loop), the size's files are settled:
  // their bytes count whole, less what their reads counted.
  const uint32_t files = count;
  auto settle = [this, &run, files, size, fingerprinted] {
    Progress->Settled(files, files * size - fingerprinted - run.compared.load());
  };
  run.entries = new (std::nothrow) Entry[count];
  run.held.reset(new (std::nothrow) std::atomic<CheckedFile*>[count]);
  if (run.entries == nullptr || !run.held) {
    delete[] run.entries;
    // Without room to sort them, every pair of this size is compared.
    for (uint32_t f = head; f != kNoLink; f = sizeNext[f]) {
      setNext[f] = kNoLink;
      standing[f] = FileStanding::kCompared;
    }
    settle();
    return Status::Ok();
  }
  uint32_t k = 0;
  for (uint32_t f = head; f != kNoLink; f = sizeNext[f]) {
    Entry& entry = run.entries[k];
    entry = {0, 0, f, k, kNoLink, Verdict::kSame, false, StatusKind::kOk};
    k++;
    if (standing[f] == FileStanding::kKept) {
      entry.kept = setNext[f];
      entry.hash = FingerprintHash(Kept.get() + entry.kept, static_cast<size_t>(size));
      entry.read = true;
    } else if (standing[f] == FileStanding::kUnsorted && setNext[f] != kNoLink) {
      entry.kept = setNext[f];  // its place, when it is read
    } else if (standing[f] == FileStanding::kFingerprinted) {
      entry.hash = setNext[f];
      entry.read = true;
    } else if (standing[f] == FileStanding::kFingerprintUnread) {
      entry.verdict = Verdict::kUnread;
      entry.result = static_cast<StatusKind>(setNext[f]);
      entry.read = true;
    }
    setNext[f] = kNoLink;
    standing[f] = FileStanding::kSorted;
  }
  for (uint32_t h = 0; h < count; h++) run.held[h] = nullptr;
  run.heldSize = count;
  std::vector<Part> parts;
  Status sorted = Fingerprint(&run, &count);
  // A size is kept whole or not at all.
  if (sorted.ok() && count > 0 && run.entries[0].kept != kNoLink) {
    SplitKept(&run, count);
  } else if (sorted.ok()) {
    SplitByHash(&run, 0, count, &parts, false);
    // Sets of equal fingerprints, each in file order, go through the content
    // pass.
    sorted = SplitByContent(&run, &parts);
  }
  delete[] run.entries;
  if (sorted.ok()) settle();
  return sorted;
}
