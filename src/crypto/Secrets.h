#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/ByteVector.h"

class AppSecrets;

namespace Secrets {

// Sets every byte of [data, data + length) to 0xAA, the wipe pattern, in a way
// the compiler keeps even right before the memory is released. A length of 0
// writes nothing.
void WipeMemory(void* data, size_t length);

// A holder of secret bytes. While it lives it is listed in the registry of
// AppSecrets, which can wipe every live secret at once (crash, exit). A
// secret text is also registered with the log (LogSecrets) while held, so
// that no log line shows it, whoever quotes it. Every
// holder wipes its content before that memory is reused or released: on
// reassignment, growth and destruction. A holder is used by one thread at a
// time; the registry may wipe it from another.
class Secret {
 public:
  virtual ~Secret() = default;
  // Overwrites the held bytes with the wipe pattern; the holder stays usable
  // and keeps its length.
  virtual void Wipe() = 0;

 protected:
  Secret() = default;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
};

template <typename Value>
class SecretWrapper;

// A secret text (any bytes). A holder given a stored form that cannot be
// decrypted (a key that is not the one it was stored under, damaged text)
// holds an empty text and keeps that stored form, which ToStored gives back
// unchanged: a start without the right key never overwrites a credential.
template <>
class SecretWrapper<std::string> : public Secret {
 public:
  SecretWrapper();
  // Takes the text over. A text short enough to live inside the std::string
  // object itself cannot hand its buffer over, so its bytes are copied and
  // wiped where they were: no clear copy stays behind in the source.
  explicit SecretWrapper(std::string&& text);
  explicit SecretWrapper(const std::string& text);
  SecretWrapper(const char* text, size_t length);
  SecretWrapper(const SecretWrapper& other);
  // The other is left empty (and still registered).
  SecretWrapper(SecretWrapper&& other) noexcept;
  SecretWrapper& operator=(const SecretWrapper& other);
  SecretWrapper& operator=(SecretWrapper&& other) noexcept;
  ~SecretWrapper() override;

  // Overwrites the text's current length (not its capacity).
  void Wipe() override;

  void Assign(std::string&& text);
  void Append(std::string_view text);
  // Wipes, then empties.
  void Clear();

  bool operator==(const SecretWrapper& other) const;
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  const std::string& Text() const { return text_; }
  // True while the holder keeps a stored form it could not decrypt.
  bool IsUnreadable() const { return !unreadable_.empty(); }

 protected:
  // Wipes the current text and forgets a kept stored form: the first step of
  // every change of content.
  void Discard();

  std::string text_;
  std::string unreadable_;
};

// Secret bytes in a ByteVector (its buffer from Memory::Alloc). Stored forms
// that cannot be decrypted are kept as for texts.
template <>
class SecretWrapper<ByteVector> : public Secret {
 public:
  SecretWrapper();
  // Takes the buffer over; bytes is left empty.
  explicit SecretWrapper(ByteVector&& bytes);
  // A new buffer of exactly the other's size.
  SecretWrapper(const SecretWrapper& other);
  SecretWrapper(SecretWrapper&& other) noexcept;
  SecretWrapper& operator=(const SecretWrapper& other);
  SecretWrapper& operator=(SecretWrapper&& other) noexcept;
  ~SecretWrapper() override;

  // Overwrites the bytes from the first to the last element.
  void Wipe() override;

  void Assign(ByteVector&& bytes);
  // Growth moves the bytes to a new buffer of exactly size bytes (the old one
  // wiped); added bytes are zero. Shrinking keeps the buffer and wipes the
  // bytes it drops.
  void Resize(size_t size);
  void Append(const void* data, size_t length);

  bool operator==(const SecretWrapper& other) const;
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  const unsigned char* data() const { return bytes_.data(); }
  // For filling the bytes after Resize.
  unsigned char* data() { return bytes_.data(); }
  const ByteVector& Bytes() const { return bytes_; }
  bool IsUnreadable() const { return !unreadable_.empty(); }

 protected:
  void Discard();

  ByteVector bytes_;
  ByteVector unreadable_;
};

// The secret text type of the whole agent.
class String final : public SecretWrapper<std::string> {
 public:
  using SecretWrapper::SecretWrapper;
  String() = default;

  // A holder of the text that stored names (see AssignStored).
  static String FromStored(std::string_view stored);
  static String FromStored(std::string_view stored, AppSecrets& secrets);

  // A copy without leading and trailing spaces, tabs, carriage returns and
  // line feeds.
  String Trimmed() const;

  // The form in which the agent stores the text: with a settings key, the
  // Base64 of its encryption; without one, the text itself. A kept stored
  // form comes back unchanged. The one-argument forms use the given key
  // state, the others the process's (AppSecrets::Instance).
  std::string ToStored() const;
  std::string ToStored(AppSecrets& secrets) const;
  // Replaces the content by what stored names: without a key, stored itself;
  // with one, the decrypted bytes up to the first zero byte, or an empty text
  // keeping stored when it cannot be decrypted.
  void AssignStored(std::string_view stored);
  void AssignStored(std::string_view stored, AppSecrets& secrets);
};

// The secret byte-string type.
class Blob final : public SecretWrapper<ByteVector> {
 public:
  using SecretWrapper::SecretWrapper;
  Blob() = default;

  // The encrypted bytes with a settings key, a copy without one; a kept
  // stored form comes back unchanged.
  static Blob FromStored(const ByteVector& stored);
  static Blob FromStored(const ByteVector& stored, AppSecrets& secrets);
  ByteVector ToStored() const;
  ByteVector ToStored(AppSecrets& secrets) const;
};

}  // namespace Secrets
