#pragma once

#include <string_view>
#include <vector>

#include "fs/util/PathVector.h"

// The lock server's node of a locked path, as the shared-lock core events
// name it: the names from the first level below the folder's root down to
// the node, and the separator that joins them (no leading separator). The
// server's lock tree implements it; the events read it on the core thread
// while the node lives and keep a copy of the path, never the node.
class SharedLockNode {
 public:
  // Views valid while the node lives unchanged.
  virtual std::vector<std::string_view> GetPathComponents() const = 0;
  virtual char GetSeparator() const = 0;

 protected:
  SharedLockNode() = default;
  SharedLockNode(const SharedLockNode&) = default;
  SharedLockNode& operator=(const SharedLockNode&) = default;
  ~SharedLockNode() = default;
};

// A node named by the path a sync folder was told of, for the core events it
// fires; refers to the path, which outlives it.
class SharedLockPathNode final : public SharedLockNode {
 public:
  explicit SharedLockPathNode(const PathVector& path) : path_(path) {}
  std::vector<std::string_view> GetPathComponents() const override {
    return {path_.begin(), path_.end()};
  }
  char GetSeparator() const override { return path_.GetSeparator(); }

 private:
  const PathVector& path_;
};
