// Reading the files of the table.
#include "dupehunt/file_reader.h"

#include "library/output.h"

CheckedFile::~CheckedFile() {
  if (Handle >= 0) FileClose(Handle);
}

ReadResult CheckedFile::Open(const RecordedFile& file) { return OpenAt(-1, file, 0); }

// Closes any handle still open, then keeps the recorded size and times for later checks. A
// negative dir opens the path as given; otherwise the path is opened relative to dir, with nameAt
// passed along. A failed open is reported as kChanged only when the check says the file differs
// from its record.
ReadResult CheckedFile::OpenAt(int dir, const RecordedFile& file, size_t nameAt) {
  if (Handle >= 0) FileClose(Handle);
  Size = file.size;
  Times = file.times;
  OpenCheck check = OpenCheck::kCannotOpen;
  Handle = dir < 0
               ? FileOpenRecorded(file.path.c_str(), file.identity, file.size, file.times, &check)
               : FileOpenRecordedAt(dir, file.path.c_str(), nameAt, file.identity, file.size,
                                    file.times, &check);
  if (Handle >= 0) return ReadResult::kOk;
  return check == OpenCheck::kChanged ? ReadResult::kChanged : ReadResult::kCannotOpen;
}

// A full read is kOk; a short one is kReadError only if the file still matches its recorded size
// and times.
ReadResult CheckedFile::Verdict(long long got, size_t length) const {
  if (got == static_cast<long long>(length)) return ReadResult::kOk;
  // A short read of a file that shrank or was rewritten is a change, not a
  // bad disk.
  return FileUnchanged(Handle, Size, Times) ? ReadResult::kReadError : ReadResult::kChanged;
}

ReadResult CheckedFile::Read(void* buffer, size_t length) {
  return Verdict(FileRead(Handle, buffer, length), length);
}

ReadResult CheckedFile::ReadAt(void* buffer, size_t length, uint64_t offset) const {
  // A read ending exactly at the recorded size uses FileReadEndAt; e.g. Size 100, offset 90,
  // length 10: a count of 11 returns kChanged.
  if (offset + length != Size) return Verdict(FileReadAt(Handle, buffer, length, offset), length);
  const long long got = FileReadEndAt(Handle, buffer, length, offset);
  if (got == static_cast<long long>(length) + 1) return ReadResult::kChanged;
  return Verdict(got, length);
}

// Compares the open file with the size and times recorded by OpenAt, without reading.
ReadResult CheckedFile::Recheck() const {
  return FileUnchanged(Handle, Size, Times) ? ReadResult::kOk : ReadResult::kChanged;
}

// Prints nothing for kOk; the path is escaped by ShowableText before it is shown.
void WarnUnreadable(ReadResult result, const std::string& path) {
  const std::string shown = ShowableText(path.c_str());
  switch (result) {
    case ReadResult::kOk:
      return;
    case ReadResult::kCannotOpen:
      Out << "Warning: unable to open " << shown.c_str() << "\n";
      return;
    case ReadResult::kReadError:
      Out << "Warning: error reading " << shown.c_str() << "\n";
      return;
    case ReadResult::kChanged:
      Out << "Warning: " << shown.c_str() << " changed since the scan\n";
      return;
  }
}
