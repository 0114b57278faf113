#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/TempFolder.h"

// Keeps one file or folder from being deleted for the object's lifetime: the
// immutable flag for the superuser, whom permissions do not stop, else a
// read-only parent folder. The flag goes again with the object, so a failed
// assertion cannot leave behind a tree nobody may delete.
class Undeletable {
 public:
  // How a file system that refuses the immutable flag is taken.
  enum class OnRefusal {
    kFail,    // the test fails there
    kReport,  // IsHeld and Refusal say so, for the test to skip
  };

  explicit Undeletable(std::string path, OnRefusal onRefusal = OnRefusal::kFail)
      : path_(std::move(path)), folder_(path_.substr(0, path_.rfind('/'))) {
    if (geteuid() == 0) {
      held_ = RunCommand("chattr +i '" + path_ + "' 2>&1", &refusal_) == 0;
      if (!held_) {
        std::string type;
        RunCommand("stat -f -c %T '" + folder_ + "'", &type);
        refusal_ = "chattr +i refused on " + type + ": " + refusal_;
      }
    } else {
      held_ = chmod(folder_.c_str(), 0555) == 0;
      if (!held_) refusal_ = "chmod 0555 of " + folder_ + " refused";
    }
    if (onRefusal == OnRefusal::kFail) {
      EXPECT_TRUE(held_) << refusal_;
    }
  }
  ~Undeletable() {
    if (!held_) return;
    if (geteuid() == 0) {
      RunCommand("chattr -i '" + path_ + "'", nullptr);
    } else {
      chmod(folder_.c_str(), 0755);
    }
  }
  Undeletable(const Undeletable&) = delete;
  Undeletable& operator=(const Undeletable&) = delete;

  bool IsHeld() const { return held_; }
  // Why the entry could not be held; empty when it is.
  const std::string& Refusal() const { return held_ ? kNone : refusal_; }

 private:
  static inline const std::string kNone;
  std::string path_;
  std::string folder_;
  bool held_ = false;
  std::string refusal_;
};
