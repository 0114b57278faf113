#include "support/CloudListing.h"

#include <cstdlib>
#include <sstream>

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

// Every file of the folder outside ".sync", one line each: its sha1, then
// its modification time in whole seconds when timed, then "./<name>".
Listing FolderLines(const std::string& folder, bool timed) {
  const std::string format = timed ? "%s %s %s" : "%s %s";
  const std::string time = timed ? " \"$(stat -c %Y \"$f\")\"" : "";
  return SortedLines(
      RunTool({"sh", "-c",
               "cd " + ShellQuoted(folder) +
                   " && find . -path ./.sync -prune -o -type f -print0 | xargs -0 -r sh -c "
                   "'for f; do printf \"" +
                   format + "\\n\" \"$(sha1sum < \"$f\" | cut -d\" \" -f1)\"" + time +
                   " \"$f\"; done' sh"})
          .output);
}

}  // namespace

Listing LocalFiles(const std::string& folder) {
  return FolderLines(folder, false);
}

Listing LocalFileTimes(const std::string& folder) {
  return FolderLines(folder, true);
}

Listing FileTimes(const Listing& listing) {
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

std::string Lines(const Listing& listing) {
  std::string text;
  for (const std::string& line : listing) text += line + "\n";
  return text;
}

std::string FileSha1(const std::string& path) {
  const std::string out = RunTool({"sha1sum", path}).output;
  return out.substr(0, out.find(' '));
}

Listing GraphFiles(int controlPort, const std::string& prefix) {
  static const char* const kScript = R"(
import json, sys, urllib.request
items = json.load(urllib.request.urlopen("http://127.0.0.1:%s/store/list?drive=D1" % sys.argv[1]))
prefix = sys.argv[2].lower() + "/"
for key, item in items.items():
    if not key.startswith(prefix) or key.startswith(prefix + ".sync/") or key == prefix + ".sync":
        continue
    parts = key.split("/")
    names = [items["/".join(parts[:i + 1])]["name"] for i in range(len(parts))]
    shown = "/".join(names[len(prefix.split("/")) - 1:])
    if item["folder"]:
        print("dir ./%s/" % shown)
    else:
        print("%s %d ./%s" % (item["sha1"], item["mtime"], shown))
)";
  const ToolResult listed =
      RunTool({"python3", "-c", kScript, std::to_string(controlPort), prefix});
  return listed.exitCode == 0 ? SortedLines(listed.output) : Listing{"<listing failed>"};
}
