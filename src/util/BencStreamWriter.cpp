#include "util/BencStreamWriter.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "crypto/CryptoFactory.h"
#include "fs/util/GuardedFile.h"
#include "logging/Log.h"
#include "net/util/SockAddr.h"
#include "util/Bencoding.h"

BencStreamWriter::BencStreamWriter() {
  buffer_.reserve(kInitialReserve);
}

void BencStreamWriter::Append(const void* data, size_t length) {
  if (length == 0) return;
  const size_t needed = buffer_.size() + length;
  if (needed > buffer_.capacity()) buffer_.reserve(std::max(needed, 2 * buffer_.capacity()));
  const auto* bytes = static_cast<const unsigned char*>(data);
  buffer_.insert(buffer_.end(), bytes, bytes + length);
}

// The full length is written: content of 2 GiB or more keeps its true length
// rather than wrapping to a negative number.
void BencStreamWriter::AppendLength(size_t length) {
  char text[24];
  char* end = std::to_chars(text, text + sizeof(text) - 1, length).ptr;
  *end++ = ':';
  Append(text, static_cast<size_t>(end - text));
}

template <typename Integer>
void BencStreamWriter::AppendInteger(Integer value) {
  char text[24];
  text[0] = 'i';
  char* end = std::to_chars(text + 1, text + sizeof(text) - 1, value).ptr;
  *end++ = 'e';
  Append(text, static_cast<size_t>(end - text));
}

BencStreamWriter& BencStreamWriter::AppendRaw(const void* data, int32_t length) {
  if (length < 0) {
    ASSERT_FAILED();
    return *this;
  }
  Append(data, static_cast<size_t>(length));
  return *this;
}

BencStreamWriter& BencStreamWriter::AddToken(const char* token) {
  Append(token, strlen(token));
  return *this;
}

BencStreamWriter& BencStreamWriter::AddString(const char* text) {
  if (text == nullptr) ASSERT_FATAL();
  const size_t length = strlen(text);
  AppendLength(length);
  Append(text, length);
  return *this;
}

BencStreamWriter& BencStreamWriter::AddBytes(const void* data, int32_t length) {
  if (length < 0) {
    ASSERT_FAILED();
    return *this;
  }
  AppendLength(static_cast<size_t>(length));
  Append(data, static_cast<size_t>(length));
  return *this;
}

BencStreamWriter& BencStreamWriter::AddByteVector(const ByteVector& bytes) {
  AppendLength(bytes.size());
  Append(bytes.data(), bytes.size());
  return *this;
}

BencStreamWriter& BencStreamWriter::AddInt(int32_t value) {
  AppendInteger(value);
  return *this;
}

BencStreamWriter& BencStreamWriter::AddInt64(int64_t value) {
  AppendInteger(value);
  return *this;
}

// Written as unsigned: a value above the signed range keeps its true digits.
BencStreamWriter& BencStreamWriter::AddUInt64(uint64_t value) {
  AppendInteger(value);
  return *this;
}

BencStreamWriter& BencStreamWriter::AddLongLong(long long value) {
  AppendInteger(value);
  return *this;
}

BencStreamWriter& BencStreamWriter::AddEntity(const BencEntity& value) {
  Bencoding::SerializeTo(buffer_, value);
  return *this;
}

BencStreamWriter& BencStreamWriter::AddAddress(const SockAddr& address) {
  uint8_t compact[SockAddr::kMaxCompactSize];
  const size_t length = address.ToCompact(compact, true);
  AppendLength(length);
  Append(compact, length);
  return *this;
}

BencStreamWriter& BencStreamWriter::AddWriter(const BencStreamWriter& other) {
  if (other.error_ != 0) {
    error_ = other.error_;
    return *this;
  }
  AppendLength(other.buffer_.size());
  Append(other.buffer_.data(), other.buffer_.size());
  return *this;
}

ByteVector BencStreamWriter::TakeBuffer() {
  if (error_ != 0) return ByteVector();
  ByteVector taken = std::move(buffer_);
  buffer_ = ByteVector();
  return taken;
}

int32_t BencStreamWriter::CopyTo(ByteVector& out) const {
  if (error_ == 0) out = buffer_;
  return error_;
}

void BencStreamWriter::AppendTo(ByteVector& out) const {
  out.insert(out.end(), buffer_.begin(), buffer_.end());
}

ByteVector BencStreamWriter::Sha1() const {
  const std::unique_ptr<BaseHash> hash = CreateSha1();
  hash->Update(buffer_);
  ByteVector digest;
  digest.resize(hash->GetDigestSize());
  if (!hash->Final(digest.data(), digest.size())) return ByteVector();
  return digest;
}

bool BencStreamWriter::SaveToFile(const std::string& path, int* systemError) const {
  if (error_ != 0) {
    if (systemError != nullptr) *systemError = EINVAL;
    return false;
  }
  return SaveGuardedBencodedFile(path, buffer_.data(), buffer_.size(), systemError);
}
