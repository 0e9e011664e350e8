// The duplicate search: every group of identical files, and the summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dupehunt/decide/decisions.h"
#include "dupehunt/search/compare.h"
#include "dupehunt/search/file_reader.h"
#include "platform/status.h"

class FileTable;
class Reporter;
class RunProgress;

// How a search goes about its work.
struct SearchOptions {
  // The literal engine's switch (and a test seam): the plain pair loop,
  // testing every later file and comparing every candidate pair, as the
  // search does when the memory for its links by size and by contents cannot
  // be allocated.
  bool pairLoopOnly = false;
  // The reads in flight, as the run was told (DUPEHUNT_READERS); 0: chosen
  // by the storage (SearchReaders).
  unsigned readers = 0;
};

// What one search works on.
struct SearchRun {
  const FileTable* table = nullptr;  // complete and flushed; only read
  RunProgress* progress = nullptr;
  CompareBuffers buffers;  // for the pairs that are compared
  // Takes the log's events: the search's beginning, each group as it goes
  // and the summary; nullptr: the text log alone (TextLog).
  DecisionSink* decisions = nullptr;
  Reporter* reporter = nullptr;  // shows the warnings
  bool pairLoopOnly = false;     // no links by size: every pair is compared
  unsigned readers = 0;          // reads in flight; 0: chosen by the storage
};

// Tells run.decisions the comparing log and its summary. Candidate pairs are the
// files of equal non-zero size not yet grouped, each file with every later one
// in table order; two records of the same file are never paired, and a group
// never holds two names of one file (same device and inode): another name of
// a member is settled with the group, neither logged nor counted. A file that
// could not be read or changed since the scan is warned about once and joins
// no group. The log is that of comparing every candidate pair in turn, and
// the warnings are the same ones, though most pairs are proven different by
// fingerprints without opening them, and identical files are read about
// once. A warning comes when its file's size is sorted, which need not be
// the pair loop's place for it. A group begins at its first pair and each
// file follows as it is found; the group ends once its anchor's pass is
// over, before the next group begins; a group cut short never ends. The
// table's sizes stay as the walk saw them.
//
// Ok once the summary is written; otherwise no summary, and kAborted (ESC),
// kFailed (a record of the table could not be read back: a fatal error) or
// kNoMemory (the search's own state could not be had or grow: a fatal
// error).
Status FindDuplicates(const SearchRun& run);
