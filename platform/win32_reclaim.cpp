// Win32: reclaiming the space of copies: hard links.
#include <errno.h>

#include <cstring>
#include <string>

#include "platform/native.h"
#include "platform/win32_internal.h"

using namespace native;
using namespace win32;

namespace {

// A handle closed when the object goes away.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = INVALID_HANDLE_VALUE) : H(h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return H; }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (H != INVALID_HANDLE_VALUE) CloseHandle(H);
    H = h;
  }

 private:
  HANDLE H;
};

ReplaceOutcome FailedWith(DWORD error) {
  ReplaceOutcome outcome;
  outcome.result = ReplaceResult::kFailed;
  SetErrno(error);
  outcome.detail = strerror(errno);
  return outcome;
}

// True when info is of a plain file of the record's size, identity and
// times.
bool MatchesRecord(const BY_HANDLE_FILE_INFORMATION& info, const RecordedName& file) {
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         SizeOf(info) == file.size &&
         (file.identity == FileIdentity() || IdentityOf(info) == file.identity) &&
         (!file.times.Known() || TimesOf(info) == file.times);
}

// Opens the recorded file for reading, letting nobody write it while it is
// held, and checks it; *info is filled. INVALID_HANDLE_VALUE when it cannot
// be opened or is not as recorded.
HANDLE OpenHeld(const RecordedName& file, const std::wstring& wide,
                BY_HANDLE_FILE_INFORMATION* info) {
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, info) ||
      !MatchesRecord(*info, file) || !HandleIsEntry(h, wide)) {
    CloseHandle(h);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// The bytes the file system holds for the open file.
uint64_t AllocatedBytes(HANDLE h) {
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) return 0;
  return static_cast<uint64_t>(standard.AllocationSize.QuadPart);
}

}  // namespace

ReplaceOutcome native::FileLinkOver(const RecordedName& kept, const RecordedName& copy,
                                    const ReplaceGate& gate) {
  std::wstring keptWide, copyWide;
  if (!SystemPath(kept.path, &keptWide)) return OutcomeOf(ReplaceResult::kKeptChanged);
  if (!SystemPath(copy.path, &copyWide)) return OutcomeOf(ReplaceResult::kChanged);
  BY_HANDLE_FILE_INFORMATION keptInfo, copyInfo;
  OwnedHandle keptHandle(OpenHeld(kept, keptWide, &keptInfo));
  if (keptHandle.get() == INVALID_HANDLE_VALUE) return OutcomeOf(ReplaceResult::kKeptChanged);
  OwnedHandle copyHandle(OpenHeld(copy, copyWide, &copyInfo));
  if (copyHandle.get() == INVALID_HANDLE_VALUE) return OutcomeOf(ReplaceResult::kChanged);
  if (IdentityOf(keptInfo) == IdentityOf(copyInfo)) return OutcomeOf(ReplaceResult::kAlreadyOne);
  if (keptInfo.dwVolumeSerialNumber != copyInfo.dwVolumeSerialNumber)
    return OutcomeOf(ReplaceResult::kOtherFileSystem);
  // Read-only or not is what a hard link would change here.
  if ((keptInfo.dwFileAttributes & FILE_ATTRIBUTE_READONLY) !=
      (copyInfo.dwFileAttributes & FILE_ATTRIBUTE_READONLY))
    return OutcomeOf(ReplaceResult::kOtherOwnership);
  const uint64_t freed = copyInfo.nNumberOfLinks == 1 ? AllocatedBytes(copyHandle.get()) : 0;
  if (gate) {
    const Status passed = gate(copy.path);
    if (!passed.ok()) return FailedWith(ERROR_GEN_FAILURE);
  }

  std::wstring temp;
  DWORD error = ERROR_ALREADY_EXISTS;
  for (unsigned number = 1; number < 1000 && error == ERROR_ALREADY_EXISTS; ++number) {
    temp = copyWide + L".~" + std::to_wstring(number);
    error =
        CreateHardLinkW(temp.c_str(), keptWide.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
  }
  if (error == ERROR_NOT_SAME_DEVICE) return OutcomeOf(ReplaceResult::kOtherFileSystem);
  if (error != ERROR_SUCCESS) return FailedWith(error);
  // Nobody could write either file while they were held; checked once more
  // before the copy is let go and replaced.
  BY_HANDLE_FILE_INFORMATION now;
  if (!GetFileInformationByHandle(keptHandle.get(), &now) || SizeOf(now) != kept.size ||
      (kept.times.Known() && !(TimesOf(now) == kept.times))) {
    DeleteFileW(temp.c_str());
    return OutcomeOf(ReplaceResult::kKeptChanged);
  }
  if (!GetFileInformationByHandle(copyHandle.get(), &now) || !MatchesRecord(now, copy)) {
    DeleteFileW(temp.c_str());
    return OutcomeOf(ReplaceResult::kChanged);
  }
  copyHandle.reset();
  if (!MoveFileExW(temp.c_str(), copyWide.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD failure = GetLastError();
    DeleteFileW(temp.c_str());
    return FailedWith(failure);
  }
  return OutcomeOf(ReplaceResult::kReplaced, freed);
}

// Sharing extents (block cloning) copies without comparing: it is not used
// here, so every file system counts as one that cannot share them.
ReplaceOutcome native::FileShareExtents(const RecordedName&, const RecordedName&,
                                        const ReplaceGate&) {
  return OutcomeOf(ReplaceResult::kCannotShare);
}
