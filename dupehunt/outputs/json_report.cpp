// The JSON report of a run.
#include "dupehunt/outputs/json_report.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "platform/platform.h"
#include "platform/text.h"

namespace {

// The length of the well-formed UTF-8 sequence at text[at] (no overlong
// form, no surrogate, nothing beyond U+10FFFF), or 0.
size_t Utf8SequenceAt(const std::string& text, size_t at) {
  // Reading text[at + k] is in range only after the length check below, so the lambda is applied
  // to k = 0 first and to later bytes only once at + length fits in text.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Narrowing the second byte's range rules out the forbidden forms; for example, E0 followed by
    // 80..9F would encode a value below U+0800 in three bytes, and ED followed by A0..BF would be
    // a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid rather than reading past it.
  if (at + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return length;
}

bool ValidUtf8(const std::string& text) {
  // Steps through whole sequences, so a stray continuation byte is met as a lead byte and rejects
  // the text; empty text is valid.
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceAt(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    uint32_t group = 0;
    // take is 1 or 2 only for the final group; the missing bytes are filled with zeros so the
    // 24-bit group is still complete.
    const size_t take = bytes.size() - at < 3 ? bytes.size() - at : 3;
    for (size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < take ? static_cast<unsigned char>(bytes[at + k]) : 0u);
    // Emits take + 1 digits and pads to four with '=': one trailing byte gives two digits and
    // "==", two bytes give three digits and "=", and empty input gives an empty string.
    for (size_t k = 0; k < 4; ++k) out += k <= take ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// A JSON string of valid UTF-8 text.
std::string JsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Only quote, backslash, C0 controls and DEL are escaped; every other byte, including
    // multi-byte UTF-8, is copied raw, which is why callers must pass valid UTF-8.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Number(uint64_t value) { return std::to_string(value); }

// Now, in UTC, as 2026-01-31T23:59:59Z.
std::string Now() {
  const std::time_t now = std::time(nullptr);
  char text[32] = "";
  // If gmtime fails, text stays empty and the result is the JSON string "".
  if (const std::tm* utc = std::gmtime(&now))
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
  return JsonString(text);
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  // Items go through JsonBytes, so any item that is not valid UTF-8 appears as a base64 object
  // instead of a string.
  for (size_t k = 0; k < items.size(); ++k) out += (k == 0 ? "" : ", ") + JsonBytes(items[k]);
  return out + "]";
}

}  // namespace

// Readers of the report must accept either form for paths and messages: a plain string, or an
// object whose only key is "base64".
std::string JsonBytes(const std::string& bytes) {
  if (ValidUtf8(bytes)) return JsonString(bytes);
  return "{\"base64\": \"" + Base64(bytes) + "\"}";
}

// Resets all per-run state so one object can write successive reports; FirstFile is set per group
// in DecidedGroupBegins instead.
Status JsonReport::Begin(const char* name) {
  Groups = 0;
  FirstGroup = true;
  GroupsEnded = false;
  FirstFate = true;
  Summarised = false;
  Warnings.clear();
  Message.clear();
  Listed = false;
  ReclaimDone.clear();
  return File.Begin(name);
}

void JsonReport::RunBegins(const char* version, const std::vector<std::string>& startPaths,
                           const std::vector<std::string>& options) {
  // With no begun file, every writer does nothing; the text written here leaves the "groups" array
  // open for the calls that follow.
  if (!File.Begun()) return;
  File.Write("{\n  \"program\": \"dupehunt\",\n  \"version\": " + JsonString(version) +
             ",\n  \"started\": " + Now() + ",\n  \"start_paths\": " + JsonList(startPaths) +
             ",\n  \"options\": " + JsonList(options) + ",\n  \"groups\": [");
}

namespace {

// Indexed by the numeric value of Fate, so this order has to follow that enum's order.
const char* const kFates[] = {"kept", "listed", "replaced", "left"};

}  // namespace

void JsonReport::DecidedGroupBegins(const DecidedGroup& group) {
  // Once the groups array is closed by a fate, a summary or the end of the run, further groups are
  // dropped so the JSON stays well formed.
  if (!File.Begun() || GroupsEnded) return;
  std::string out = FirstGroup ? "\n" : ",\n";
  FirstGroup = false;
  FirstFile = true;
  out +=
      "    {\"id\": " + Number(++Groups) + ", \"size\": " + Number(group.size) + ", \"files\": [";
  File.Write(out);
}

void JsonReport::FileDecided(const DecidedFile& decided) {
  if (!File.Begun() || GroupsEnded) return;
  const RecordedFile& file = *decided.file;
  std::string out = FirstFile ? "\n" : ",\n";
  FirstFile = false;
  out += "      {\"path\": " + JsonBytes(file.path) +
         ", \"device\": " + Number(file.identity.device) +
         ", \"inode\": " + Number(file.identity.inode) + ", \"size\": " + Number(file.size) +
         ", \"modified\": " + std::to_string(file.times.modifiedSeconds - kSecondsBefore1970) +
         ", \"modified_ns\": " + Number(file.times.modifiedNanoseconds) +
         ", \"protected\": " + (file.protectedCopy ? "true" : "false") +
         ", \"kept\": " + (decided.kept ? "true" : "false");
  if (decided.kept) out += ", \"kept_by\": " + JsonString(decided.keptBy);
  // A fate is written inside the group only when it is told now; otherwise it may come later
  // through FileFate.
  if (decided.told == FateTold::kNow) {
    out += ", \"fate\": \"" + std::string(kFates[static_cast<int>(decided.fate)]) + "\"";
    if (!decided.why.empty()) out += ", \"why\": " + JsonBytes(decided.why);
  }
  File.Write(out + "}");
}

void JsonReport::DecidedGroupEnds() {
  if (File.Begun() && !GroupsEnded) File.Write("]}");
}

void JsonReport::EndGroups() {
  if (GroupsEnded) return;
  GroupsEnded = true;
  // With no group written the array closes straight to "[]"; otherwise the closing bracket gets
  // its own indented line.
  File.Write(std::string(FirstGroup ? "" : "\n  ") + "],\n  \"fates\": [");
}

void JsonReport::FileFate(const RecordedFile& file, Fate fate, const std::string& why) {
  if (!File.Begun()) return;
  // The first fate closes the groups array, so all group output must come before any FileFate.
  EndGroups();
  std::string out = FirstFate ? "\n" : ",\n";
  FirstFate = false;
  out += "    {\"path\": " + JsonBytes(file.path) +
         ", \"device\": " + Number(file.identity.device) +
         ", \"inode\": " + Number(file.identity.inode) + ", \"size\": " + Number(file.size) +
         ", \"fate\": \"" + kFates[static_cast<int>(fate)] + "\"";
  if (!why.empty()) out += ", \"why\": " + JsonBytes(why);
  File.Write(out + "}");
}

void JsonReport::Summary(const SearchSummary& summary) {
  Figures = summary;
  Summarised = true;
  // The figures are only stored here and written by RunEnds; ending the groups means later group
  // calls are ignored.
  if (File.Begun()) EndGroups();
}

void JsonReport::Warning(const std::string& text) {
  // Warnings are held and written together at the end, in arrival order.
  if (File.Begun()) Warnings.push_back(text);
}

void JsonReport::Stopped(const std::string& message) {
  // Only the first message is kept; later ones are ignored.
  if (Message.empty()) Message = message;
}

void JsonReport::ListWritten(const std::string& wholeName, uint64_t names, uint64_t bytes) {
  // A later call replaces the earlier list details.
  Listed = true;
  ListName = wholeName;
  ListNames = names;
  ListBytes = bytes;
}

void JsonReport::Reclaimed(const char* mode, const ReclaimCounts& counts) {
  // Built as finished JSON text now, so RunEnds can insert it whole; a second call replaces the
  // first.
  ReclaimDone = "{\"mode\": " + JsonString(mode) + ", \"replaced\": " + Number(counts.replaced) +
                ", \"freed\": " + Number(counts.freed) +
                ", \"already_shared\": " + Number(counts.alreadyShared) +
                ", \"left\": " + Number(counts.left) + ", \"failed\": " + Number(counts.failed) +
                ", \"left_by\": {";
  for (size_t k = 0; k < counts.leftBy.size(); ++k) {
    // Keys are written in the vector's order and repeated keys are not merged.
    ReclaimDone += (k == 0 ? "" : ", ") + JsonString(counts.leftBy[k].first) + ": " +
                   Number(counts.leftBy[k].second);
  }
  ReclaimDone += "}, \"not_tried\": " + Number(counts.notTried) + "}";
}

bool JsonReport::RunEnds(const char* outcome, int exitCode, Reporter* warnings) {
  if (!File.Begun()) return true;
  EndGroups();
  // If no fate was written the fates array is still just "[", so it closes as "[]" on the same
  // line.
  std::string out = FirstFate ? "],\n" : "\n  ],\n";
  out += "  \"summary\": ";
  if (Summarised) {
    out += "{\"total_files\": " + Number(Figures.TotalFiles) +
           ", \"empty_files\": " + Number(Figures.EmptyFiles) +
           ", \"duplicated_files\": " + Number(Figures.DuplicatedFiles) +
           ", \"duplicated_bytes\": " + Number(Figures.DuplicatedBytes) +
           ", \"waste_files\": " + Number(Figures.WasteFiles) +
           ", \"waste_bytes\": " + Number(Figures.WasteBytes) +
           ", \"space_wasted\": " + Number(Figures.WastedClusters * kClusterSize) +
           ", \"cluster_size\": " + Number(kClusterSize) + "}";
  } else {
    out += "null";
  }
  out += ",\n  \"delete_list\": ";
  out += Listed ? "{\"path\": " + JsonBytes(ListName) + ", \"files\": " + Number(ListNames) +
                      ", \"bytes\": " + Number(ListBytes) + "}"
                : std::string("null");
  // Sections that never received data are written as null rather than left out, so every key is
  // always present.
  out += ",\n  \"reclaim\": " + (ReclaimDone.empty() ? std::string("null") : ReclaimDone);
  out += ",\n  \"warnings\": " + JsonList(Warnings);
  out += ",\n  \"message\": " + (Message.empty() ? std::string("null") : JsonBytes(Message));
  out += ",\n  \"outcome\": " + JsonString(outcome) +
         ",\n  \"exit_code\": " + std::to_string(exitCode) + ",\n  \"ended\": " + Now() + "\n}\n";
  File.Write(out);
  // Nothing reaches the named file until Commit succeeds; a run without a begun file counts as
  // success.
  const Status written = File.Commit();
  if (written.ok()) return true;
  if (warnings != nullptr)
    warnings->Warn("the JSON report " + ShowableText(File.Name().c_str()) +
                   " was not written: " + written.message() + ".");
  return false;
}

std::unique_ptr<OutputFile> NewJsonReport(Platform& platform) {
  // Uses nothrow new, so allocation failure yields an empty pointer that callers have to check.
  return std::unique_ptr<OutputFile>(new (std::nothrow) JsonReport(platform));
}
