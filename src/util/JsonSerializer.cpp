#include "util/JsonSerializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "fs/util/AtomicSave.h"
#include "logging/Log.h"
#include "net/util/SockAddr.h"
#include "util/BencJsonWriter.h"
#include "util/posix/PosixUtil.h"

namespace {

template <typename Integer>
void AppendDecimal(ByteVector& out, Integer value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  out.insert(out.end(), text, result.ptr);
}

bool FileHolds(const std::string& path, const ByteVector& expected) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ByteVector content;
  unsigned char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    content.insert(content.end(), buffer, buffer + got);
    if (content.size() > expected.size()) break;
  }
  close(fd);
  return ok && content == expected;
}

// The text goes to "<path>.new", reaches the disk and is read back before it
// takes the file's name; the previous file is kept as "<path>.old".
bool SaveTextSafely(const std::string& path, const ByteVector& text) {
  AtomicSaveOptions options;
  options.temporarySuffix = ".new";
  options.keptSuffix = ".old";
  options.write = [&text](int descriptor) {
    return WriteAll(descriptor, text.data(), text.size());
  };
  options.check = [&text](const std::string& temporary) {
    return FileHolds(temporary, text) ? 0 : EIO;
  };
  return SaveAtomically(path, options);
}

}  // namespace

JsonSerializer::JsonSerializer(ByteVector&& output) : output_(std::move(output)) {
  states_.push_back(kTopLevel);
}

void JsonSerializer::Append(const char* bytes, size_t length) {
  output_.insert(output_.end(), bytes, bytes + length);
}

void JsonSerializer::AppendEscaped(const char* bytes, size_t length) {
  if (bytes == nullptr) length = 0;
  BencJson::AppendEscapedString(bytes, length,
                                [this](const char* piece, size_t size) { Append(piece, size); });
}

void JsonSerializer::AdvanceParent() {
  if (states_.back() == kValueDue) states_.pop_back();
  if (states_.back() == kObjectStart) states_.back() = kObject;
  if (states_.back() == kArrayStart) states_.back() = kArray;
}

bool JsonSerializer::StartValue() {
  switch (states_.back()) {
    case kArrayStart:
      states_.back() = kArray;
      return true;
    case kArray:
      Append(',');
      return true;
    case kValueDue:
      AdvanceParent();
      return true;
    default:
      return false;
  }
}

JsonSerializer& JsonSerializer::Begin(char bracket, State state) {
  switch (states_.back()) {
    case kArray:
      Append(',');
      break;
    case kValueDue:
      AdvanceParent();
      break;
    default:
      // In an array without elements the array moves on when this
      // container closes.
      break;
  }
  Append(bracket);
  states_.push_back(state);
  return *this;
}

JsonSerializer& JsonSerializer::End(char bracket) {
  if (states_.size() <= 1) {
    // Nothing is open: a caller's mistake, kept out of the text.
    ASSERT_FAILED();
    return *this;
  }
  Append(bracket);
  states_.pop_back();
  if (states_.back() == kObjectStart) states_.back() = kObject;
  if (states_.back() == kArrayStart) states_.back() = kArray;
  return *this;
}

JsonSerializer& JsonSerializer::BeginObject() {
  return Begin('{', kObjectStart);
}

JsonSerializer& JsonSerializer::EndObject() {
  return End('}');
}

JsonSerializer& JsonSerializer::BeginArray() {
  return Begin('[', kArrayStart);
}

JsonSerializer& JsonSerializer::EndArray() {
  return End(']');
}

JsonSerializer& JsonSerializer::WriteString(const char* bytes, size_t length) {
  switch (states_.back()) {
    case kObject:
      Append(',');
      [[fallthrough]];
    case kObjectStart:
      AppendEscaped(bytes, length);
      Append(':');
      states_.push_back(kValueDue);
      break;
    default:
      if (StartValue()) AppendEscaped(bytes, length);
      break;
  }
  return *this;
}

JsonSerializer& JsonSerializer::WriteString(std::string_view text) {
  return WriteString(text.data(), text.size());
}

JsonSerializer& JsonSerializer::WriteString(const ByteVector& bytes) {
  return WriteString(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

JsonSerializer& JsonSerializer::WriteString(const SockAddr& address) {
  uint8_t compact[SockAddr::kMaxCompactSize];
  const size_t length = address.ToCompact(compact, true);
  return WriteString(reinterpret_cast<const char*>(compact), length);
}

JsonSerializer& JsonSerializer::WriteCString(const char* text) {
  return WriteString(text, text != nullptr ? strlen(text) : 0);
}

JsonSerializer& JsonSerializer::WriteBool(bool value) {
  return WriteRaw(value ? "true" : "false", value ? 4 : 5);
}

JsonSerializer& JsonSerializer::WriteInt(int32_t value) {
  if (StartValue()) AppendDecimal(output_, value);
  return *this;
}

JsonSerializer& JsonSerializer::WriteUInt(uint32_t value) {
  if (StartValue()) AppendDecimal(output_, value);
  return *this;
}

JsonSerializer& JsonSerializer::WriteInt64(int64_t value) {
  if (StartValue()) AppendDecimal(output_, value);
  return *this;
}

JsonSerializer& JsonSerializer::WriteRaw(const char* text, size_t length) {
  if (text != nullptr && StartValue()) Append(text, length);
  return *this;
}

JsonSerializer& JsonSerializer::WriteRaw(const ByteVector& text) {
  return WriteRaw(reinterpret_cast<const char*>(text.data()), text.size());
}

JsonSerializer& JsonSerializer::WriteRaw(const ByteVector* text) {
  return text != nullptr ? WriteRaw(*text) : WriteRaw(nullptr, 0);
}

bool JsonSerializer::Reopen() {
  const bool object = output_.size() >= 2 && output_.front() == '{' && output_.back() == '}';
  const bool array = output_.size() >= 2 && output_.front() == '[' && output_.back() == ']';
  if (!object && !array) {
    ASSERT_FAILED();
    return false;
  }
  output_.pop_back();
  const bool empty = output_.size() == 1;
  if (object) {
    states_.push_back(empty ? kObjectStart : kObject);
  } else {
    states_.push_back(empty ? kArrayStart : kArray);
  }
  return true;
}

JsonSerializer& JsonSerializer::FinishValue() {
  AdvanceParent();
  return *this;
}

bool JsonSerializer::SaveToFile(const char* path) const {
  return path != nullptr && SaveTextSafely(path, output_);
}

JsonSerializer::ObjectScope::ObjectScope(JsonSerializer& writer) : writer_(writer) {
  writer_.BeginObject();
}

JsonSerializer::ObjectScope::ObjectScope(JsonSerializer& writer, std::string_view key)
    : writer_(writer) {
  writer_.WriteString(key).BeginObject();
}

JsonSerializer::ObjectScope::~ObjectScope() {
  writer_.EndObject();
}

JsonSerializer::ArrayScope::ArrayScope(JsonSerializer& writer) : writer_(writer) {
  writer_.BeginArray();
}

JsonSerializer::ArrayScope::ArrayScope(JsonSerializer& writer, std::string_view key)
    : writer_(writer) {
  writer_.WriteString(key).BeginArray();
}

JsonSerializer::ArrayScope::~ArrayScope() {
  writer_.EndArray();
}
