#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/TempFolder.h"

// Keeps one file from being deleted for the object's lifetime: the immutable
// flag for the superuser, whom permissions do not stop, else a read-only
// parent folder.
class Undeletable {
 public:
  explicit Undeletable(std::string path)
      : path_(std::move(path)), folder_(path_.substr(0, path_.rfind('/'))) {
    if (geteuid() == 0) {
      EXPECT_EQ(RunCommand("chattr +i '" + path_ + "'", nullptr), 0);
    } else {
      EXPECT_EQ(chmod(folder_.c_str(), 0555), 0);
    }
  }
  ~Undeletable() {
    if (geteuid() == 0) {
      RunCommand("chattr -i '" + path_ + "'", nullptr);
    } else {
      chmod(folder_.c_str(), 0755);
    }
  }
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;

 private:
  std::string path_;
  std::string folder_;
};
