// Reading the files of the table.
#include "dupehunt/search/file_reader.h"

#include "library/reporter.h"
#include "platform/text.h"

ReadResult CheckedFile::Open(const RecordedFile& file) { return OpenAt(FileHandle(), file, 0); }

ReadResult CheckedFile::OpenAt(const FileHandle& dir, const RecordedFile& file, size_t nameAt) {
  // The last file's handle goes before the next is opened; most often there
  // is none (a new reader for each file), and nothing is made for that.
  if (Handle) (void)Handle.Close();
  Size = file.size;
  Times = file.times;
  Result<FileHandle> opened =
      dir ? Files.OpenRecordedAt(dir, file.path.c_str(), nameAt, file.identity, file.size,
                                 file.times)
          : Files.OpenRecorded(file.path.c_str(), file.identity, file.size, file.times);
  if (opened.ok()) {
    Handle = opened.Take();
    return ReadResult::kOk;
  }
  return opened.status().Is(StatusKind::kChanged) ? ReadResult::kChanged : ReadResult::kCannotOpen;
}

ReadResult CheckedFile::Verdict(const Result<size_t>& got, size_t length) const {
  if (got.ok() && *got == length) return ReadResult::kOk;
  // A short read of a file that shrank or was rewritten is a change, not a
  // bad disk.
  return Files.Unchanged(Handle, Size, Times) ? ReadResult::kReadError : ReadResult::kChanged;
}

ReadResult CheckedFile::Read(void* buffer, size_t length) {
  return Verdict(Files.Read(Handle, buffer, length), length);
}

ReadResult CheckedFile::ReadAt(void* buffer, size_t length, uint64_t offset) const {
  if (offset + length != Size) return Verdict(Files.ReadAt(Handle, buffer, length, offset), length);
  const Result<EndRead> got = Files.ReadEndAt(Handle, buffer, length, offset);
  if (!got.ok()) return Verdict(got.status(), length);
  if (got->goesOn) return ReadResult::kChanged;
  return Verdict(got->count, length);
}

ReadResult CheckedFile::Recheck() const {
  return Files.Unchanged(Handle, Size, Times) ? ReadResult::kOk : ReadResult::kChanged;
}

void WarnUnreadable(Reporter* reporter, ReadResult result, const std::string& path) {
  const std::string shown = ShowableText(path.c_str());
  switch (result) {
    case ReadResult::kOk:
      return;
    case ReadResult::kCannotOpen:
      reporter->Warn("unable to open " + shown);
      return;
    case ReadResult::kReadError:
      reporter->Warn("error reading " + shown);
      return;
    case ReadResult::kChanged:
      reporter->Warn(shown + " changed since the scan");
      return;
  }
}
