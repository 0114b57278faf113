#include "support/TestSecret.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

void ScanLogsForTestSecrets(const std::string& folder) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string testName =
      test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
  const char* report = getenv("QM_TEST_SECRET_HITS");
  constexpr size_t kShownHits = 10;
  size_t hits = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_regular_file(ignored)) continue;
    const std::string name = it->path().filename().string();
    const bool isLog = name.ends_with(".log") || name.ends_with(".output") ||
                       (name.starts_with("sync.log") && !name.ends_with(".zip"));
    if (!isLog) continue;
    std::ifstream file(it->path());
    size_t number = 0;
    for (std::string line; std::getline(file, line);) {
      ++number;
      if (line.find(kTestSecretMarker) == std::string::npos) continue;
      if (line.size() > 400) line = line.substr(0, 400) + "...";
      const std::string hit =
          testName + ": " + it->path().string() + ":" + std::to_string(number) + ": " + line;
      // Every hit goes to the report; the test's own output names the first
      // few and counts the rest.
      if (++hits <= kShownHits)
        ADD_FAILURE() << "a test secret in the clear in an agent's log, " << hit;
      if (report != nullptr) std::ofstream(report, std::ios::app) << hit << "\n";
    }
  }
  if (hits > kShownHits) {
    ADD_FAILURE() << hits - kShownHits << " more lines with a test secret in the clear";
  }
}
