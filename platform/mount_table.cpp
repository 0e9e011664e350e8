// The mount table's text: overlays and the mounts that show a directory.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/platform_shared.h"

// ---------------------------------------------------------------------------
// The mount table.

namespace {

// field with every octal escape of the mount table (a backslash and three
// octal digits) turned back into its byte.
std::string MountTableUnescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       (field[i + 3] - '0')));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

// Adds the directories of an overlay's list (lowerdir: separated by colons,
// a backslash taking the byte after it as it is; empty parts, such as the
// "::" before data-only layers, name none) to mount.
void AddLayerList(const std::string& list, OverlayMount* mount) {
  std::string path;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ':') {
      if (!path.empty()) mount->layers.push_back(OverlayLayer{path, FileIdentity()});
      path.clear();
    } else if (list[i] == '\\' && i + 1 < list.size()) {
      path.push_back(list[++i]);
    } else {
      path.push_back(list[i]);
    }
  }
}

// The fields of one line of the table, split at blanks.
std::vector<std::string> MountTableFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// The fields of every line of the table.
std::vector<std::vector<std::string>> MountTableRows(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < table.size()) {
    size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    rows.push_back(MountTableFields(table.substr(at, end - at)));
    at = end + 1;
  }
  return rows;
}

bool StartsWith(const std::string& text, const char* head) {
  return text.compare(0, strlen(head), head) == 0;
}

}  // namespace

std::vector<std::string> OverlayLayerPaths(const std::string& options) {
  OverlayMount mount;
  std::string upper;
  size_t from = 0;
  while (from <= options.size()) {
    size_t comma = options.find(',', from);
    if (comma == std::string::npos) comma = options.size();
    const std::string option = MountTableUnescaped(options.substr(from, comma - from));
    from = comma + 1;
    if (StartsWith(option, "upperdir=")) {
      upper = option.substr(9);
    } else if (StartsWith(option, "lowerdir=")) {
      AddLayerList(option.substr(9), &mount);
    } else if (StartsWith(option, "lowerdir+=") || StartsWith(option, "datadir+=")) {
      mount.layers.push_back(OverlayLayer{option.substr(option.find('=') + 1), FileIdentity()});
    }
  }
  std::vector<std::string> paths;
  if (!upper.empty()) paths.push_back(upper);
  for (const OverlayLayer& layer : mount.layers) paths.push_back(layer.path);
  return paths;
}

std::vector<OverlayMount> OverlayMountsIn(const std::string& table) {
  std::vector<OverlayMount> mounts;
  for (const MountedRoot& row : MountedRootsIn(table)) {
    if (row.type != "overlay") continue;
    OverlayMount mount;
    mount.mountPoint = row.point;
    for (const std::string& path : OverlayLayerPaths(row.options))
      mount.layers.push_back(OverlayLayer{path, FileIdentity()});
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::vector<MountedRoot> MountedRootsIn(const std::string& table) {
  std::vector<MountedRoot> mounts;
  // id, parent, device, root, mount point, options, optional fields, "-",
  // type, source, the file system's own options.
  for (const std::vector<std::string>& fields : MountTableRows(table)) {
    if (fields.size() <= 4) continue;
    MountedRoot row{fields[2],
                    MountTableUnescaped(fields[3]),
                    MountTableUnescaped(fields[4]),
                    std::strtoll(fields[0].c_str(), nullptr, 10),
                    std::string(),
                    std::string()};
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 < fields.size()) row.type = fields[dash + 1];
    if (dash + 3 < fields.size()) row.options = fields[dash + 3];
    mounts.push_back(std::move(row));
  }
  return mounts;
}

std::vector<std::string> MountPointsWithin(const std::vector<MountedRoot>& mounts,
                                           const std::string& device, const std::string& dir) {
  // Where dir lies in its file system, by each mount that shows it.
  std::vector<std::string> inFileSystem;
  for (const MountedRoot& mount : mounts) {
    if (mount.device != device || !PathWithinDir(dir, mount.point, false)) continue;
    const std::string below = mount.point == "/" ? dir : dir.substr(mount.point.size());
    const std::string whole = (mount.root == "/" ? std::string() : mount.root) + below;
    inFileSystem.push_back(whole.empty() ? "/" : whole);
  }
  std::vector<std::string> points;
  for (const MountedRoot& mount : mounts) {
    if (mount.device != device) continue;
    for (const std::string& place : inFileSystem) {
      if (PathWithinDir(mount.root, place, false)) {
        points.push_back(mount.point);
        break;
      }
    }
  }
  return points;
}
