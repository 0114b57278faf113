#include "support/CloudListing.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "support/FolderWalk.h"
#include "support/RunTool.h"

bool CloudFullSizes() {
  const char* full = getenv("QM_CLOUD_FOLDER_FULL");
  return full != nullptr && std::string(full) == "1";
}

Listing SortedLines(const std::string& text) {
  Listing lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

namespace {

struct FolderFile {
  std::string name;  // "./<path>"
  uint64_t size = 0;
  time_t mtime = 0;     // whole seconds
  std::string changed;  // the times of its last write and change in nanoseconds
};

// Every regular file below folder outside its top ".sync", links not
// followed (what find's "-type f" takes), read without a process; what it
// could read where a file or folder goes meanwhile (the listings then
// differ and a wait checks again).
std::vector<FolderFile> FolderFiles(const std::string& folder) {
  std::vector<FolderFile> files;
  ForEachRegularFile(folder, [&](const std::string& relative, const struct stat& status) {
    files.push_back({"./" + relative, static_cast<uint64_t>(status.st_size), status.st_mtime,
                     std::to_string(status.st_mtim.tv_sec) + "." +
                         std::to_string(status.st_mtim.tv_nsec) + "/" +
                         std::to_string(status.st_ctim.tv_sec) + "." +
                         std::to_string(status.st_ctim.tv_nsec)});
  });
  return files;
}

// One line per file: its sha1, then its modification time in whole seconds
// when timed, then "./<name>". One sha1sum reads every file: a process per
// file made a listing of a few hundred files cost a second of CPU, and the
// waits list A's folder every check.
Listing FolderLines(const std::string& folder, bool timed) {
  const std::vector<FolderFile> files = FolderFiles(folder);
  std::map<std::string, std::string> sums;
  if (!files.empty()) {
    std::vector<std::string> command = {"sha1sum", "-z", "--"};
    for (const FolderFile& file : files) command.push_back(file.name);
    // "<sha1>  <name>" each, ended by NUL, the name as it is.
    const std::string out = RunTool(command, folder).output;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\0', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (line.size() > 42) sums[line.substr(42)] = line.substr(0, 40);
    }
  }
  Listing lines;
  for (const FolderFile& file : files) {
    const auto sum = sums.find(file.name);
    const std::string shown = sum == sums.end() ? "<unread>" : sum->second;
    lines.insert(shown + (timed ? " " + std::to_string(file.mtime) : "") + " " + file.name);
  }
  return lines;
}

}  // namespace

Listing LocalFiles(const std::string& folder) {
  return FolderLines(folder, false);
}

Listing LocalFileTimes(const std::string& folder) {
  return FolderLines(folder, true);
}

Listing LocalFileSizes(const std::string& folder, bool changed) {
  Listing lines;
  for (const FolderFile& file : FolderFiles(folder)) {
    lines.insert(std::to_string(file.size) + " " + (changed ? file.changed + " " : "") + file.name);
  }
  return lines;
}

Listing Sizes(const Listing& versioned) {
  Listing lines;
  for (const std::string& line : versioned) {
    const size_t size = line.find(' ');
    const size_t version = size == std::string::npos ? size : line.find(' ', size + 1);
    lines.insert(version == std::string::npos ? line : line.substr(0, size) + line.substr(version));
  }
  return lines;
}

bool Versioned(const Listing& versioned) {
  for (const std::string& line : versioned) {
    if (line.find(" - ./") != std::string::npos) return false;
  }
  return true;
}

Listing ListedFileTimes(const Listing& listing) {
  Listing files;
  for (const std::string& line : listing) {
    if (line.rfind("dir ", 0) != 0) files.insert(line);
  }
  return files;
}

Listing Files(const Listing& listing) {
  Listing files;
  for (const std::string& line : listing) {
    if (line.rfind("dir ", 0) == 0) continue;
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    files.insert(line.substr(0, first) + line.substr(second));
  }
  return files;
}

Listing OutsideSyncFolder(Listing listing) {
  for (auto at = listing.begin(); at != listing.end();) {
    at = at->find(" ./.sync/") != std::string::npos ? listing.erase(at) : std::next(at);
  }
  return listing;
}

std::string Lines(const Listing& listing) {
  std::string text;
  for (const std::string& line : listing) text += line + "\n";
  return text;
}

std::string FileSha1(const std::string& path) {
  const std::string out = RunTool({"sha1sum", path}).output;
  return out.substr(0, out.find(' '));
}

namespace {

// The Graph double's store below a prefix of drive D1: per file its sha1 and
// time, or its size alone where sized.
Listing GraphListing(int controlPort, const std::string& prefix, bool sized) {
  static const char* const kScript = R"(
import json, sys, urllib.request
items = json.load(urllib.request.urlopen("http://127.0.0.1:%s/store/list?drive=D1" % sys.argv[1]))
prefix = sys.argv[2].lower() + "/"
sized = sys.argv[3] == "sized"
for key, item in items.items():
    if not key.startswith(prefix) or key.startswith(prefix + ".sync/") or key == prefix + ".sync":
        continue
    parts = key.split("/")
    names = [items["/".join(parts[:i + 1])]["name"] for i in range(len(parts))]
    shown = "/".join(names[len(prefix.split("/")) - 1:])
    if item["folder"]:
        if not sized:
            print("dir ./%s/" % shown)
    elif sized:
        print("%d - ./%s" % (item["size"], shown))
    else:
        print("%s %d ./%s" % (item["sha1"], item["mtime"], shown))
)";
  const ToolResult listed = RunTool(
      {"python3", "-c", kScript, std::to_string(controlPort), prefix, sized ? "sized" : "hashed"});
  return listed.exitCode == 0 ? SortedLines(listed.output) : Listing{"<listing failed>"};
}

}  // namespace

Listing GraphFiles(int controlPort, const std::string& prefix) {
  return GraphListing(controlPort, prefix, false);
}

Listing GraphFileSizes(int controlPort, const std::string& prefix) {
  return GraphListing(controlPort, prefix, true);
}
