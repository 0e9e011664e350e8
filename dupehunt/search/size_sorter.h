// Sorting the files of one size into sets of identical contents: a cheap
// fingerprint first (the first and the last block, read through one open),
// then a content pass over whatever still agrees that reads each file about
// once, whatever the number of distinct contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dupehunt/search/file_reader.h"
#include "dupehunt/search/search_state.h"
#include "platform/status.h"

class FileTable;
class ReadPool;
class SearchProgress;

// Bytes hashed at each end of a file for its fingerprints.
constexpr uint32_t kFingerprintBlock = 4096;
// The most bytes of small files (read whole by their fingerprint) that the
// sorter keeps in memory, so that they are compared without a second read.
constexpr size_t kKeptBytes = size_t{32} << 20;

// A file that could not be read, or changed since the scan: it is in no set
// and is dropped from the search; its warning is still to be shown, once.
struct UnreadFile {
  uint32_t file;
  StatusKind result;  // the kind of the reader's failure
  std::string path;
};

// Sorts sizes with the reads on a pool. Sort may run for several sizes
// at once, on any threads: it touches only the entries of its own files.
class SizeSorter {
 public:
  // table: complete and flushed; it is only read.
  SizeSorter(const FileTable* table, ReadPool* pool, SearchProgress* progress);
  ~SizeSorter();
  SizeSorter(const SizeSorter&) = delete;
  SizeSorter& operator=(const SizeSorter&) = delete;

  // Sorts the files of one size, from head along sizeNext (ascending indexes,
  // all of recorded size size), into sets of identical contents, proven byte
  // by byte: each file's setNext is the next file of its set, or kNoLink, and
  // its standing kSorted. When memory to sort them is missing, every file's
  // standing is kCompared. Files that fail to read are kDropped and go to
  // *unread. Ok once sorted; kAborted on ESC, the table's failure (kFailed)
  // when a record of it cannot be read back.
  Status Sort(uint32_t head, uint64_t size, const uint32_t* sizeNext, uint32_t* setNext,
              FileStanding* standing, std::vector<UnreadFile>* unread);

  // Reads ahead the fingerprints of the files of [begin, end) whose sizes
  // are not sorted yet (kUnsorted), in table order, so that the files of one
  // directory are read one after another, the later ones opened by name in
  // a handle of their directory. Each file read becomes kFingerprinted (its
  // fingerprint's hash in setNext) or kFingerprintUnread (the kind of the
  // reader's failure in setNext); Sort takes them from there. A file it leaves kUnsorted
  // (ESC, a record that cannot be read back) is read by Sort.
  void FingerprintAhead(uint32_t begin, uint32_t end, FileStanding* standing, uint32_t* setNext);

  // Plans the memory of small files, before any of heads' sizes is read:
  // each size whose files the fingerprint reads whole (heads in order) is
  // given room for the bytes of all its files while kKeptBytes allow, and
  // each of its files the place of its bytes in its setNext (the others
  // keep kNoLink). Such a size is proven from memory: its files are read
  // once, whole, checked for a change once read, and kept; files with
  // equal bytes (memcmp) make a set. Without the memory, nothing is kept.
  void KeepSmallFiles(const std::vector<uint32_t>& heads, const uint32_t* sizeNext,
                      uint32_t* setNext);

  // Memory for read buffers: what the pool's threads may hold at once.
  static size_t BufferBytes(unsigned slots);

 private:
  struct Slot;
  struct Run;
  // A run of files of one size, equal before offset, still to be sorted
  // from offset on.
  struct Part {
    uint32_t begin;
    uint32_t end;
    uint64_t offset;
    bool probed;  // the stretch before the last block has been compared
  };
  // The calling thread's buffers and record window; nullptr when memory
  // for them is missing.
  Slot* SlotOfThisThread();
  // Reads file's record, with what the table keeps of it in memory, into
  // slot's file; the table's failure when it cannot be read back.
  Status Recall(Slot* slot, uint32_t file) const;
  uint32_t DropUnread(Run* run, uint32_t begin, uint32_t end);
  // The stages of one size that read: Ok when the sorting goes on, else
  // kAborted or the table's failure (see Sort).
  Status Fingerprint(Run* run, uint32_t* count);
  Status SplitByContent(Run* run, std::vector<Part>* parts);
  // Settles each file of entries[begin, end) alone with its hash (and place of
  // difference), and queues each group of equal ones as a part; reads
  // nothing.
  void SplitByHash(Run* run, uint32_t begin, uint32_t end, std::vector<Part>* parts, bool probed);
  // Makes the sets of entries[0, count), every file's bytes kept: files of
  // equal bytes make a set; reads nothing.
  void SplitKept(Run* run, uint32_t count);
  // What a read of one file found.
  enum class Verdict : unsigned char {
    kSame,         // read; in the content pass, equal to the leader's bytes
    kOther,        // different from the leader's bytes; its hash is kept
    kUnread,       // could not be read, or changed: dropped, with a warning
    kStopped,      // ESC, or another read of the size found the table failed
    kTableFailed,  // the file's record could not be read back
  };
  // Folds the verdict of one read of a stage into what the stage returns
  // (*end, Ok until a read stopped): the table's failure outranks ESC, since
  // it is what stopped the reads that ran beside it.
  static void Stopped(Verdict verdict, Status* end);
  // What is known of one file while its size is sorted.
  struct Entry {
    uint64_t hash;
    uint64_t from;  // its part, when split off by hash, is proven from here on
    uint32_t file;
    uint32_t id;    // its handle's place in the run (Run::held)
    uint32_t kept;  // where its bytes are kept (Kept), or kNoLink
    Verdict verdict;
    bool read;  // its fingerprint is known (read ahead)
    StatusKind result;
  };
  // What one round of the content pass found of one file in one slice of
  // the stretch compared (the leader: in the slice, for one task).
  struct Cell {
    Verdict verdict;
    StatusKind result;
    uint64_t hash;  // of the slice's bytes, when kOther
  };
  struct Round;
  // One round of the content pass (see Round): every member compared with
  // the leader over the round's stretch, on the pool; the leader's and each
  // member's verdict (with the hash and the place of a member's first
  // difference) left in entries.
  Status CompareRound(Run* run, Round* round);
  // One task of a round: one slice, one group of members.
  void CompareSlice(Run* run, Round* round, size_t task);
  // The handle to read entry's file through: the one held for it, or one
  // opened now, held for the rounds after this one when hold and there is
  // room, else own; nullptr with *cell telling why.
  const CheckedFile* HandleOf(Run* run, Slot* slot, const Entry& entry, bool hold, CheckedFile* own,
                              Cell* cell);
  // Reads length bytes at offset through file into buffer; false with *cell
  // telling why.
  bool ReadPiece(Run* run, const CheckedFile* file, uint64_t offset, size_t length,
                 unsigned char* buffer, Cell* cell);
  // Lets go of the handle held for entry's file, if any.
  void Let(Run* run, const Entry& entry);
  // Asks the system to read the stretches of the next rounds of the files
  // of part that are held, ahead of those rounds.
  void AdviseAhead(Run* run, const Part& part);
  // kOk, or why the held handle of entry's file no longer reads its
  // recorded file (what a new open of it says).
  StatusKind RecheckHeld(Run* run, const Entry& entry);
  // The fingerprint of file (first bytes of first, last bytes of last, of a
  // file of size bytes) read through one checked open, in the directory dir
  // holds (-1: by its whole path), its hash in *hash; on the thread's slot.
  // With keep (a file read whole), the file is checked for a change once
  // read and its bytes are copied to keep.
  StatusKind ReadFingerprint(Slot* slot, const FileHandle& dir, size_t nameAt, size_t first,
                             size_t last, uint64_t* hash, unsigned char* keep = nullptr);
  // Reads the fingerprint of file (first bytes at the start, then last
  // bytes at the end) into the thread's buffer, through one checked open;
  // kept as ReadFingerprint's keep says.
  Verdict ReadEnds(Run* run, uint32_t file, size_t first, size_t last, StatusKind* result,
                   unsigned char* keep);
  // A read of length bytes for run about to begin (SearchProgress::BeginRead),
  // counted as compared; false when the search is to stop.
  bool BeginRead(Run* run, uint64_t length);
  const FileTable* Table;
  ReadPool* Pool;
  SearchProgress* Progress;
  std::vector<Slot*> Slots;
  // The bytes of the files of the sizes KeepSmallFiles chose, each file's at
  // its place; written by the thread that reads the file, read by the one
  // that sorts its size once every fingerprint is read.
  std::unique_ptr<unsigned char[]> Kept;
};
