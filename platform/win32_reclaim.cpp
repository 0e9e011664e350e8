// Win32: reclaiming the space of copies: hard links.
#include <aclapi.h>
#include <errno.h>
#include <sddl.h>
#include <winternl.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/win32_internal.h"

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

// Holds ReplaceLock while it lives: a console event waits for the copy in
// hand.
class ReplaceInHand {
 public:
  ReplaceInHand() { AcquireSRWLockExclusive(&ReplaceLock); }
  ~ReplaceInHand() { ReleaseSRWLockExclusive(&ReplaceLock); }
  ReplaceInHand(const ReplaceInHand&) = delete;
  ReplaceInHand& operator=(const ReplaceInHand&) = delete;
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
bool MatchesRecord(const BY_HANDLE_FILE_INFORMATION& info, const RecordedFile& file) {
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         SizeOf(info) == file.size &&
         (file.identity == FileIdentity() || IdentityOf(info) == file.identity) &&
         (!file.times.Known() || TimesOf(info) == file.times);
}

// Opens the recorded file for reading, letting nobody write it while it is
// held, and checks it; *info is filled. INVALID_HANDLE_VALUE when it cannot
// be opened or is not as recorded.
HANDLE OpenHeld(const RecordedFile& file, const std::wstring& wide,
                BY_HANDLE_FILE_INFORMATION* info, DWORD access = GENERIC_READ) {
  HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return h;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, info) ||
      !MatchesRecord(*info, file) || !HandleIsEntry(h, wide)) {
    CloseHandle(h);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// A function of ntdll by its name; nullptr when the host has none.
void* NtdllFunction(const char* name) {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(ntdll, name));
}

// Under Wine (its ntdll has wine_get_version) every drive is a Unix
// directory, and the system shows less of a file than the file system
// keeps: a security descriptor made from the Unix owner and mode, without
// the POSIX ACLs, and no extended attribute. Wine calls such a drive "NTFS",
// with persistent ACLs, so its name and flags cannot tell.
bool AccessHidden() {
  static const bool hidden = NtdllFunction("wine_get_version") != nullptr;
  return hidden;
}

// Holds the privilege to read audit lists (SeSecurityPrivilege) enabled
// while it lives, when the process has it (administrators); the token is
// put back as it was.
class AuditReading {
 public:
  AuditReading() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
      return;
    Token.reset(token);
    TOKEN_PRIVILEGES wanted;
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD size = 0;
    // ERROR_NOT_ALL_ASSIGNED: the process does not have it.
    On = LookupPrivilegeValueW(nullptr, L"SeSecurityPrivilege", &wanted.Privileges[0].Luid) &&
         AdjustTokenPrivileges(token, FALSE, &wanted, sizeof Before, &Before, &size) &&
         GetLastError() == ERROR_SUCCESS;
  }
  ~AuditReading() {
    if (On) AdjustTokenPrivileges(Token.get(), FALSE, &Before, 0, nullptr, nullptr);
  }
  AuditReading(const AuditReading&) = delete;
  AuditReading& operator=(const AuditReading&) = delete;
  bool on() const { return On; }

 private:
  OwnedHandle Token;
  TOKEN_PRIVILEGES Before = {};
  bool On = false;
};

// Everything of the open file's security descriptor, as text: owner, group,
// access list, integrity label, resource attributes, central access policy,
// and the audit list when audit is true (which reads it through a second
// handle, opened for it). A system that knows no resource attributes or
// policies (before Windows 8) is read without them. false when it cannot be
// read.
bool SecurityText(HANDLE h, bool audit, std::wstring* text) {
  OwnedHandle auditing;
  if (audit) {
    auditing.reset(ReOpenFile(h, READ_CONTROL | ACCESS_SYSTEM_SECURITY, kShareAll, 0));
    if (auditing.get() == INVALID_HANDLE_VALUE) return false;
    h = auditing.get();
  }
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                              DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION |
                              (audit ? SACL_SECURITY_INFORMATION : 0);
  const SECURITY_INFORMATION later = ATTRIBUTE_SECURITY_INFORMATION | SCOPE_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD error =
      GetSecurityInfo(h, SE_FILE_OBJECT, what | later, nullptr, nullptr, nullptr, nullptr, &sd);
  if (error == ERROR_SUCCESS) {
    what |= later;
  } else if (error == ERROR_INVALID_PARAMETER) {
    error = GetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd);
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  LPWSTR sddl = nullptr;
  const bool ok = ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what,
                                                                       &sddl, nullptr);
  if (ok) {
    *text = sddl;
    LocalFree(sddl);
  }
  LocalFree(sd);
  return ok;
}

// True when the open file has extended attributes (or they cannot be
// told): a hard link would give them to the other name or take them away.
bool HasExtendedAttributes(HANDLE h) {
  using QueryInformationFile =
      NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
  static const auto query =
      reinterpret_cast<QueryInformationFile>(NtdllFunction("NtQueryInformationFile"));
  if (query == nullptr) return true;
  IO_STATUS_BLOCK status;
  ULONG eaSize = 0;  // FILE_EA_INFORMATION
  return query(h, &status, &eaSize, sizeof eaSize,
               static_cast<FILE_INFORMATION_CLASS>(7 /* FileEaInformation */)) < 0 ||
         eaSize != 0;
}

// True when the file at wide has a named stream besides its data (or its
// streams cannot be listed): a hard link would give it to the other name or
// take it away.
bool HasNamedStreams(const std::wstring& wide) {
  WIN32_FIND_STREAM_DATA data;
  HANDLE find = FindFirstStreamW(wide.c_str(), FindStreamInfoStandard, &data, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // None at all, or a file system that keeps none.
    return !(error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER ||
             error == ERROR_CALL_NOT_IMPLEMENTED);
  }
  bool named = false;
  do {
    if (wcscmp(data.cStreamName, L"::$DATA") != 0) named = true;
  } while (!named && FindNextStreamW(find, &data));
  FindClose(find);
  return named;
}

// The attributes a hard link would share between both names.
DWORD SharedAttributes(const BY_HANDLE_FILE_INFORMATION& info) {
  return info.dwFileAttributes &
         (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
          FILE_ATTRIBUTE_COMPRESSED | FILE_ATTRIBUTE_ENCRYPTED |
          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_SPARSE_FILE |
          FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE);
}

ReplaceOutcome OtherAccess(const char* what) {
  ReplaceOutcome outcome = OutcomeOf(ReplaceResult::kOtherAccess);
  outcome.detail = what;
  return outcome;
}

// Gives the open file h (opened with DELETE access) the name to, a whole
// path, unless something is there already; false with GetLastError.
bool RenameHeld(HANDLE h, const std::wstring& to) {
  const size_t bytes = sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(wchar_t);
  std::vector<unsigned char> room(bytes, 0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(room.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  memcpy(info->FileName, to.c_str(), info->FileNameLength);
  return SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(bytes)) != 0;
}

// Deletes the open file h (opened with DELETE access) when it is closed.
bool DeleteHeld(HANDLE h) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// The bytes the file system holds for the open file.
uint64_t AllocatedBytes(HANDLE h) {
  FILE_STANDARD_INFO standard;
  if (!GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) return 0;
  return static_cast<uint64_t>(standard.AllocationSize.QuadPart);
}

}  // namespace

ReplaceOutcome Win32Platform::LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                                       const ReplaceGate& gate) {
  if (AccessHidden()) {
    ReplaceOutcome outcome = OutcomeOf(ReplaceResult::kAccessHidden);
    outcome.detail = "Wine shows no POSIX ACL or extended attribute of a Unix directory";
    return outcome;
  }
  std::wstring keptWide, copyWide;
  if (!ExactPath(kept.path.c_str(), &keptWide)) return OutcomeOf(ReplaceResult::kKeptChanged);
  if (!ExactPath(copy.path.c_str(), &copyWide)) return OutcomeOf(ReplaceResult::kChanged);
  BY_HANDLE_FILE_INFORMATION keptInfo, copyInfo;
  // A writer that has either open keeps it from being held: in use.
  OwnedHandle keptHandle(OpenHeld(kept, keptWide, &keptInfo));
  if (keptHandle.get() == INVALID_HANDLE_VALUE)
    return OutcomeOf(GetLastError() == ERROR_SHARING_VIOLATION ? ReplaceResult::kKeptInUse
                                                               : ReplaceResult::kKeptChanged);
  OwnedHandle copyHandle(OpenHeld(copy, copyWide, &copyInfo, GENERIC_READ | DELETE));
  if (copyHandle.get() == INVALID_HANDLE_VALUE)
    return OutcomeOf(GetLastError() == ERROR_SHARING_VIOLATION ? ReplaceResult::kInUse
                                                               : ReplaceResult::kChanged);
  if (IdentityOf(keptInfo) == IdentityOf(copyInfo)) return OutcomeOf(ReplaceResult::kAlreadyOne);
  if (keptInfo.dwVolumeSerialNumber != copyInfo.dwVolumeSerialNumber)
    return OutcomeOf(ReplaceResult::kOtherFileSystem);
  // Another name would keep the copy's bytes: nothing would be freed.
  if (copyInfo.nNumberOfLinks > 1) return OutcomeOf(ReplaceResult::kOtherNames);
  // What a hard link would make one: attributes, the security descriptor,
  // named streams, extended attributes.
  if (SharedAttributes(keptInfo) != SharedAttributes(copyInfo)) return OtherAccess("attributes");
  const AuditReading audit;
  std::wstring keptSecurity, copySecurity;
  if (!SecurityText(keptHandle.get(), audit.on(), &keptSecurity) ||
      !SecurityText(copyHandle.get(), audit.on(), &copySecurity))
    return FailedWith(GetLastError());
  if (keptSecurity != copySecurity) return OtherAccess("security descriptor");
  if (HasNamedStreams(keptWide) || HasNamedStreams(copyWide)) return OtherAccess("named streams");
  if (HasExtendedAttributes(keptHandle.get()) || HasExtendedAttributes(copyHandle.get()))
    return OtherAccess("extended attributes");
  const uint64_t freed = AllocatedBytes(copyHandle.get());
  if (gate) {
    const Status passed = gate(copy.path.c_str());
    if (!passed.ok()) return FailedWith(ERROR_GEN_FAILURE);
  }

  const ReplaceInHand inHand;
  // The kept file linked under a free temporary name beside the copy.
  std::wstring temp;
  unsigned tempNumber = 0;
  DWORD error = ERROR_ALREADY_EXISTS;
  for (unsigned number = 1; number < 1000 && error == ERROR_ALREADY_EXISTS; ++number) {
    tempNumber = number;
    temp = copyWide + L".~" + std::to_wstring(number);
    error =
        CreateHardLinkW(temp.c_str(), keptWide.c_str(), nullptr) ? ERROR_SUCCESS : GetLastError();
  }
  if (error == ERROR_NOT_SAME_DEVICE) return OutcomeOf(ReplaceResult::kOtherFileSystem);
  if (error != ERROR_SUCCESS) return FailedWith(error);
  ReplaceOutcome outcome = OutcomeOf(ReplaceResult::kReplaced, freed);
  // Removes the temporary link; one that stays is told.
  auto removeTemp = [&]() {
    if (DeleteFileW(temp.c_str())) return;
    outcome.leftBehind = copy.path + std::string(".~") + std::to_string(tempNumber);
  };
  // Nobody could write either file while they were held; checked once more.
  BY_HANDLE_FILE_INFORMATION now;
  if (!GetFileInformationByHandle(keptHandle.get(), &now) || SizeOf(now) != kept.size ||
      (kept.times.Known() && !(TimesOf(now) == kept.times))) {
    outcome = OutcomeOf(ReplaceResult::kKeptChanged);
    removeTemp();
    return outcome;
  }
  if (!GetFileInformationByHandle(copyHandle.get(), &now) || !MatchesRecord(now, copy)) {
    outcome = OutcomeOf(ReplaceResult::kChanged);
    removeTemp();
    return outcome;
  }
  // The copy, still held (nobody can write it), is moved aside by its handle,
  // the link takes its name, and the copy is deleted by its handle: at no
  // moment is it let go.
  unsigned asideNumber = 0;
  error = ERROR_ALREADY_EXISTS;
  for (unsigned number = tempNumber + 1; number < 1000 && error == ERROR_ALREADY_EXISTS; ++number) {
    asideNumber = number;
    error = RenameHeld(copyHandle.get(), copyWide + L".~" + std::to_wstring(number))
                ? ERROR_SUCCESS
                : GetLastError();
  }
  const std::string asideName = copy.path + std::string(".~") + std::to_string(asideNumber);
  if (error != ERROR_SUCCESS) {
    outcome = FailedWith(error);
    removeTemp();
    return outcome;
  }
  if (!MoveFileExW(temp.c_str(), copyWide.c_str(), 0)) {
    outcome = FailedWith(GetLastError());
    if (!RenameHeld(copyHandle.get(), copyWide)) {
      outcome.leftBehind = asideName;
      outcome.leftHoldsCopy = true;
      return outcome;
    }
    removeTemp();
    return outcome;
  }
  if (!DeleteHeld(copyHandle.get())) {
    outcome = FailedWith(GetLastError());
    outcome.leftBehind = asideName;
    outcome.leftHoldsCopy = true;
  }
  return outcome;
}

// Sharing extents (block cloning) copies without comparing: it is not used
// here, so every file system counts as one that cannot share them.
ReplaceOutcome Win32Platform::ShareExtents(const RecordedFile&, const RecordedFile&,
                                           const ReplaceGate&) {
  return OutcomeOf(ReplaceResult::kCannotShare);
}
