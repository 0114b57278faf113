#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ByteVector.h"

class SockAddr;

// Writes compact JSON straight into a ByteVector, token by token, without a
// value tree: callers open objects and arrays and write keys and values in
// order; the writer puts in the commas and colons from a stack of nesting
// states. Strings are escaped as BencJson::WriteEscapedString escapes them.
//
// A call that does not fit the state (a value or string at the top level, a
// value in an object before its key) writes nothing. Every write returns the
// writer, so calls chain. One thread.
class JsonSerializer {
 public:
  // Opens an object (or array), after its key when one is given, and closes
  // it when it goes out of scope.
  class ObjectScope {
   public:
    explicit ObjectScope(JsonSerializer& writer);
    ObjectScope(JsonSerializer& writer, std::string_view key);
    ~ObjectScope();
    ObjectScope(const ObjectScope&) = delete;
    ObjectScope& operator=(const ObjectScope&) = delete;

   private:
    JsonSerializer& writer_;
  };
  class ArrayScope {
   public:
    explicit ArrayScope(JsonSerializer& writer);
    ArrayScope(JsonSerializer& writer, std::string_view key);
    ~ArrayScope();
    ArrayScope(const ArrayScope&) = delete;
    ArrayScope& operator=(const ArrayScope&) = delete;

   private:
    JsonSerializer& writer_;
  };

  // The text is appended to what output already holds.
  explicit JsonSerializer(ByteVector&& output);

  JsonSerializer& BeginObject();
  JsonSerializer& EndObject();
  JsonSerializer& BeginArray();
  JsonSerializer& EndArray();

  // A key in an object, a value in an array or after a key.
  JsonSerializer& WriteString(std::string_view text);
  JsonSerializer& WriteString(const char* bytes, size_t length);
  JsonSerializer& WriteString(const ByteVector& bytes);
  // The address's compact bytes with its port, escaped like any bytes.
  JsonSerializer& WriteString(const SockAddr& address);
  JsonSerializer& WriteCString(const char* text);

  JsonSerializer& WriteBool(bool value);
  JsonSerializer& WriteInt(int32_t value);
  JsonSerializer& WriteUInt(uint32_t value);
  JsonSerializer& WriteInt64(int64_t value);
  // Bytes that are already a JSON value (a number, a literal, a text written
  // earlier), as a value.
  JsonSerializer& WriteRaw(const char* text, size_t length);
  JsonSerializer& WriteRaw(const ByteVector& text);
  JsonSerializer& WriteRaw(const ByteVector* text);

  // Reopens the finished object or array that the text holds, so that more
  // members or elements follow its last one. False, with a non-fatal
  // assertion and nothing changed, when the text is not an object or array.
  bool Reopen();
  // Marks the value after a key, or an element of an array, as written (for
  // a value that was written by other means).
  JsonSerializer& FinishValue();

  const ByteVector& Text() const { return output_; }
  // Moves the text out; the writer is left with an empty text.
  ByteVector TakeText() { return std::move(output_); }
  void CopyTo(ByteVector& out) const { out = output_; }
  // Saves the text to the file as a whole: the file holds either its old
  // content or this text, never a part of it.
  bool SaveToFile(const char* path) const;

 private:
  enum State : uint8_t {
    kTopLevel = 0,
    kObjectStart = 1,  // no member yet
    kObject = 2,       // after a member
    kArrayStart = 3,   // no element yet
    kArray = 4,        // after an element
    kValueDue = 5,     // after a key and its colon
  };

  JsonSerializer& Begin(char bracket, State state);
  JsonSerializer& End(char bracket);
  // Writes the separator that a value needs here and moves the state on;
  // false where no value may go.
  bool StartValue();
  void AdvanceParent();
  void Append(char c) { output_.push_back(static_cast<unsigned char>(c)); }
  void Append(const char* bytes, size_t length);
  void AppendEscaped(const char* bytes, size_t length);

  ByteVector output_;
  std::vector<State> states_;
};
