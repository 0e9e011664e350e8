// NativePlatform: the Platform interface over the calls of the platform's
// own files (native.h), each failure turned into a Status; and the delete
// list's byte stream, whose buffer is the handle's own.
#include "platform/native_platform.h"

#include <errno.h>

#include <cstring>
#include <new>

#include "platform/native.h"

// Turns an errno value into a StatusKind plus strerror's text. EMFILE and ENFILE both become
// kWantOfHandles, and any value not listed, such as EACCES, stays kFailed.
Status ErrorStatus(int error) {
  // A failure reported with errno 0 is given EIO, so the Status never carries 0 as its number and
  // always has a system message.
  if (error == 0) error = EIO;
  StatusKind kind = StatusKind::kFailed;
  switch (error) {
    case ENOENT:
      kind = StatusKind::kNotFound;
      break;
    case EEXIST:
      kind = StatusKind::kExists;
      break;
    case EMFILE:
    case ENFILE:
      kind = StatusKind::kWantOfHandles;
      break;
    case ENOMEM:
      kind = StatusKind::kNoMemory;
      break;
    default:
      break;
  }
  return Status::Error(kind, strerror(error), error);
}

// Reads errno at the moment of the call, so it has to be called before anything else that could
// change errno.
Status ErrnoStatus() { return ErrorStatus(errno); }

ReplaceOutcome OutcomeOf(ReplaceResult result, uint64_t freed) {
  ReplaceOutcome outcome;
  outcome.result = result;
  outcome.freed = freed;
  return outcome;
}

Status FileHandle::Close() {
  // As for a descriptor closed already; no system message is looked up for it.
  if (owner_ == nullptr) return Status::Error(StatusKind::kFailed, "the handle is not open", EBADF);
  return owner_->Close(*this);
}

namespace {

// A delete list being read: a buffer of its bytes.
class ListStream final : public NativeState {
 public:
  // StateOf checks for the kind kList, so ListGetByte and ListFailure find this state only on
  // handles that ListOf made.
  ListStream() : NativeState(Kind::kList) {}
  int CloseWith(long long number) override {
    return native::CloseDescriptor(static_cast<int>(number));
  }

  // The unread bytes are data[pos, end). When pos == end the buffer is spent and the next byte
  // needs a new read.
  size_t pos = 0;
  size_t end = 0;
  // Set once ReadSome returns 0. After that no further read is tried, and every later byte is
  // kListEnd.
  bool done = false;
  int error = 0;  // the errno value of a failed read, else 0
  // One ReadSome fills at most these 64 KiB. ListOf allocates the object with nothrow new, so a
  // shortage of memory becomes ENOMEM rather than an exception.
  unsigned char data[65536];
};

// The handle of a number the system gave, or the failure that errno names.
Result<FileHandle> Opened(Platform* owner, int number, bool text = false) {
  // text marks the handle so that WriteHandle writes CR LF for each LF.
  if (number < 0) return ErrnoStatus();
  return FileHandle(owner, number, text);
}

// A closed handle becomes -1; WriteHandle, for one, fails with EBADF on a negative handle.
int NumberOf(const FileHandle& handle) {
  return handle.IsOpen() ? static_cast<int>(handle.Number()) : -1;
}

// Only 0 counts as success; any other result takes its failure from errno.
Status StatusOf(int result) { return result == 0 ? Status::Ok() : ErrnoStatus(); }

// A recorded open: the handle, or kChanged, or the failure to open.
Result<FileHandle> Recorded(Platform* owner, int number, bool changed) {
  // changed is looked at only when the open failed. It separates a file that is no longer the
  // recorded one (kChanged, no errno) from an open that failed for a system reason.
  if (number >= 0) return FileHandle(owner, number);
  if (changed) return Status::Error(StatusKind::kChanged, "not the file recorded");
  return ErrnoStatus();
}

}  // namespace

// native.h asks that BoundMemoryArenas run before any thread is started, so the platform has to be
// made before that.
NativePlatform::NativePlatform() {
  native::RaiseFileLimit();
  native::BoundMemoryArenas();
}

// A handle that is not open closes with Ok and nothing to release.
Status NativePlatform::Close(FileHandle& handle) {
  if (!handle.IsOpen()) return Status::Ok();
  const long long number = handle.Number();
  // The state is taken out of the handle before the close, so it is freed at the end of this call
  // even when CloseWith fails.
  std::unique_ptr<HandleState> state = handle.Release();
  int result;
  if (state) {
    // A handle with state closes through its kind's CloseWith (a list closes its descriptor
    // there); a plain handle closes its number directly.
    result = static_cast<NativeState*>(state.get())->CloseWith(number);
  } else if (number < 0) {
    return Status::Ok();
  } else {
    result = native::CloseDescriptor(static_cast<int>(number));
  }
  return StatusOf(result);
}

namespace {

// The failure of a refused open: the refusal's reason where it gave one.
Status RefusedStatus(const native::Refusal& refusal) {
  // kOk means errno alone explains the refusal. Otherwise the layer's kind and sentence are kept,
  // with errno attached.
  if (refusal.kind == StatusKind::kOk) return ErrnoStatus();
  return Status::Error(refusal.kind, refusal.why, errno);
}

}  // namespace

// Opened as text, so that Write turns each LF into CR LF on this handle.
Result<FileHandle> NativePlatform::OpenAppendText(const char* path) {
  native::Refusal refusal;
  const int number = native::FileOpenAppendText(path, &refusal);
  if (number < 0) return RefusedStatus(refusal);
  return FileHandle(this, number, true);
}

Result<FileHandle> NativePlatform::OpenRead(const char* path) {
  return Opened(this, native::FileOpenRead(path));
}

Result<FileHandle> NativePlatform::CreateTemp(const char* dir, const char* prefix,
                                              std::string* name) {
  return Opened(this, native::FileCreateTemp(dir, prefix, name));
}

Result<FileHandle> NativePlatform::OpenRecorded(const char* path, const FileIdentity& identity,
                                                uint64_t size, const FileTimes& times) {
  bool changed = false;
  const int number = native::FileOpenRecorded(path, identity, size, times, &changed);
  return Recorded(this, number, changed);
}

Result<FileHandle> NativePlatform::OpenHeldDir(const char* path) {
  return Opened(this, native::DirOpenHeld(path));
}

Result<FileHandle> NativePlatform::OpenRecordedAt(const FileHandle& dir, const char* path,
                                                  size_t nameAt, const FileIdentity& identity,
                                                  uint64_t size, const FileTimes& times) {
  bool changed = false;
  const int number =
      native::FileOpenRecordedAt(NumberOf(dir), path, nameAt, identity, size, times, &changed);
  return Recorded(this, number, changed);
}

bool NativePlatform::Unchanged(const FileHandle& file, uint64_t size, const FileTimes& times) {
  return native::FileUnchanged(NumberOf(file), size, times);
}

// OpenRecorded runs first, so a file that was replaced or is gone returns its kChanged or open
// failure before FileSettled is asked anything.
Status NativePlatform::CheckSettled(const RecordedFile& file) {
  Result<FileHandle> opened = OpenRecorded(file.path.c_str(), file.identity, file.size, file.times);
  if (!opened.ok()) return opened.status();
  switch (native::FileSettled(NumberOf(*opened), file.size, file.times)) {
    case native::Settled::kYes:
      return Status::Ok();
    case native::Settled::kInUse:
      return Status::Error(StatusKind::kInUse, "open for writing");
    case native::Settled::kChanged:
      break;
  }
  return Status::Error(StatusKind::kChanged, "not the file recorded");
}

// Trouble with the copy gives kChanged or kInUse. Trouble with the kept file is always kFailed,
// with a sentence that names the copy it keeps.
Status NativePlatform::CheckSettledBeside(const RecordedFile& copy, const RecordedFile& kept) {
  Result<FileHandle> copyOpen =
      OpenRecorded(copy.path.c_str(), copy.identity, copy.size, copy.times);
  // Not the file recorded, or gone: as CheckSettled finds it.
  if (!copyOpen.ok()) return Status::Error(StatusKind::kChanged, copyOpen.status().message());
  Result<FileHandle> keptOpen =
      OpenRecorded(kept.path.c_str(), kept.identity, kept.size, kept.times);
  // A kept file that changed and one that cannot be opened get different sentences, but both are
  // kFailed.
  if (!keptOpen.ok()) {
    return Status::Error(StatusKind::kFailed, keptOpen.status().Is(StatusKind::kChanged)
                                                  ? "the copy it keeps changed since the comparison"
                                                  : "the copy it keeps cannot be opened again: " +
                                                        keptOpen.status().message());
  }
  int error = 0;
  switch (native::FilesSettledAlike(NumberOf(*copyOpen), copy.times, NumberOf(*keptOpen),
                                    kept.times, copy.size, &error)) {
    case native::SettledPair::kYes:
      return Status::Ok();
    case native::SettledPair::kChanged:
      return Status::Error(StatusKind::kChanged, "not the file recorded");
    case native::SettledPair::kInUse:
      return Status::Error(StatusKind::kInUse, "open for writing");
    case native::SettledPair::kKeptChanged:
      return Status::Error(StatusKind::kFailed, "the copy it keeps changed since the comparison");
    case native::SettledPair::kKeptInUse:
      return Status::Error(StatusKind::kFailed, "the copy it keeps is open for writing");
    // kDiffer leaves the switch and reaches the message below: the bytes differ although sizes and
    // times agree.
    case native::SettledPair::kDiffer:
      break;
    case native::SettledPair::kFailed:
      // error is the system's number that FilesSettledAlike filled in for this outcome.
      return Status::Error(StatusKind::kFailed,
                           std::string("its bytes cannot be read again: ") + strerror(error),
                           error);
  }
  return Status::Error(StatusKind::kFailed,
                       "its bytes and those of the copy it keeps differ now: one of them was "
                       "written in a tick its times cannot show");
}

// A negative end is reported as kUnsupported, not as an errno failure.
Result<uint64_t> NativePlatform::EndOffset(const FileHandle& file) {
  const long long end = native::FileEndOffset(NumberOf(file));
  if (end < 0) return Status::Error(StatusKind::kUnsupported, "no size");
  return static_cast<uint64_t>(end);
}

Status NativePlatform::Truncate(const FileHandle& file, uint64_t size) {
  return StatusOf(native::FileTruncate(NumberOf(file), size));
}

bool NativePlatform::StorageTurns(const char* path) { return native::StorageTurns(path); }

void NativePlatform::AdviseSequential(const FileHandle& file) {
  native::FileAdviseSequential(NumberOf(file));
}

void NativePlatform::AdviseReadSoon(const FileHandle& file, uint64_t offset, uint64_t length) {
  native::FileAdviseReadSoon(NumberOf(file), offset, length);
}

bool NativePlatform::OnlyAdministratorCanRemove(const RecordedFile& file) {
  return native::OnlyAdministratorCanRemove(file.path.c_str(), file.identity);
}

// ReadHandle keeps reading until size bytes are in, so a count below size means the file ended.
Result<size_t> NativePlatform::Read(const FileHandle& file, void* buffer, size_t size) {
  const long long got = ReadHandle(NumberOf(file), buffer, size);
  if (got < 0) return ErrnoStatus();
  return static_cast<size_t>(got);
}

Result<size_t> NativePlatform::ReadAt(const FileHandle& file, void* buffer, size_t size,
                                      uint64_t offset) {
  const long long got = native::FileReadAt(NumberOf(file), buffer, size, offset);
  if (got < 0) return ErrnoStatus();
  return static_cast<size_t>(got);
}

// The buffer must hold size + 1 bytes. Example with size 4096: a result of 4097 gives goesOn true
// and count 4096; a result of 4096 means the file ends exactly there; a result of 100 gives count
// 100.
Result<EndRead> NativePlatform::ReadEndAt(const FileHandle& file, void* buffer, size_t size,
                                          uint64_t offset) {
  const long long got = native::FileReadEndAt(NumberOf(file), buffer, size, offset);
  if (got < 0) return ErrnoStatus();
  EndRead read;
  read.goesOn = static_cast<size_t>(got) > size;
  read.count = read.goesOn ? size : static_cast<size_t>(got);
  return read;
}

Status NativePlatform::Write(const FileHandle& file, const void* data, size_t size) {
  return StatusOf(WriteHandle(NumberOf(file), file.Text(), data, size));
}

Status NativePlatform::Delete(const char* path) { return StatusOf(native::FileDelete(path)); }

bool NativePlatform::PathTaken(const char* path) { return native::PathTaken(path); }

// The new file is opened as text. made.dir gets a handle only when the platform held the directory
// (dir >= 0).
Result<BesideFile> NativePlatform::CreateBeside(const char* path, std::string* tempName) {
  int dir = -1;
  native::Refusal refusal;
  const int number = native::FileCreateBeside(path, tempName, &dir, &refusal);
  if (number < 0) return RefusedStatus(refusal);
  BesideFile made;
  made.file = FileHandle(this, number, true);
  made.tempName = *tempName;
  if (dir >= 0) made.dir = FileHandle(this, dir);
  return made;
}

Status NativePlatform::RenameBeside(const FileHandle& dir, const char* tempName, const char* path) {
  return StatusOf(native::FileRenameBeside(NumberOf(dir), tempName, path));
}

Status NativePlatform::DeleteBeside(const FileHandle& dir, const char* tempName) {
  return StatusOf(native::FileDeleteBeside(NumberOf(dir), tempName));
}

Status NativePlatform::RenameNoReplace(const char* from, const char* to) {
  return StatusOf(native::FileRenameNoReplace(from, to));
}

namespace {

// What deleting path as listed gives, or would give (remove false).
Status ListedStatus(const char* path, bool remove) {
  std::string why;
  bool unsafe = false;
  if (native::FileDeleteListed(path, &why, &unsafe, remove) == 0) return Status::Ok();
  // errno is saved right after the call, before building any Status can change it.
  const int error = errno;
  // A reason from the layer wins over errno: kUnsafe when the way to the file was refused, kFailed
  // when the file itself was.
  if (!why.empty())
    return Status::Error(unsafe ? StatusKind::kUnsafe : StatusKind::kFailed, why, error);
  // A name whose directory is a file names nothing that exists.
  if (error == ENOTDIR) return Status::Error(StatusKind::kNotFound, strerror(error), error);
  return ErrorStatus(error);
}

// A list's handle of the number fd, or the failure that kept it from being
// opened (unsafe: why the platform would not take it).
Result<FileHandle> ListOf(Platform* owner, int fd, StatusKind unsafe) {
  // With fd < 0, a kind set in unsafe means the platform refused the file itself. That kind is
  // used with errno's message; otherwise the Status is plain errno.
  if (fd < 0) {
    if (unsafe != StatusKind::kOk) return Status::Error(unsafe, strerror(errno), errno);
    return ErrnoStatus();
  }
  std::unique_ptr<ListStream> list(new (std::nothrow) ListStream);
  // No handle will own fd if the state cannot be allocated, so it is closed here.
  if (!list) {
    native::CloseDescriptor(fd);
    return ErrorStatus(ENOMEM);
  }
  // The handle owns both the descriptor and the buffer; closing it goes through
  // ListStream::CloseWith.
  return FileHandle(owner, fd, false, std::move(list));
}

}  // namespace

Status NativePlatform::DeleteListed(const char* path) { return ListedStatus(path, true); }

Status NativePlatform::CheckListed(const char* path) { return ListedStatus(path, false); }

ReplaceOutcome NativePlatform::LinkOver(const RecordedFile& kept, const RecordedFile& copy,
                                        const ReplaceGate& gate) {
  return native::FileLinkOver(kept, copy, gate);
}

ReplaceOutcome NativePlatform::ShareExtents(const RecordedFile& kept, const RecordedFile& copy,
                                            const ReplaceGate& gate) {
  return native::FileShareExtents(kept, copy, gate);
}

Result<FileHandle> NativePlatform::OpenList(const char* path) {
  StatusKind unsafe = StatusKind::kOk;
  const int fd = native::OpenListFile(path, &unsafe);
  return ListOf(this, fd, unsafe);
}

Result<FileHandle> NativePlatform::OpenStdInList() {
  StatusKind unsafe = StatusKind::kOk;
  const int fd = native::OpenStdInListFile(&unsafe);
  return ListOf(this, fd, unsafe);
}

// Returns the next byte, kListEnd or kListFailed, refilling the buffer with one ReadSome when it
// is spent. Example with a 100-byte list: the first call reads 100 bytes and returns byte 0, the
// 100th call returns byte 99, and the 101st reads 0 bytes, sets done and returns kListEnd.
int NativePlatform::ListGetByte(FileHandle& handle) {
  ListStream* list = static_cast<ListStream*>(StateOf(handle, NativeState::Kind::kList));
  // A handle that is not a list reads as an empty list.
  if (!list) return kListEnd;
  if (list->pos == list->end) {
    // A failure sticks: after one failed read every call returns kListFailed without reading
    // again, and ListFailure reports the errno value.
    if (list->error != 0) return kListFailed;
    if (list->done) return kListEnd;
    long long n = native::ReadSome(NumberOf(handle), list->data, sizeof list->data);
    if (n < 0) {
      // A failed read with errno 0 is recorded as EIO, so error != 0 keeps meaning that a read
      // failed.
      list->error = errno != 0 ? errno : EIO;
      return kListFailed;
    }
    if (n == 0) {
      list->done = true;
      return kListEnd;
    }
    list->pos = 0;
    list->end = static_cast<size_t>(n);
  }
  // data holds unsigned char, so a byte above 127 comes back as 128..255, never as a negative
  // value.
  return list->data[list->pos++];
}

// Reaching the end of the list is no failure: this is Ok unless a read failed.
Status NativePlatform::ListFailure(const FileHandle& handle) {
  const ListStream* list =
      static_cast<const ListStream*>(StateOf(handle, NativeState::Kind::kList));
  return list == nullptr || list->error == 0 ? Status::Ok() : ErrorStatus(list->error);
}

Result<FileHandle> NativePlatform::OpenDir(const FileHandle& parent, const char* name,
                                           FileIdentity* identity) {
  // A parent must be a directory from OpenDir: any other handle is none.
  const NativeState* from = StateOf(parent, NativeState::Kind::kDirectory);
  // A closed parent leaves from null, meaning relative to the current directory. An open parent
  // that is not a directory from OpenDir is refused with EBADF.
  if (parent.IsOpen() && from == nullptr) return ErrorStatus(EBADF);
  long long number = -1;
  std::unique_ptr<NativeState> dir = native::DirOpen(from, name, identity, &number);
  if (!dir) return ErrnoStatus();
  return FileHandle(this, number, false, std::move(dir));
}

// native::DirNext gives 1 with entry filled, which becomes true; it gives 0 at the end, which
// becomes false.
Result<bool> NativePlatform::DirNext(FileHandle& dir, DirEntry* entry) {
  const int more = native::DirNext(StateOf(dir, NativeState::Kind::kDirectory), entry);
  if (more < 0) return ErrnoStatus();
  return more == 1;
}

std::vector<FileIdentity> NativePlatform::CurrentDirChain(bool* whole) {
  return native::CurrentDirChain(whole);
}

Result<std::vector<OverlayMount>> NativePlatform::ReadOverlayMounts() {
  std::vector<OverlayMount> mounts;
  if (!native::ReadOverlayMounts(&mounts))
    return Status::Error(StatusKind::kFailed, "the mount table cannot be read");
  return mounts;
}

Result<ViewKind> NativePlatform::ViewKindOf(const FileHandle& dir) {
  if (!dir.IsOpen()) return ErrorStatus(EBADF);
  ViewKind kind = ViewKind::kNone;
  if (!native::ViewKindOfFileSystem(dir.Number(), &kind)) return ErrnoStatus();
  return kind;
}

std::vector<FileIdentity> NativePlatform::MountedWithin(const std::string& dir,
                                                        const FileIdentity& dirIdentity) {
  return native::MountedWithin(dir, dirIdentity);
}

Result<std::string> NativePlatform::CurrentDir() {
  std::string path;
  if (!native::GetCurrentDir(&path)) return ErrnoStatus();
  return path;
}

Status NativePlatform::ChangeDir(const char* path) { return StatusOf(native::ChangeDir(path)); }

// The saved directory is a handle: its number, plus state where the number alone cannot restore
// it.
Result<FileHandle> NativePlatform::SaveCurrentDir() {
  long long number = -1;
  std::unique_ptr<NativeState> state;
  if (!native::SaveCurrentDir(&number, &state)) return ErrnoStatus();
  return FileHandle(this, number, false, std::move(state));
}

Status NativePlatform::RestoreCurrentDir(const FileHandle& saved) {
  if (!saved.IsOpen()) return ErrorStatus(EBADF);
  // StateOf gives null unless SaveCurrentDir made the handle with a kSavedDirectory state.
  return StatusOf(native::RestoreCurrentDir(saved.Number(),
                                            StateOf(saved, NativeState::Kind::kSavedDirectory)));
}

int NativePlatform::CurrentDrive() { return native::GetCurrentDrive(); }

Status NativePlatform::ChangeDrive(int drive) { return StatusOf(native::ChangeDrive(drive)); }
