// The platform of the test-only faulty programs (CMake target
// platform_faulty): the system's own under the fault layer
// (fault_platform.h), with the plan that the environment variable
// DUPEHUNT_FAULTS names; and the program's malloc calls, linked with
// -Wl,--wrap=malloc, under that plan's alloc rules. The shipped programs
// never link it.
//
// Example: DUPEHUNT_FAULTS="write:match=log.txt:after=2;read:match=c.bin:short"
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/fault_platform.h"
#include "platform/posix_internal.h"

extern "C" void* __real_malloc(size_t size);

namespace {

// The process's plan, read from the environment at its first use (the
// allocator may ask before main). A plan that cannot be read ends the
// process with the reason: a test that names faults must get them.
FaultPlan& ProcessPlan() {
  static FaultPlan plan;
  static std::once_flag read;
  std::call_once(read, [] {
    const char* text = getenv("DUPEHUNT_FAULTS");
    if (text == nullptr) return;
    Status parsed = plan.Parse(text);
    if (!parsed.ok()) {
      fprintf(stderr, "DUPEHUNT_FAULTS: %s\n", parsed.message().c_str());
      _exit(125);
    }
    if (plan.Tallies()) atexit([] { ProcessPlan().WriteTallies(); });
  });
  return plan;
}

}  // namespace

std::unique_ptr<Platform> NewSystemPlatform() {
  return MakeFaultyPlatform(std::make_unique<PosixPlatform>(), &ProcessPlan(), __real_malloc);
}

extern "C" void* __wrap_malloc(size_t size) {
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    FaultPlan::Rule* rule = ProcessPlan().Hit(FaultPlan::Op::kAlloc, nullptr, size);
    inside = false;
    if (rule) {
      errno = ENOMEM;
      return nullptr;
    }
  }
  return __real_malloc(size);
}
