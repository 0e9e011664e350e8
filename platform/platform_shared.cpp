// The platform-neutral pieces of both systems' platforms (platform_shared.h):
// the system's numbers and errno turned into handles and Status, the
// settled checks around a system's look, and the delete list's byte stream,
// whose buffer is the handle's own.
#include "platform/platform_shared.h"

#include <errno.h>

#include <cstring>
#include <new>

// Maps an errno value to a Status kind: ENOENT, EEXIST, EMFILE or ENFILE, and ENOMEM get kinds of
// their own, and every other value is kFailed. The Status also carries strerror's text and the
// number itself.
Status ErrorStatus(int error) {
  // A call that failed but left errno at 0 still gives a failure. The 0 becomes EIO, so the Status
  // never carries the number or message of success.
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

Status ErrnoStatus() { return ErrorStatus(errno); }

// Only 0 counts as success. Any other result, not just -1, reads errno at the time of this call.
Status StatusOf(int result) { return result == 0 ? Status::Ok() : ErrnoStatus(); }

Result<FileHandle> Opened(Platform* owner, long long number, bool text) {
  // A negative number is how the system reports a failed open. The text flag is passed to the
  // handle only when the open succeeded.
  if (number < 0) return ErrnoStatus();
  return FileHandle(owner, number, text);
}

Result<FileHandle> OpenedWith(Platform* owner, long long number,
                              std::unique_ptr<SystemState> state) {
  // Only a null state marks failure here. The number is not checked, so a handle can hold -1 when
  // the system gives a directory no number.
  if (!state) return ErrnoStatus();
  return FileHandle(owner, number, false, std::move(state));
}

int NumberOf(const FileHandle& handle) {
  return handle.IsOpen() ? static_cast<int>(handle.Number()) : -1;
}

// changed is looked at only when number is negative. In that case the kChanged Status has no errno
// value, unlike the failure from ErrnoStatus.
Result<FileHandle> Recorded(Platform* owner, int number, bool changed) {
  if (number >= 0) return FileHandle(owner, number);
  if (changed) return Status::Error(StatusKind::kChanged, "not the file recorded");
  return ErrnoStatus();
}

Result<size_t> CountRead(long long got) {
  if (got < 0) return ErrnoStatus();
  return static_cast<size_t>(got);
}

// The read asked for size + 1 bytes, so getting more than size means the file goes on. With size
// 10, got 11 gives goesOn true and count 10; got 7 gives goesOn false and count 7.
Result<EndRead> EndReadOf(long long got, size_t size) {
  if (got < 0) return ErrnoStatus();
  EndRead read;
  read.goesOn = static_cast<size_t>(got) > size;
  read.count = read.goesOn ? size : static_cast<size_t>(got);
  return read;
}

ReplaceOutcome OutcomeOf(ReplaceResult result, uint64_t freed) {
  ReplaceOutcome outcome;
  outcome.result = result;
  outcome.freed = freed;
  return outcome;
}

Status FileHandle::Close() {
  // As for a descriptor closed already; no system message is looked up for it.
  if (OwnerPlatform == nullptr)
    return Status::Error(StatusKind::kFailed, "the handle is not open", EBADF);
  return OwnerPlatform->Close(*this);
}

Status ReleaseHandle(FileHandle& handle) {
  if (!handle.IsOpen()) return Status::Ok();
  const long long number = handle.Number();
  // Release takes the state out of the handle before anything is closed. The handle is therefore
  // left closed even when the close below fails.
  std::unique_ptr<HandleState> state = handle.Release();
  if (state) return StatusOf(static_cast<SystemState*>(state.get())->CloseWith(number));
  // A handle with no state and a negative number has no descriptor, so there is nothing to close.
  if (number < 0) return Status::Ok();
  return StatusOf(CloseDescriptor(static_cast<int>(number)));
}

Status RefusedStatus(const Refusal& refusal) {
  // Kind kOk means errno alone explains the refusal. Otherwise the refusal's own kind and sentence
  // are used, together with errno as it is now.
  if (refusal.kind == StatusKind::kOk) return ErrnoStatus();
  return Status::Error(refusal.kind, refusal.why, errno);
}

Status CheckSettledWith(Platform& owner, const RecordedFile& file,
                        Settled (*settled)(int handle, uint64_t size, const FileTimes& times)) {
  Result<FileHandle> opened =
      owner.OpenRecorded(file.path.c_str(), file.identity, file.size, file.times);
  if (!opened.ok()) return opened.status();
  // settled looks at the handle just opened by OpenRecorded, not at the path. kChanged, like any
  // value outside the enum, falls through to the return after the switch.
  switch (settled(NumberOf(*opened), file.size, file.times)) {
    case Settled::kYes:
      return Status::Ok();
    case Settled::kInUse:
      return Status::Error(StatusKind::kInUse, "open for writing");
    case Settled::kChanged:
      break;
  }
  return Status::Error(StatusKind::kChanged, "not the file recorded");
}

Status CheckSettledBesideWith(Platform& owner, const RecordedFile& copy, const RecordedFile& kept,
                              SettledAlike alike) {
  Result<FileHandle> copyOpen =
      owner.OpenRecorded(copy.path.c_str(), copy.identity, copy.size, copy.times);
  // Not the file recorded, or gone: as CheckSettled finds it.
  if (!copyOpen.ok()) return Status::Error(StatusKind::kChanged, copyOpen.status().message());
  Result<FileHandle> keptOpen =
      owner.OpenRecorded(kept.path.c_str(), kept.identity, kept.size, kept.times);
  // Failures of the kept copy are reported as kFailed, never as kChanged. This lets a caller tell
  // a change in the copy itself from a problem with the copy kept for it.
  if (!keptOpen.ok()) {
    return Status::Error(StatusKind::kFailed, keptOpen.status().Is(StatusKind::kChanged)
                                                  ? "the copy it keeps changed since the comparison"
                                                  : "the copy it keeps cannot be opened again: " +
                                                        keptOpen.status().message());
  }
  // alike sets error only when it answers kFailed. The value is used only in that case.
  int error = 0;
  switch (
      alike(NumberOf(*copyOpen), copy.times, NumberOf(*keptOpen), kept.times, copy.size, &error)) {
    case SettledPair::kYes:
      return Status::Ok();
    case SettledPair::kChanged:
      return Status::Error(StatusKind::kChanged, "not the file recorded");
    case SettledPair::kInUse:
      return Status::Error(StatusKind::kInUse, "open for writing");
    case SettledPair::kKeptChanged:
      return Status::Error(StatusKind::kFailed, "the copy it keeps changed since the comparison");
    case SettledPair::kKeptInUse:
      return Status::Error(StatusKind::kFailed, "the copy it keeps is open for writing");
    // The final return explains this case: the bytes now differ even though both files' times
    // still match what was recorded.
    case SettledPair::kDiffer:
      break;
    case SettledPair::kFailed:
      return Status::Error(StatusKind::kFailed,
                           std::string("its bytes cannot be read again: ") + strerror(error),
                           error);
  }
  return Status::Error(StatusKind::kFailed,
                       "its bytes and those of the copy it keeps differ now: one of them was "
                       "written in a tick its times cannot show");
}

Result<FileHandle> OpenDirWith(Platform* owner, const FileHandle& parent, const char* name,
                               FileIdentity* identity, DirOpener open) {
  // Any other handle than a directory from OpenDir is none.
  const SystemState* from = StateOf(parent, SystemState::Kind::kDirectory);
  // A parent that is not open means the name is relative to the current directory. An open parent
  // without directory state is refused with EBADF.
  if (parent.IsOpen() && from == nullptr) return ErrorStatus(EBADF);
  // number stays -1 unless open sets it, and OpenedWith accepts that as long as a state was made.
  long long number = -1;
  std::unique_ptr<SystemState> dir = open(from, name, identity, &number);
  return OpenedWith(owner, number, std::move(dir));
}

Result<bool> DirNextWith(FileHandle& dir, DirEntry* entry, int (*next)(SystemState*, DirEntry*)) {
  const int more = next(StateOf(dir, SystemState::Kind::kDirectory), entry);
  // Any non-negative value other than 1 reads as the end of the directory.
  if (more < 0) return ErrnoStatus();
  return more == 1;
}

Status ListedStatus(ListedDelete del, const char* path, bool remove) {
  std::string why;
  bool unsafe = false;
  if (del(path, &why, &unsafe, remove) == 0) return Status::Ok();
  // errno is saved right away, before any string is built from why.
  const int error = errno;
  // A non-empty why marks a refusal by the system's own checks. unsafe then decides whether it is
  // kUnsafe or kFailed.
  if (!why.empty())
    return Status::Error(unsafe ? StatusKind::kUnsafe : StatusKind::kFailed, why, error);
  // A name whose directory is a file names nothing that exists.
  if (error == ENOTDIR) return Status::Error(StatusKind::kNotFound, strerror(error), error);
  return ErrorStatus(error);
}

namespace {

// A delete list being read: a buffer of its bytes.
class ListStream final : public SystemState {
 public:
  ListStream() : SystemState(Kind::kList) {}
  int CloseWith(long long number) override { return CloseDescriptor(static_cast<int>(number)); }

  // data[pos..end) holds the bytes read but not yet handed out.
  size_t pos = 0;
  size_t end = 0;
  // done is set once a read returns 0. A nonzero error makes every later call fail, since the
  // checks for error come before those for done.
  bool done = false;
  int error = 0;  // the errno value of a failed read, else 0
  // The 64 KiB buffer lives inside the state object. That is why ListOf makes the object with
  // nothrow new.
  unsigned char data[65536];
};

}  // namespace

Result<FileHandle> ListOf(Platform* owner, int fd, StatusKind unsafe) {
  if (fd < 0) {
    // A platform reason for refusing the list replaces only the kind. The message and number still
    // come from errno.
    if (unsafe != StatusKind::kOk) return Status::Error(unsafe, strerror(errno), errno);
    return ErrnoStatus();
  }
  std::unique_ptr<ListStream> list(new (std::nothrow) ListStream);
  if (!list) {
    // If the buffer cannot be made, no handle will ever own fd, so it is closed here before ENOMEM
    // is returned.
    CloseDescriptor(fd);
    return ErrorStatus(ENOMEM);
  }
  return FileHandle(owner, fd, false, std::move(list));
}

int ListNextByte(FileHandle& handle) {
  ListStream* list = static_cast<ListStream*>(StateOf(handle, SystemState::Kind::kList));
  // A handle that is not open as a list reads as the end of the list, not as a failure.
  if (!list) return kListEnd;
  if (list->pos == list->end) {
    if (list->error != 0) return kListFailed;
    if (list->done) return kListEnd;
    long long n = ReadSome(NumberOf(handle), list->data, sizeof list->data);
    if (n < 0) {
      // A failed read that left errno at 0 is recorded as EIO. This keeps error nonzero, which is
      // what marks the stream as failed.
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
  // Bytes are returned through unsigned char, so each one comes back in the range 0 to 255.
  return list->data[list->pos++];
}

Status ListFailureOf(const FileHandle& handle) {
  const ListStream* list =
      static_cast<const ListStream*>(StateOf(handle, SystemState::Kind::kList));
  // Gives Ok both for a handle that is not a list and for a list whose reads never failed.
  return list == nullptr || list->error == 0 ? Status::Ok() : ErrorStatus(list->error);
}
