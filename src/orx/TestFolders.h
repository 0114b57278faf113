#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

class TestFolder;

// The test folders of one disk write test, handed to the writers one after
// the other. Folders are added before the writers start and not changed
// while they run; the search index is atomic.
class TestFolders {
 public:
  virtual ~TestFolders() = default;

  void add(std::shared_ptr<TestFolder> folder);
  // A folder that is not exhausted, starting at the one handed out last, or
  // null.
  std::shared_ptr<TestFolder> getNextFolder();
  // Empties found and fills it with the old test folders beside every folder.
  int32_t findOldFolders(std::set<std::filesystem::path>& found) const;

 private:
  std::vector<std::shared_ptr<TestFolder>> folders_;
  std::atomic<uint64_t> currentIndex_{0};
};
