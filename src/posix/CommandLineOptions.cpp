#include "posix/CommandLineOptions.h"

#include <strings.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

#include "core/ProxyRole.h"
#include "posix/LoadConfiguration.h"
#include "util/FormatArgs.h"
#include "util/Version.h"
#include "util/posix/PosixUtil.h"

namespace {

constexpr int kOptionColumnWidth = 65;
constexpr const char* kHelpCenterAddress = "https://www.quorvex.example/help";

bool NotInProxyRole() {
  return !IsProxyRole();
}

// The part of the running executable's path after its last "/".
std::string ExecutableFileName() {
  const std::string path = GetExecutablePath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const CommandLineOption* FindRow(const char* name) {
  for (const CommandLineOption& option : kCommandLineOptions) {
    if (strcasecmp(option.name.c_str(), name) == 0) return &option;
  }
  return nullptr;
}

// How many values an option of the row takes; -1 for any number.
int32_t ValuesTaken(const CommandLineOption& row) {
  if (row.argumentName.empty()) return 0;
  return std::string_view(row.argumentName).ends_with("...") ? -1 : 1;
}

void CheckOccurrence(const ParsedOption& option, std::vector<std::string>& errors) {
  const CommandLineOption* row = FindRow(option.name);
  if (row == nullptr) return;
  if (row->argumentName == "<port>") {
    const char* port = option.count > 1 ? option.arguments[option.index + 1] : nullptr;
    std::string error;
    if (port == nullptr) {
      FormatString(error, "Can't accept '--%s' without a port (a number from 1 to 65535)",
                   option.name);
    } else if (ParsePortOption(port) == 0) {
      FormatString(error, "Can't accept '%s' as port of '--%s' (a number from 1 to 65535)", port,
                   option.name);
    }
    if (!error.empty()) errors.push_back(std::move(error));
  }
  const int32_t taken = ValuesTaken(*row);
  if (taken < 0) return;
  for (int32_t i = option.index + 1 + taken; i < option.index + option.count; ++i) {
    std::string error;
    FormatString(error, "Can't accept '%s' as argument", option.arguments[i]);
    errors.push_back(std::move(error));
  }
}

}  // namespace

const CommandLineOption kCommandLineOptions[kCommandLineOptionCount] = {
    {"help", "Print this message", true},
    {"config", "<path>", "Use a configuration file", true},
    {"storage", "<path>", "Keep the agent's identity, settings and state in this folder", true},
    {"uipath", "<path>", "", false},
    {"proxyport", "<port>",
     "Proxy listening and data transfer port . Default is 3328. Implies that proxy mode is "
     "enabled",
     true},
    {"socksport", "<port>",
     "Proxy socks server will listen on this port. Default is 1080. Implies that proxy mode is "
     "enabled",
     true},
    {"bindport", "<port>", "Agent listening and data transfer port. Default is random", true},
    {"foldersstorage", "<dir>", "Set folders storage to specified path. Empty if not set", true},
    {"apiport", "<port>", "Client API should listen on specified port. Default is 3840", true},
    {"setting", "<name>=<value> ...",
     "Set policy parameter, specified value will be used and stored", true},
    {"nodaemon", "Do not daemonize", true},
    {"log", "<file>", "Set log file", true},
    {"speed_limit", "", false},
    {"uninstall", "", false},
    {"autoupdate", "", false},
    {"minimized", "", false},
    {"directory", "", false},
    {"hide", "", false},
    {"debug", "", false},
    {"server", "<IP>:<port>", "Set Management Console address",
     std::function<bool()>(NotInProxyRole)},
    {"proxy", "Start as proxy", std::function<bool()>(NotInProxyRole)},
    {"after-restart", "", false},
    {"background", "", false},
};

void PrintUsage() {
  const Version current = Version::Current();
  const std::string version = current.ToString(4);
  const std::string title(GetProductTitle());
  PrintToStdout("\n%s %s (%u)\n", title.c_str(), version.c_str(), current.GetBuild());
  PrintToStdout("Usage:\n\t  %s [ options ... ]\n", ExecutableFileName().c_str());
  PrintToStdout("Options:\n");
  for (const CommandLineOption& option : kCommandLineOptions) {
    if (!option.shown()) continue;
    std::string text;
    FormatString(text, "%s%s %s", "--", option.name.c_str(), option.argumentName.c_str());
    PrintToStdout("\t%-*s %s\n", kOptionColumnWidth, text.c_str(), option.description.c_str());
  }
  PrintToStdout("\nFor additional info please visit help center.\n");
  PrintToStdout("%s\n", kHelpCenterAddress);
}

std::vector<std::string> CheckOptionValues(const CommandLineParser& parser) {
  std::vector<const ParsedOption*> occurrences;
  for (const ParsedOption* option = parser.Newest(); option != nullptr; option = option->next) {
    if (option->isOption != 0) occurrences.push_back(option);
  }
  std::reverse(occurrences.begin(), occurrences.end());
  std::vector<std::string> errors;
  for (const ParsedOption* option : occurrences) CheckOccurrence(*option, errors);
  return errors;
}
