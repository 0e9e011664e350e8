// The fault layer of the tests: a Platform that makes chosen calls of
// another fail, as a full disk, a vanished file or a bad directory would.
// A test builds it in its own process (MakeFaultyPlatform); the test-only
// faulty programs get it over the system's platform, with the plan that the
// environment variable DUPEHUNT_FAULTS names (fault_injection.cpp, CMake
// target platform_faulty). The shipped programs never link it.
//
// A plan: rules separated by ';', each an operation and options separated
// by ':'.
//
//   operation    the call it hits
//   open-append  OpenAppendText (the log file)
//   open-read    OpenRead and OpenRecorded(At) (the files compared)
//   create-temp  CreateTemp
//   write        Write
//   read         Read, ReadAt and ReadEndAt
//   close        Close of a file (not of a directory or a list)
//   dir-open     OpenDir (name as given: "." for a start path, else the entry)
//   dir-next     DirNext (the name its directory was opened with)
//   delete       DeleteListed (the name as listed)
//   replace      the reclaim of one copy (LinkOver, ShareExtents),
//                between the last check of both files and the change, matched
//                on the copy's path; a hit fails it (EIO)
//   exchanged    LinkOver once the copy's name and the temporary link to
//                the kept file are exchanged, before the check after the
//                change, matched on the copy's path; a hit fails it (EIO:
//                the copy is put back)
//   dir-restore  RestoreCurrentDir (the way back after a start path's walk)
//   settle       CheckSettled and CheckSettledBeside (the delete list's
//                last look at each copy when it is committed, matched on
//                the copy's path), before the file is opened; a hit finds
//                it open for writing
//   list-read    ListGetByte (the delete list, matched on
//                the name it was opened with): with at=BYTES the bytes
//                before that offset are delivered and the read that reaches
//                it fails
//   alloc        malloc calls of the program's own code (linked with
//                -Wl,--wrap=malloc; only in a plan of the environment)
//
// CreateBeside (the delete list) is never hit itself; the writes and the
// close of its file are, matched on the temporary name it made.
//
//   option       meaning
//   match=TEXT   only calls whose path contains TEXT; for write, read and
//                close, the path the handle was opened with
//   after=N      the first N matching calls pass; later ones are hit
//   times=N      at most N calls are hit (default: every later one)
//   short        the first call hit goes half way, as on a disk that fills up
//                or a file cut short: write writes half the bytes and fails;
//                read delivers half the bytes. Later calls hit fail outright.
//   min=BYTES    alloc: only requests of at least BYTES
//   at=BYTES     list-read: only the read at offset BYTES of the list (0:
//                the first read)
//   await=PATH   instead of failing: the call waits until PATH exists (at
//                most 60 s), after showing "[fault: waiting]" on the
//                console; then the later rules are asked, and one of them
//                may hit the call
//   ready=PATH   with await=: an empty file PATH is created when the call
//                starts to wait, so that a test knows the program is held
//   tally=PATH   at the process's exit, the number of calls that matched
//                the rule (hit or not) is written to PATH in decimal, so
//                that a test can hit each of them in turn
//
// Example: DUPEHUNT_FAULTS="write:match=log.txt:after=2;read:match=c.bin:short"
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.h"

// A plan of faults: its rules and how many calls each met so far. Its calls
// may come from many threads.
class FaultPlan {
 public:
  enum class Op {
    kOpenAppend,
    kOpenRead,
    kCreateTemp,
    kWrite,
    kRead,
    kClose,
    kDirOpen,
    kDirNext,
    kAlloc,
    kDelete,
    kListRead,
    kReplace,
    kExchanged,
    kRestoreDir,
    kSettle,
    kNone
  };
  struct Rule {
    Op op = Op::kNone;
    char match[256] = "";
    char await[512] = "";
    char ready[512] = "";
    char tally[512] = "";
    unsigned long after = 0;
    unsigned long times = ~0ul;
    unsigned long long min = 0;
    unsigned long long at = 0;
    bool shortened = false;
    unsigned long seen = 0;  // matching calls so far
    unsigned long hit = 0;   // calls hit so far
  };

  // Adds the rules of text; a rule that names no operation, an option or a
  // number it does not know, fails with the reason (and adds nothing). It
  // allocates nothing unless it fails: the allocator may ask a plan.
  Status Parse(const char* text);
  // The rule that hits this call, or nullptr. A rule with await= waits here
  // and then lets the later rules judge the call. path: what the call is
  // matched on; size: the request of an alloc call, the offset of a
  // list-read call. An await= rule holds the plan while it waits, which
  // holds every other call of the plan back as well.
  Rule* Hit(Op op, const char* path, unsigned long long size = 0);
  // True when a rule has tally=.
  bool Tallies() const;
  // Writes each tally= rule's count of matching calls to its file.
  void WriteTallies() const;

 private:
  static constexpr int kMaxRules = 16;
  Rule Rules[kMaxRules];
  int RuleCount = 0;
  std::mutex Lock;
};

// base with the faults of plan: every call plan names is hit as it says, the
// others go to base. The layer's own records of what its handles were opened
// as are allocated by allocate (not counted by an alloc rule). A plan that
// cannot be read fails with the reason.
Result<std::unique_ptr<Platform>> MakeFaultyPlatform(std::unique_ptr<Platform> base,
                                                     const std::string& plan);
// The same over a plan kept elsewhere (the environment's, which the
// allocator asks too), that outlives the platform.
std::unique_ptr<Platform> MakeFaultyPlatform(std::unique_ptr<Platform> base, FaultPlan* plan,
                                             void* (*allocate)(size_t));
