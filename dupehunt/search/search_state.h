// What the search keeps of each file besides the table: where the file
// stands, and the links that chain the files of one size and the files of
// one set of identical contents.
#pragma once

#include <cstdint>
#include <memory>

// A link between files of the table (see SizeSorter::Sort): a file
// index, or kNoLink.
constexpr uint32_t kNoLink = UINT32_MAX;

// Where a file stands in the search, one byte per file. The sorting of its
// size sets kSorted, kCompared or kDropped; the log's thread sets kGrouped
// and kDropped, only for files of sizes already sorted.
enum class FileStanding : unsigned char {
  kAlone,     // empty, or no other file has its size: never a candidate
  kUnsorted,  // its size is not sorted yet
  kSorted,    // sorted: its set links on to its next identical file
  kCompared,  // its size could not be sorted (no memory): each pair is compared
  kDropped,   // could not be read, or changed since the scan: in no pair
  kGrouped,   // logged in a group already
  // Its size is not sorted yet, but its fingerprint was read ahead
  // (SizeSorter::FingerprintAhead): the hash, or the kind of the Status of the
  // read that failed, waits in its setNext until its size is sorted.
  kFingerprinted,
  kFingerprintUnread,
  // Its size is not sorted yet, but the file was read whole ahead into the
  // sorter's kept bytes (SizeSorter::KeepSmallFiles): their place waits in
  // its setNext.
  kKept,
};

// What the search keeps of every file of the table: where it stands (one
// byte a file) and, unless memory for them was missing, the links by size
// and by set (nullptr then).
struct SearchState {
  std::unique_ptr<FileStanding[]> standing;  // one per file
  std::unique_ptr<uint32_t[]> sizeNext;      // the next file of the same size, or kNoLink
  std::unique_ptr<uint32_t[]> setNext;       // the next file of the same set, or kNoLink
};
