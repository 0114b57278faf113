#include "support/TrustedTestCa.h"

#include <filesystem>

TrustedTestCa::TrustedTestCa(const std::string& folder, const std::string& subject)
    : certificates_(folder) {
  std::filesystem::create_directories(folder);
  certificates_.MakeKey("ca");
  certificates_.MakeSelfSigned("ca", subject, "ca");
}

void TrustedTestCa::Issue(const std::string& stem, const std::string& names) const {
  certificates_.MakeIssued(stem, "/CN=test server", "ca", false, names);
}

std::vector<std::string> TrustedTestCa::WithCaBundle(const std::string& bundle,
                                                     const std::vector<std::string>& arguments) {
  // A private propagation keeps the bind mount out of the caller's
  // namespace; the paths travel as arguments, never in the script's text.
  std::vector<std::string> command = {
      "unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
      "mount --bind \"$0\" \"$1\" || exit 125; shift; exec \"$@\"", bundle, kSystemCaBundle};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}
