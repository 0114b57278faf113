#pragma once

#include <string>

// Base of value objects that have a text form. The formatter's %O and the log
// print objects through it.
class StringSerializable {
 public:
  virtual ~StringSerializable() = default;
  virtual std::string ToString() const = 0;
  // The form used in debug output; most classes print the same text.
  virtual std::string ToDebugString() const { return ToString(); }
};

// The form "%O" takes, for an object made at the call: the log reads it
// through a pointer, never through varargs.
inline const StringSerializable* Obj(const StringSerializable& value) {
  return &value;
}
