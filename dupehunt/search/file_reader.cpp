// Reading the files of the table.
#include "dupehunt/search/file_reader.h"

#include "library/reporter.h"
#include "platform/text.h"

Status CheckedFile::Open(const RecordedFile& file) { return OpenAt(FileHandle(), file, 0); }

Status CheckedFile::OpenAt(const FileHandle& dir, const RecordedFile& file, size_t nameAt) {
  // The last file's handle goes before the next is opened; most often there
  // is none (a new reader for each file), and nothing is made for that.
  if (Handle) (void)Handle.Close();
  Size = file.size;
  Times = file.times;
  Result<FileHandle> opened =
      dir ? ThePlatform.OpenRecordedAt(dir, file.path.c_str(), nameAt, file.identity, file.size,
                                       file.times)
          : ThePlatform.OpenRecorded(file.path.c_str(), file.identity, file.size, file.times);
  if (opened.ok()) {
    Handle = opened.Take();
    return Status::Ok();
  }
  return Status::Error(opened.status().Is(StatusKind::kChanged) ? StatusKind::kChanged
                                                                : StatusKind::kNotFound);
}

Status CheckedFile::Verdict(const Result<size_t>& got, size_t length) const {
  if (got.ok() && *got == length) return Status::Ok();
  // A short read of a file that shrank or was rewritten is a change, not a
  // bad disk.
  return Status::Error(ThePlatform.Unchanged(Handle, Size, Times) ? StatusKind::kFailed
                                                                  : StatusKind::kChanged);
}

Status CheckedFile::Read(void* buffer, size_t length) {
  return Verdict(ThePlatform.Read(Handle, buffer, length), length);
}

Status CheckedFile::ReadAt(void* buffer, size_t length, uint64_t offset) const {
  if (offset + length != Size)
    return Verdict(ThePlatform.ReadAt(Handle, buffer, length, offset), length);
  const Result<EndRead> got = ThePlatform.ReadEndAt(Handle, buffer, length, offset);
  if (!got.ok()) return Verdict(got.status(), length);
  if (got->goesOn) return Status::Error(StatusKind::kChanged);
  return Verdict(got->count, length);
}

Status CheckedFile::Recheck() const {
  return ThePlatform.Unchanged(Handle, Size, Times) ? Status::Ok()
                                                    : Status::Error(StatusKind::kChanged);
}

void WarnUnreadable(Reporter* reporter, StatusKind failure, const std::string& path) {
  const std::string shown = ShowableText(path.c_str());
  switch (failure) {
    case StatusKind::kOk:
      return;
    case StatusKind::kNotFound:
      reporter->Warn("unable to open " + shown);
      return;
    case StatusKind::kChanged:
      reporter->Warn(shown + " changed since the scan");
      return;
    default:
      reporter->Warn("error reading " + shown);
      return;
  }
}
