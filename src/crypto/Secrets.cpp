#include "crypto/Secrets.h"

#include <cstring>
#include <utility>

#include "crypto/AppSecrets.h"
#include "logging/LogSecrets.h"
#include "util/Base64.h"
#include "util/string/StringUtil.h"

namespace Secrets {

namespace {

constexpr unsigned char kWipePattern = 0xAA;

// Whether the text's bytes sit inside the std::string object (the small-string
// buffer), so that a move copies them instead of handing a buffer over.
bool IsInlineText(const std::string& text) {
  static const size_t inlineCapacity = std::string().capacity();
  return text.capacity() <= inlineCapacity;
}

// Moves from into into, whose content was already wiped, and leaves from
// empty with no clear byte behind: inline bytes are copied and wiped where
// they were. A moved heap buffer may leave into's old (wiped) buffer with from.
void TakeText(std::string& into, std::string& from) {
  if (IsInlineText(from)) {
    into.assign(from);
    WipeMemory(from.data(), from.size());
  } else {
    into = std::move(from);
  }
  from.clear();
}

}  // namespace

void WipeMemory(void* data, size_t length) {
  if (length == 0) return;
  memset(data, kWipePattern, length);
  // Tells the compiler the bytes are read afterwards, so that a wipe just
  // before the memory is freed or goes out of scope is not dropped as a dead
  // store.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// ---- Texts

SecretWrapper<std::string>::SecretWrapper() {
  AppSecrets::RegisterSecret(this);
}

SecretWrapper<std::string>::SecretWrapper(std::string&& text) {
  AppSecrets::RegisterSecret(this);
  TakeText(text_, text);
  LogSecrets::Instance().Add(text_);
}

SecretWrapper<std::string>::SecretWrapper(const std::string& text) : text_(text) {
  AppSecrets::RegisterSecret(this);
  LogSecrets::Instance().Add(text_);
}

SecretWrapper<std::string>::SecretWrapper(const char* text, size_t length) : text_(text, length) {
  AppSecrets::RegisterSecret(this);
  LogSecrets::Instance().Add(text_);
}

SecretWrapper<std::string>::SecretWrapper(const SecretWrapper& other)
    : Secret(other), text_(other.text_), unreadable_(other.unreadable_) {
  AppSecrets::RegisterSecret(this);
  LogSecrets::Instance().Add(text_);
}

// The other's registration with the log passes to this holder with the text.
SecretWrapper<std::string>::SecretWrapper(SecretWrapper&& other) noexcept : Secret(other) {
  AppSecrets::RegisterSecret(this);
  TakeText(text_, other.text_);
  unreadable_ = std::move(other.unreadable_);
  other.unreadable_.clear();
}

SecretWrapper<std::string>& SecretWrapper<std::string>::operator=(const SecretWrapper& other) {
  if (this == &other) return *this;
  Discard();
  text_ = other.text_;
  unreadable_ = other.unreadable_;
  LogSecrets::Instance().Add(text_);
  return *this;
}

SecretWrapper<std::string>& SecretWrapper<std::string>::operator=(SecretWrapper&& other) noexcept {
  if (this == &other) return *this;
  Discard();
  TakeText(text_, other.text_);
  unreadable_ = std::move(other.unreadable_);
  other.unreadable_.clear();
  return *this;
}

SecretWrapper<std::string>::~SecretWrapper() {
  LogSecrets::Instance().Remove(text_);
  AppSecrets::UnregisterSecret(this);
}

void SecretWrapper<std::string>::Wipe() {
  WipeMemory(text_.data(), text_.size());
}

void SecretWrapper<std::string>::Discard() {
  LogSecrets::Instance().Remove(text_);
  Wipe();
  unreadable_.clear();
}

void SecretWrapper<std::string>::Assign(std::string&& text) {
  Discard();
  TakeText(text_, text);
  LogSecrets::Instance().Add(text_);
}

void SecretWrapper<std::string>::Append(std::string_view text) {
  unreadable_.clear();
  LogSecrets& logged = LogSecrets::Instance();
  logged.Remove(text_);
  if (text_.size() + text.size() < text_.capacity()) {
    text_.append(text);
  } else {
    std::string grown;
    grown.reserve(text_.size() + text.size());
    grown.append(text_).append(text);
    Wipe();
    TakeText(text_, grown);
  }
  logged.Add(text_);
}

void SecretWrapper<std::string>::Clear() {
  Discard();
  text_.clear();
}

bool SecretWrapper<std::string>::operator==(const SecretWrapper& other) const {
  return text_ == other.text_ && unreadable_ == other.unreadable_;
}

String String::FromStored(std::string_view stored) {
  return FromStored(stored, AppSecrets::Instance());
}

String String::FromStored(std::string_view stored, AppSecrets& secrets) {
  String text;
  text.AssignStored(stored, secrets);
  return text;
}

String String::Trimmed() const {
  size_t begin = 0;
  size_t end = text_.size();
  while (begin < end && IsTrimSpace(text_[begin])) ++begin;
  while (end > begin && IsTrimSpace(text_[end - 1])) --end;
  return String(text_.data() + begin, end - begin);
}

std::string String::ToStored() const {
  return ToStored(AppSecrets::Instance());
}

std::string String::ToStored(AppSecrets& secrets) const {
  if (IsUnreadable()) return unreadable_;
  if (!secrets.HasKey()) return text_;
  return Base64EncodeString(secrets.Encrypt(text_.data(), text_.size()));
}

void String::AssignStored(std::string_view stored) {
  AssignStored(stored, AppSecrets::Instance());
}

void String::AssignStored(std::string_view stored, AppSecrets& secrets) {
  Discard();
  text_.clear();
  if (!secrets.HasKey()) {
    text_.assign(stored);
    LogSecrets::Instance().Add(text_);
    return;
  }
  const ByteVector encrypted = DecodeBase64(std::string(stored));
  Blob clear;
  if (!secrets.TryDecrypt(encrypted.data(), encrypted.size(), clear)) {
    unreadable_.assign(stored);
    return;
  }
  const auto* bytes = reinterpret_cast<const char*>(clear.data());
  const void* zero = memchr(bytes, 0, clear.size());
  const size_t length =
      zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : clear.size();
  std::string decrypted(bytes, length);
  TakeText(text_, decrypted);
  LogSecrets::Instance().Add(text_);
}

// ---- Bytes

SecretWrapper<ByteVector>::SecretWrapper() {
  AppSecrets::RegisterSecret(this);
}

SecretWrapper<ByteVector>::SecretWrapper(ByteVector&& bytes) {
  AppSecrets::RegisterSecret(this);
  bytes_ = std::move(bytes);
  bytes.clear();
}

SecretWrapper<ByteVector>::SecretWrapper(const SecretWrapper& other)
    : Secret(other), bytes_(other.bytes_), unreadable_(other.unreadable_) {
  AppSecrets::RegisterSecret(this);
}

SecretWrapper<ByteVector>::SecretWrapper(SecretWrapper&& other) noexcept : Secret(other) {
  AppSecrets::RegisterSecret(this);
  bytes_ = std::move(other.bytes_);
  other.bytes_.clear();
  unreadable_ = std::move(other.unreadable_);
  other.unreadable_.clear();
}

SecretWrapper<ByteVector>& SecretWrapper<ByteVector>::operator=(const SecretWrapper& other) {
  if (this == &other) return *this;
  Discard();
  // A larger source gets a new buffer of exactly its size; otherwise the
  // (wiped) buffer is reused.
  bytes_ = other.bytes_;
  unreadable_ = other.unreadable_;
  return *this;
}

SecretWrapper<ByteVector>& SecretWrapper<ByteVector>::operator=(SecretWrapper&& other) noexcept {
  if (this == &other) return *this;
  Discard();
  bytes_ = std::move(other.bytes_);
  other.bytes_.clear();
  unreadable_ = std::move(other.unreadable_);
  other.unreadable_.clear();
  return *this;
}

SecretWrapper<ByteVector>::~SecretWrapper() {
  AppSecrets::UnregisterSecret(this);
}

void SecretWrapper<ByteVector>::Wipe() {
  WipeMemory(bytes_.data(), bytes_.size());
}

void SecretWrapper<ByteVector>::Discard() {
  Wipe();
  unreadable_.clear();
}

void SecretWrapper<ByteVector>::Assign(ByteVector&& bytes) {
  Discard();
  bytes_ = std::move(bytes);
  bytes.clear();
}

void SecretWrapper<ByteVector>::Resize(size_t size) {
  unreadable_.clear();
  const size_t current = bytes_.size();
  if (size == current) return;
  if (size < current) {
    WipeMemory(bytes_.data() + size, current - size);
    bytes_.resize(size);
    return;
  }
  ByteVector grown;
  grown.reserve(size);
  grown.assign(bytes_.begin(), bytes_.end());
  grown.resize(size);
  Wipe();
  bytes_ = std::move(grown);
}

void SecretWrapper<ByteVector>::Append(const void* data, size_t length) {
  if (length == 0) return;
  const size_t old = bytes_.size();
  Resize(old + length);
  memcpy(bytes_.data() + old, data, length);
}

bool SecretWrapper<ByteVector>::operator==(const SecretWrapper& other) const {
  return bytes_ == other.bytes_ && unreadable_ == other.unreadable_;
}

Blob Blob::FromStored(const ByteVector& stored) {
  return FromStored(stored, AppSecrets::Instance());
}

Blob Blob::FromStored(const ByteVector& stored, AppSecrets& secrets) {
  Blob bytes;
  if (!secrets.TryDecrypt(stored.data(), stored.size(), bytes)) bytes.unreadable_ = stored;
  return bytes;
}

ByteVector Blob::ToStored() const {
  return ToStored(AppSecrets::Instance());
}

ByteVector Blob::ToStored(AppSecrets& secrets) const {
  if (IsUnreadable()) return unreadable_;
  return secrets.Encrypt(bytes_.data(), bytes_.size());
}

}  // namespace Secrets
