/*
 * Checks the finder's JSON report with a Python script. ReadJsonReport writes the embedded script
 * to scratch space, runs python3 on the schema and report paths, then deletes the script, leaving
 * one line per fact in out. JsonReaderMissing tells a test beforehand whether python3 can import
 * jsonschema. Hex spells expected paths the way the script prints them.
 */
#include "testing/json_report_reader.h"

#include <unistd.h>

#include "testing/test_support.h"

namespace {

// Paths, messages and options come either as a plain string, taken as UTF-8, or as an object with
// a base64 field for raw bytes; raw() turns both into bytes, so lstat and the hex lines see
// exactly the name on disk. lstat does not follow links, and the time check rebuilds nanoseconds
// as seconds times 10**9 plus modified_ns.
const char kReader[] = R"(
import base64, json, os, sys
import jsonschema
schema = json.load(open(sys.argv[1]))
report = json.load(open(sys.argv[2], encoding="utf-8"))
jsonschema.Draft202012Validator(schema).validate(report)
def raw(v):
    return base64.b64decode(v["base64"]) if isinstance(v, dict) else v.encode("utf-8")
for g in report["groups"]:
    print("group", g["size"])
    for f in g["files"]:
        print(raw(f["path"]).hex())
s = report["summary"]
if s is not None:
    print("summary", s["total_files"], s["waste_files"], s["waste_bytes"])
if report["delete_list"] is not None:
    print("listed", report["delete_list"]["files"])
print("outcome", report["outcome"], report["exit_code"])
if report.get("message") is not None:
    print("message", raw(report["message"]).decode("utf-8", "replace"))
for w in report["warnings"]:
    print("warning", w)
r = report["reclaim"]
if r is not None:
    print("reclaim", r["mode"], r["replaced"], r["left"], r["not_tried"])
for f in [f for g in report["groups"] for f in g["files"] if "fate" in f] + report["fates"]:
    print("fate", f["fate"], raw(f["path"]).hex(), f.get("why", ""))
if r is not None:
    print("freed", r["freed"], r["already_shared"])
for o in report["options"]:
    print("option", raw(o).hex())
for g in report["groups"]:
    for f in g["files"]:
        st = os.lstat(raw(f["path"]))
        if (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns) != (
                f["device"], f["inode"], f["size"], f["modified"] * 10**9 + f["modified_ns"]):
            print("differs", raw(f["path"]).hex())
for g in report["groups"]:
    for f in g["files"]:
        if f["kept"]:
            print("kept", g["id"], raw(f["path"]).hex(), f["kept_by"])
)";

}  // namespace

std::string JsonReaderMissing() {
  if (!Shell("/usr/bin/python3 -c 'import jsonschema'"))
    return "Debian's python3 has no jsonschema (package python3-jsonschema)";
  return std::string();
}

bool ReadJsonReport(const std::string& schema, const std::string& report,
                    const std::string& scratchDir, std::string* out) {
  const std::string reader = scratchDir + "/reader.py";
  WriteFile(reader, kReader);
  // A failed validation raises in the script, so python3 exits non-zero and the call gives false.
  const bool read = Shell("/usr/bin/python3 " + reader + " " + schema + " " + report, out);
  unlink(reader.c_str());
  return read;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // High nibble first: byte 0xe6 gives "e6".
    out += kDigits[u >> 4];
    out += kDigits[u & 0xF];
  }
  return out;
}
