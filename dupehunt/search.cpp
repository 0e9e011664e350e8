// The duplicate search: every group of identical files, and the summary.
//
// The stages: group the files by size (BuildLinks); sort each size of two
// or more files into sets of identical contents (SizeClassifier, through the
// ClassQueue's reader threads, ahead of the log); then write the log of the
// pair loop: each file of non-zero size, in table order, is the anchor of a
// pass over every later file not yet grouped that has its size, and each pair
// found identical is logged at once, the same file never paired with itself.
// The sets decide every pair without another read; only when memory for them
// is missing are pairs compared by CompareRecordedFiles, one after another.
#include "dupehunt/search.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "dupehunt/class_queue.h"
#include "dupehunt/compare.h"
#include "dupehunt/file_table.h"
#include "dupehunt/fingerprint.h"
#include "dupehunt/run.h"
#include "platform/platform.h"

int SearchFailed = 0;
int SearchWithoutSizeIndex = 0;

namespace {

struct SearchSummary {
  uint64_t EmptyFiles = 0;
  uint64_t DuplicatedFiles = 0;
  uint64_t DuplicatedBytes = 0;
  uint64_t WasteFiles = 0;
  uint64_t WasteBytes = 0;
  uint64_t WastedClusters = 0;
};

// The state of one search. Without the links (no memory for them) every
// later file is a candidate and every pair goes through CompareFiles.
struct SearchState {
  uint32_t* sizeNext = nullptr;         // the next file of the same size, or kNoLink
  uint32_t* eqNext = nullptr;           // see SizeClassifier::Classify; kUnsorted at first
  std::vector<uint32_t> heads;          // the first file of every size of two or more files
  std::unique_ptr<ClassQueue> classes;  // sorts those sizes
  SearchSummary sum;
  RecordedFile a;  // the anchor of the pass
  RecordedFile b;  // the file paired with it
  std::string line;
  GroupSink* groups = nullptr;
  std::vector<RecordedFile> group;  // the anchor's group so far, for groups
};

uint64_t CountEmptyFiles() {
  uint64_t count = 0;
  for (uint32_t i = 0; i < FileCount; i++)
    if (FileSizes[i] == 0) count++;
  return count;
}

// Links every file of non-zero size to the next file of its size, and marks
// every file unsorted. false when the memory for the links is missing.
bool BuildLinks(SearchState* s) {
  if (SearchWithoutSizeIndex || FileCount == 0) return false;
  s->sizeNext = new (std::nothrow) uint32_t[FileCount];
  s->eqNext = new (std::nothrow) uint32_t[FileCount];
  uint32_t* order = new (std::nothrow) uint32_t[FileCount];
  if (s->sizeNext == nullptr || s->eqNext == nullptr || order == nullptr) {
    delete[] s->sizeNext;
    delete[] s->eqNext;
    delete[] order;
    s->sizeNext = s->eqNext = nullptr;
    return false;
  }
  uint32_t sized = 0;
  for (uint32_t i = 0; i < FileCount; i++) {
    s->sizeNext[i] = kNoLink;
    s->eqNext[i] = kUnsorted;
    if (FileSizes[i] != 0) order[sized++] = i;
  }
  std::sort(order, order + sized, [](uint32_t a, uint32_t b) {
    return FileSizes[a] != FileSizes[b] ? FileSizes[a] < FileSizes[b] : a < b;
  });
  for (uint32_t k = 1; k < sized; k++) {
    if (FileSizes[order[k - 1]] != FileSizes[order[k]]) continue;
    s->sizeNext[order[k - 1]] = order[k];
    if (k == 1 || FileSizes[order[k - 2]] != FileSizes[order[k]]) s->heads.push_back(order[k - 1]);
  }
  delete[] order;
  std::sort(s->heads.begin(), s->heads.end());
  return true;
}

// True when both records name one file (same device and inode). An identity
// of all zeros is unknown and matches nothing.
bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a == b && !(a.device == 0 && a.inode == 0);
}

uint64_t ClustersOf(uint64_t size) {
  return size / ClusterSize + (size % ClusterSize != 0 ? 1 : 0);
}

void WriteSummary(const SearchSummary& sum) {
  DupLog << " \nSummary:\n  Total files.........." << static_cast<unsigned long long>(FileCount)
         << "\n    Empty files........" << static_cast<unsigned long long>(sum.EmptyFiles)
         << "\n  Duplicated files....." << static_cast<unsigned long long>(sum.DuplicatedFiles)
         << "\n    Duplicated bytes..." << static_cast<unsigned long long>(sum.DuplicatedBytes)
         << "\n  Waste files.........." << static_cast<unsigned long long>(sum.WasteFiles)
         << "\n    Waste bytes........" << static_cast<unsigned long long>(sum.WasteBytes)
         << "\n    Space wasted......."
         << static_cast<unsigned long long>(ClusterSize * sum.WastedClusters)
         << " bytes for cluster size==" << static_cast<unsigned long long>(ClusterSize) << "\n\n";
}

// Writes one path line to DupLog in a single insertion.
void WritePathLine(SearchState* s, const std::string& path) {
  s->line.assign(path.c_str());
  s->line.push_back('\n');
  DupLog << s->line.c_str();
}

// Counts j as identical to anchor i and logs it; the anchor opens the group
// when this is its first partner.
void RecordIdentical(SearchState* s, uint32_t i, uint32_t j, uint64_t size) {
  SearchSummary& sum = s->sum;
  sum.DuplicatedFiles++;
  sum.DuplicatedBytes += size;
  sum.WasteFiles++;
  sum.WasteBytes += size;
  sum.WastedClusters += ClustersOf(size);
  if (FileSizes[i] != 0) {
    DupLog << " \n";
    WritePathLine(s, s->a.path);
    sum.DuplicatedFiles++;
    sum.DuplicatedBytes += size;
    FileSizes[i] = 0;
    if (s->groups != nullptr) s->group.push_back(s->a);
  }
  WritePathLine(s, s->b.path);
  FileSizes[j] = 0;
  if (s->groups != nullptr) s->group.push_back(s->b);
}

bool IsKnown(uint32_t link) { return (link & kUnknownFile) == 0; }

// Runs the pass of anchor i: every later file of its size not yet grouped, in
// table order. false when the search must stop (ESC, or an unreadable table).
bool SearchFromAnchor(SearchState* s, uint32_t i) {
  const uint64_t size = FileSizes[i];
  const bool linked = s->sizeNext != nullptr;
  if (linked && s->classes->IsNextHead(i)) {
    const ClassStatus status = s->classes->AwaitNext();
    if (status == ClassStatus::kTableFailed) SearchFailed = 1;
    if (status != ClassStatus::kSorted) return false;
    if (FileSizes[i] == 0) return true;  // the anchor could not be read
  } else if (linked && s->eqNext[i] == kUnsorted) {
    return true;  // no other file has this size
  }
  const uint32_t anchorLink = linked ? s->eqNext[i] : kUnknownFile;
  // A known anchor whose size has no unknown file meets only its own set.
  const bool setOnly = (anchorLink & (kUnknownFile | kMixedSize)) == 0;
  uint32_t partner = anchorLink & kLinkIndexMask;  // next file of the anchor's set
  bool anchorRead = false;

  uint32_t j = setOnly ? partner : linked ? s->sizeNext[i] : i + 1;
  for (; j != kNoLink && j < FileCount; j = setOnly  ? s->eqNext[j] & kLinkIndexMask
                                            : linked ? s->sizeNext[j]
                                                     : j + 1) {
    if (FileSizes[j] != size) continue;  // another size, or grouped already
    const bool decided = linked && IsKnown(anchorLink) && IsKnown(s->eqNext[j]);
    if (decided) {
      while (partner != kNoLink && partner < j) partner = s->eqNext[partner] & kLinkIndexMask;
      if (partner != j) continue;  // proven different without opening either
    }
    if (!anchorRead) {
      if (!ReadFileRecord(i, &s->a.path, &s->a.identity)) {
        SearchFailed = 1;
        return false;
      }
      s->a.size = size;
      anchorRead = true;
    }
    if (!ReadFileRecord(j, &s->b.path, &s->b.identity)) {
      SearchFailed = 1;
      return false;
    }
    s->b.size = size;
    if (SameFile(s->a.identity, s->b.identity)) continue;
    if (!decided) {
      int failed = 0;
      const CompareResult result = CompareRecordedFiles(s->a, s->b, &failed);
      if (result == CompareResult::kAborted) return false;
      if (result == CompareResult::kFailed) {
        // Warned about once: the file takes part in no further pair.
        if (failed == 0) {
          FileSizes[i] = 0;
          return true;
        }
        FileSizes[j] = 0;
        continue;
      }
      if (result != CompareResult::kSame) continue;
    }
    RecordIdentical(s, i, j, size);
  }
  return true;
}

}  // namespace

void FindDuplicates() { FindDuplicates(nullptr); }

void FindDuplicates(GroupSink* groups) {
  DupLog << "\nDUPEHUNT comparing log:\n";
  SearchState s;
  s.groups = groups;
  s.sum.EmptyFiles = CountEmptyFiles();
  if (BuildLinks(&s)) {
    // The readers sort the sizes ahead of the pair loop; where the files
    // lie decides how many read at once.
    std::string first;
    FileIdentity identity;
    const bool known = ReadFileRecord(s.heads.empty() ? 0 : s.heads[0], &first, &identity);
    s.classes = std::make_unique<ClassQueue>(std::move(s.heads), s.sizeNext, s.eqNext,
                                             SearchReaders(known ? first.c_str() : nullptr));
  }

  bool finished = true;
  for (uint32_t i = 0; i + 1 < FileCount && finished; i++) {
    if (FileSizes[i] == 0) continue;
    finished = SearchFromAnchor(&s, i);
    // The anchor's pass is over: its group has every member.
    if (finished && !s.group.empty()) groups->TakeGroup(s.group);
    s.group.clear();
  }
  s.classes.reset();  // the readers stop before the links go
  delete[] s.sizeNext;
  delete[] s.eqNext;

  if (finished) WriteSummary(s.sum);
}
