#include "support/TempFolder.h"

#include <unistd.h>

#include <cstdlib>

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = std::filesystem::canonical(pattern);
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}
