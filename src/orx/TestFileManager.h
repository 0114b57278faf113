#pragma once

#include <atomic>
#include <memory>

#include "orx/TestFolders.h"

// Shared by a test's holder and its writers: how they reach the test folders.
class TestFileManager {
 public:
  virtual ~TestFileManager() = default;
  // Replaces the held folders; any thread.
  void setTestFolders(std::shared_ptr<TestFolders> folders) {
    std::atomic_store(&testFolders_, std::move(folders));
  }
  std::shared_ptr<TestFolders> getTestFolders() const { return std::atomic_load(&testFolders_); }

 private:
  std::shared_ptr<TestFolders> testFolders_;
};
