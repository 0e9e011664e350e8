// The text log of a run.
#include "dupehunt/outputs/text_log.h"

#include "platform/text.h"

TLogOutput DupLog;

// The platform is handed over before the file is opened through it. Name and Attached change only
// on success, so a refused attach (kExists while another text log holds the file) leaves this
// log's Close a no-op, and the other log's file stays open.
Status TextLog::Attach(Platform& platform, const char* name) {
  DupLog.UsePlatform(platform);
  const Status attached = DupLog.AppendFile(name);
  if (!attached.ok()) return attached;
  Name = name;
  Attached = true;
  return attached;
}

Status TextLog::Close() {
  if (!Attached) return Status::Ok();
  // Cleared before closing, so a second Close returns ok at once. Name stays set, so FileName
  // still answers after Close.
  Attached = false;
  return DupLog.Close();
}

void TextLog::SearchBegins() { DupLog << "\nDUPEHUNT comparing log:\n"; }

void TextLog::GroupBegins(const RecordedFile& first) {
  // A line of one blank comes before each group, then its first file's line.
  DupLog << " \n";
  GroupFile(first);
}

void TextLog::GroupFile(const RecordedFile& file) {
  // One insertion a line.
  Line.assign(file.path.c_str());
  Line.push_back('\n');
  // The console gets the path with control bytes escaped; the log gets the exact bytes held in
  // Line.
  const std::string shown = ShowableText(file.path.c_str()) + "\n";
  DupLog.ShowAndLog(shown.c_str(), Line.c_str());
}

void TextLog::Summary(const SearchSummary& sum) {
  DupLog << " \nSummary:\n  Total files.........."
         << static_cast<unsigned long long>(sum.TotalFiles) << "\n    Empty files........"
         << static_cast<unsigned long long>(sum.EmptyFiles) << "\n  Duplicated files....."
         << static_cast<unsigned long long>(sum.DuplicatedFiles) << "\n    Duplicated bytes..."
         << static_cast<unsigned long long>(sum.DuplicatedBytes) << "\n  Waste files.........."
         << static_cast<unsigned long long>(sum.WasteFiles) << "\n    Waste bytes........"
         << static_cast<unsigned long long>(sum.WasteBytes) << "\n    Space wasted......."
         << static_cast<unsigned long long>(kClusterSize * sum.WastedClusters)
         << " bytes for cluster size==" << static_cast<unsigned long long>(kClusterSize) << "\n\n";
}
