#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "fs/DirectoryEnumImplBase.h"

// Holds a folder enumerator while it has something to give: it keeps one
// only when the enumerator is valid, and lets it go when MoveNext answers
// false. Empty when the folder had nothing (or was never opened). One thread
// at a time.
class DirectoryEnum {
 public:
  DirectoryEnum() = default;

  // A local enumerator of path (DirectoryEnumImpl), for code that lists
  // local folders without a bridge.
  void OpenLocal(std::string_view path, uint32_t options);
  // Takes any enumerator under the same rule: true when it is kept (it
  // stands on an entry or holds an error), false for a listing that ended
  // cleanly before its first entry.
  bool Init(std::shared_ptr<DirectoryEnumImplBase> impl);
  // False, and empty from then on, at the end.
  bool MoveNext();

  bool IsEmpty() const { return impl_ == nullptr; }
  // The enumerator, for its name, type and error; null when empty.
  DirectoryEnumImplBase* Get() const { return impl_.get(); }
  DirectoryEnumImplBase* operator->() const { return impl_.get(); }

 private:
  std::shared_ptr<DirectoryEnumImplBase> impl_;
};
