#include "orx/TestFolders.h"

#include "orx/TestFolder.h"

void TestFolders::add(std::shared_ptr<TestFolder> folder) {
  folders_.push_back(std::move(folder));
}

std::shared_ptr<TestFolder> TestFolders::getNextFolder() {
  const size_t n = folders_.size();
  if (n == 0) return nullptr;
  uint64_t i = currentIndex_.load();
  for (size_t tries = 0; tries < n; ++tries, ++i) {
    if (i >= folders_.size()) i = 0;
    const std::shared_ptr<TestFolder>& folder = folders_[i];
    if (folder && !folder->isExhausted()) {
      currentIndex_.exchange(i);
      return folder;
    }
  }
  return nullptr;
}

int32_t TestFolders::findOldFolders(std::set<std::filesystem::path>& found) const {
  found.clear();
  for (const std::shared_ptr<TestFolder>& folder : folders_) folder->findOldFolders(found);
  return 0;
}
