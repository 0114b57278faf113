#include "support/RunAsNobody.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "support/RunTool.h"

namespace fs = std::filesystem;

namespace {

// The shared objects this process loaded from outside the system's folders:
// the project's own library, where it is built shared.
std::set<fs::path> OwnSharedObjects() {
  std::set<fs::path> objects;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const fs::path path = line.substr(slash);
    const std::string name = path.filename().string();
    if (name.find(".so") == std::string::npos) continue;
    const std::string text = path.string();
    if (text.rfind("/lib", 0) == 0 || text.rfind("/usr/", 0) == 0) continue;
    objects.insert(path);
  }
  return objects;
}

// A hard link where the folder shares the file's file system, else a copy.
bool PlaceInto(const fs::path& file, const fs::path& folder) {
  std::error_code error;
  const fs::path target = folder / file.filename();
  fs::create_hard_link(file, target, error);
  if (error) fs::copy_file(file, target, error);
  if (error) return false;
  fs::permissions(target,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::add, error);
  return !error;
}

}  // namespace

std::string PlaceForNobody(const std::string& program, const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  fs::permissions(folder,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  error);
  bool placed = !error && PlaceInto(program, folder);
  for (const fs::path& object : OwnSharedObjects()) placed = placed && PlaceInto(object, folder);
  if (!placed) {
    ADD_FAILURE() << program << " and its libraries could not be placed in " << folder;
    return "";
  }
  return (fs::path(folder) / fs::path(program).filename()).string();
}

ToolResult RunThisProgramAsNobody(const std::string& gtestFilter) {
  std::string pattern = (fs::temp_directory_path() / "qm-as-nobody.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string folder = pattern;
  const std::string placed = PlaceForNobody(fs::read_symlink("/proc/self/exe").string(), folder);
  ToolResult result;
  if (!placed.empty()) {
    result = RunTool({"env", "LD_LIBRARY_PATH=" + folder, "setpriv", "--reuid=nobody",
                      "--regid=nogroup", "--clear-groups", placed, "--gtest_filter=" + gtestFilter,
                      "--gtest_also_run_disabled_tests"},
                     folder);
  }
  std::error_code error;
  fs::remove_all(folder, error);
  return result;
}

const std::vector<std::string>& AsNobody() {
  static const std::vector<std::string> words = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                                 "--clear-groups"};
  return words;
}

bool CanRunAsNobody() {
  if (geteuid() != 0 || getpwnam("nobody") == nullptr) return false;
  std::vector<std::string> probe = AsNobody();
  probe.push_back("true");
  return RunTool(probe).exitCode == 0;
}
