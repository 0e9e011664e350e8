// The duplicate search: every group of identical files, and the summary.
//
// The stages:
//   1. group by size (GroupBySize): every file of non-zero size linked to
//      the next of its size; the first of each size of two or more files is
//      a head;
//   2. split by fingerprint, then 3. split by content (SizeSorter, on
//      the SortQueue's reader threads, ahead of the log): each size sorted
//      into sets of identical contents;
//   4. write the pair loop's log (WritePairLog): each file of non-zero size,
//      in table order, is the anchor of a pass over every later file of its
//      size not yet grouped, and each pair found identical is logged at
//      once; two records of one file (same device and inode) are dropped
//      from each other's pairs, and a file is never paired into a group that
//      holds another record of it already (SameFile, InGroup): such a record
//      is settled with the group. The sets decide every pair without another
//      read; only when memory for them is missing are pairs compared by
//      CompareRecordedFiles, one after another.
// Where each file stands (FileStanding) is the search's own; the table's
// sizes stay as the walk saw them.
#include "dupehunt/search/search.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>

#include "dupehunt/outputs/text_log.h"
#include "dupehunt/run/progress.h"
#include "dupehunt/scan/file_table.h"
#include "dupehunt/search/size_sorter.h"
#include "dupehunt/search/sort_queue.h"
#include "library/common.h"
#include "platform/platform.h"

namespace {

// The work of one search: the state of its files (SearchState) and of its
// pair loop. Without the links (no memory for them) every later file is a
// candidate and every pair is compared.
struct SearchWork : SearchState {
  explicit SearchWork(const SearchRun& r) : run(r), table(*r.table) {}

  const SearchRun& run;
  const FileTable& table;
  std::vector<uint32_t> heads;        // the first file of every size of two or more files
  std::unique_ptr<SortQueue> sorter;  // sorts those sizes
  SearchSummary sum;
  RecordedFile a;  // the anchor of the pass
  RecordedFile b;  // the file paired with it
  // The identities of the anchor's group so far, once it has a member.
  std::unordered_set<FileIdentity, FileIdentityHash> groupFiles;
  // The records passed by in the anchor's pass as other names of its
  // group's files.
  std::vector<uint32_t> otherNames;
  // The records of the anchors, read in table order, and of the files paired
  // with them; nullptr (each record read alone) when memory is short.
  std::unique_ptr<RecordWindow> anchorRecords{new (std::nothrow) RecordWindow};
  std::unique_ptr<RecordWindow> pairedRecords{new (std::nothrow) RecordWindow};

  bool Linked() const { return sizeNext != nullptr; }
  // Still a candidate: neither grouped nor dropped.
  bool Open(uint32_t file) const {
    return standing[file] != FileStanding::kGrouped && standing[file] != FileStanding::kDropped;
  }
};

uint64_t CountEmptyFiles(const FileTable& table) {
  uint64_t count = 0;
  for (uint32_t i = 0; i < table.Count(); i++)
    if (table.Size(i) == 0) count++;
  return count;
}

// Stage 1. Links every file of non-zero size to the next file of its size;
// the files of sizes that others share wait to be sorted, the rest are
// alone. false (every file of non-zero size compared) when the memory for
// the links is missing.
bool GroupBySize(SearchWork* s) {
  const uint32_t count = s->table.Count();
  for (uint32_t i = 0; i < count; i++) s->standing[i] = FileStanding::kAlone;
  const auto compareAll = [s, count] {
    uint64_t bytes = 0, files = 0;
    for (uint32_t i = 0; i < count; i++) {
      if (s->table.Size(i) == 0) continue;
      s->standing[i] = FileStanding::kCompared;
      bytes += s->table.Size(i);
      files++;
    }
    s->run.progress->BeginSearch(bytes, files);
    return false;
  };
  if (s->run.pairLoopOnly || count == 0) return compareAll();
  s->sizeNext.reset(new (std::nothrow) uint32_t[count]);
  s->setNext.reset(new (std::nothrow) uint32_t[count]);
  if (s->sizeNext == nullptr || s->setNext == nullptr) {
    s->sizeNext.reset();
    s->setNext.reset();
    return compareAll();
  }
  const uint64_t* sizes = s->table.SizeArray();
  // The files of non-zero size in the order of their sizes, in setNext
  // while the links are made (a third array would cost 4 bytes a file).
  uint32_t* const order = s->setNext.get();
  uint32_t sized = 0;
  for (uint32_t i = 0; i < count; i++) {
    s->sizeNext[i] = kNoLink;
    if (sizes[i] != 0) order[sized++] = i;
  }
  std::sort(order, order + sized, [sizes](uint32_t a, uint32_t b) {
    return sizes[a] != sizes[b] ? sizes[a] < sizes[b] : a < b;
  });
  uint64_t bytes = 0, files = 0;
  for (uint32_t k = 1; k < sized; k++) {
    if (sizes[order[k - 1]] != sizes[order[k]]) continue;
    s->sizeNext[order[k - 1]] = order[k];
    s->standing[order[k - 1]] = FileStanding::kUnsorted;
    s->standing[order[k]] = FileStanding::kUnsorted;
    const bool head = k == 1 || sizes[order[k - 2]] != sizes[order[k]];
    if (head) s->heads.push_back(order[k - 1]);
    files += head ? 2 : 1;
    bytes += (head ? 2 : 1) * sizes[order[k]];
  }
  s->run.progress->BeginSearch(bytes, files);
  for (uint32_t i = 0; i < count; i++) s->setNext[i] = kNoLink;
  std::sort(s->heads.begin(), s->heads.end());
  return true;
}

// Stages 2 and 3 start: the readers sort the sizes ahead of the pair loop;
// where the files lie decides how many read at once.
void StartSorting(SearchWork* s) {
  std::string first;
  FileIdentity identity;
  const bool known =
      s->table.ReadRecord(s->heads.empty() ? 0 : s->heads[0], &first, &identity).ok();
  s->sorter = std::make_unique<SortQueue>(
      &s->table, std::move(s->heads), s,
      SearchReaders(s->table.GetPlatform(), known ? first.c_str() : nullptr, s->run.readers),
      s->run.progress);
}

// True when both records name one file (same device and inode): such a pair
// is dropped. An identity of all zeros is unknown and matches nothing.
bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a == b && !(a.device == 0 && a.inode == 0);
}

// True when record b names a file of the anchor's group already (the same
// device and inode under another name): two names of one file never stand
// in one group, where deleting one would free nothing.
bool InGroup(const SearchWork& s, const FileIdentity& b) {
  return !s.groupFiles.empty() && !(b.device == 0 && b.inode == 0) && s.groupFiles.count(b) != 0;
}

uint64_t ClustersOf(uint64_t size) {
  return size / kClusterSize + (size % kClusterSize != 0 ? 1 : 0);
}

// Counts j as identical to anchor i and tells it; the anchor begins the
// group when this is its first partner.
void RecordIdentical(SearchWork* s, uint32_t i, uint32_t j, uint64_t size) {
  SearchSummary& sum = s->sum;
  sum.DuplicatedFiles++;
  sum.DuplicatedBytes += size;
  sum.WasteFiles++;
  sum.WasteBytes += size;
  sum.WastedClusters += ClustersOf(size);
  if (s->standing[i] != FileStanding::kGrouped) {
    s->run.decisions->GroupBegins(s->a);
    sum.DuplicatedFiles++;
    sum.DuplicatedBytes += size;
    s->standing[i] = FileStanding::kGrouped;
    s->groupFiles.insert(s->a.identity);
  }
  s->run.decisions->GroupFile(s->b);
  s->standing[j] = FileStanding::kGrouped;
  s->groupFiles.insert(s->b.identity);
}

// Stage 4, one anchor: the pass of anchor i over every later file of its
// size not yet grouped, in table order. The standing of a head is read only
// once its size is sorted: until then a reader may be writing it. Ok when
// the search goes on; else kAborted, the table's failure or kNoMemory.
Status SearchFromAnchor(SearchWork* s, uint32_t i) {
  const uint64_t size = s->table.Size(i);
  if (s->Linked() && s->sorter->IsNextHead(i)) {
    Status sorted = s->sorter->AwaitNext(s->run.reporter);
    if (!sorted.ok()) return sorted;
  }
  // Grouped, could not be read, or no other file has its size.
  if (!s->Open(i) || s->standing[i] == FileStanding::kAlone) return Status::Ok();
  // A sorted anchor meets only its own set, every pair decided; otherwise
  // each later file of its size is compared with it.
  const bool sorted = s->standing[i] == FileStanding::kSorted;
  const uint32_t count = s->table.Count();
  const auto next = [s, sorted](uint32_t j) {
    return sorted ? s->setNext[j] : s->Linked() ? s->sizeNext[j] : j + 1;
  };
  bool anchorRead = false;
  s->otherNames.clear();
  for (uint32_t j = next(i); j != kNoLink && j < count; j = next(j)) {
    if (s->table.Size(j) != size || !s->Open(j)) continue;
    if (!anchorRead) {
      Status read = s->table.ReadFile(i, s->anchorRecords.get(), &s->a);
      if (!read.ok()) return read;
      anchorRead = true;
    }
    Status read = s->table.ReadFile(j, s->pairedRecords.get(), &s->b);
    if (!read.ok()) return read;
    if (SameFile(s->a.identity, s->b.identity) || InGroup(*s, s->b.identity)) {
      s->otherNames.push_back(j);
      continue;
    }
    if (!sorted) {
      const Result<bool> identical =
          CompareRecordedFiles(s->table.GetPlatform(), s->a, s->b, s->run.buffers, s->run.progress);
      if (!identical.ok()) {
        const Status& failed = identical.status();
        if (failed.Is(StatusKind::kAborted)) return failed;
        // Warned about once: the file takes part in no further pair.
        WarnUnreadable(s->run.reporter, failed.kind(), failed.message());
        // The failure names its file by path: the anchor's, or the other's.
        if (failed.message() == s->a.path) {
          s->standing[i] = FileStanding::kDropped;
          break;
        }
        s->standing[j] = FileStanding::kDropped;
        continue;
      }
      if (!*identical) continue;
    }
    RecordIdentical(s, i, j, size);
  }
  // Another name of a file in the group is settled with it: it neither
  // anchors nor joins a later group, where deleting it would free nothing.
  if (!s->groupFiles.empty()) {
    for (uint32_t j : s->otherNames) s->standing[j] = FileStanding::kGrouped;
  }
  return Status::Ok();
}

// Stage 4: the pair loop's log, anchor by anchor in table order; each
// anchor's group goes on once its pass is over.
Status WritePairLog(SearchWork* s) {
  const uint32_t count = s->table.Count();
  for (uint32_t i = 0; i + 1 < count; i++) {
    if (s->table.Size(i) == 0) continue;
    Status passed = SearchFromAnchor(s, i);
    if (!passed.ok()) return passed;
    // Without the sorting, each anchor's pass settles it.
    if (!s->Linked()) s->run.progress->CountSettled(1, s->table.Size(i));
    // The anchor's pass is over: its group has every member. Let go of its
    // identities rather than clear them: clearing costs the buckets of the
    // largest group so far, at every later group.
    if (!s->groupFiles.empty()) {
      s->run.decisions->GroupEnds();
      decltype(s->groupFiles)().swap(s->groupFiles);
    }
  }
  return Status::Ok();
}

}  // namespace

namespace {

Status Search(const SearchRun& run) {
  SearchWork s(run);
  const uint32_t count = run.table->Count();
  // Obtained before the log's first line: a run that ends here for want of
  // memory adds nothing to the log.
  s.standing.reset(new (std::nothrow) FileStanding[count == 0 ? 1 : count]);
  if (s.standing == nullptr) return Status::Error(StatusKind::kNoMemory);
  run.decisions->SearchBegins();
  s.sum.EmptyFiles = CountEmptyFiles(s.table);
  if (GroupBySize(&s)) StartSorting(&s);
  Status outcome = WritePairLog(&s);
  s.sorter.reset();  // the readers stop before the links go
  // The last look at the keyboard before the summary: ESC typed after the
  // last read was polled still stops the run.
  if (outcome.ok() && !run.progress->PollKey()) outcome = Status::Error(StatusKind::kAborted);
  if (outcome.ok()) {
    s.sum.TotalFiles = count;
    run.decisions->Summary(s.sum);
  }
  return outcome;
}

}  // namespace

Status FindDuplicates(const SearchRun& run) {
  TextLog logAlone;
  SearchRun told = run;
  if (told.decisions == nullptr) told.decisions = &logAlone;
  try {
    return Search(told);
  } catch (const std::bad_alloc&) {
    // A container of the search (the heads, a group, its identities) could
    // not grow; the readers have stopped with the search's state.
    return Status::Error(StatusKind::kNoMemory);
  }
}
