#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crypto/Secrets.h"
#include "util/ByteVector.h"

// A folder secret: the text people share to give another agent a folder,
// read-write or read-only, from which every agent derives the same share id
// (the folder's identity on the network) and key material. Three text
// formats live side by side, each a class below; CreateSyncSecret finds the
// one that accepts a text. Every byte of the text and of what is derived from
// it lives in Secrets holders, wiped when released. A secret is settled by its
// constructor and then only read; it is shared by shared pointer and read by
// any thread.
class SyncSecret {
 public:
  enum AccessMode : int32_t { kInvalid = 0, kReadWrite = 1, kReadOnly = 2 };

  virtual ~SyncSecret() = default;
  SyncSecret(const SyncSecret&) = delete;
  SyncSecret& operator=(const SyncSecret&) = delete;

  bool IsValid() const { return accessMode_ != kInvalid; }
  bool IsReadWrite() const { return accessMode_ == kReadWrite; }
  int32_t GetAccessMode() const { return accessMode_; }
  // 20 bytes (version 2) or 32 (versions 1 and 4); empty when the text gave
  // too few key bytes to derive one.
  const ByteVector& GetShareId() const { return shareId_; }
  const std::string& GetHost() const { return host_; }
  // The text followed by "@" and the host when there is one: the text as
  // given.
  Secrets::String GetSecretWithHost() const;

  // A new version 2 read-write text, "A" and the Base32 text of 20 bytes of
  // the system's random source; empty when the source gives fewer.
  static Secrets::String GenerateNew();
  // The prefix followed by the Base32 text of the bytes.
  static Secrets::String EncodeWithPrefix(const std::string& prefix, const Secrets::Blob& bytes);

 protected:
  // Takes the text; a host after its first "@" is split off.
  explicit SyncSecret(const Secrets::String& given);

  Secrets::String text_;
  Secrets::Blob seed_;
  Secrets::Blob readOnlyKey_;
  Secrets::Blob keyMaterial_;
  ByteVector shareId_;
  std::string host_;
  int32_t accessMode_ = kInvalid;
};

// "G" (read-write: an Ed25519 seed) or "H" (read-only key) and 52 Base32
// characters; share ids and digests by SHA-256.
class SyncSecret_v4 final : public SyncSecret {
 public:
  explicit SyncSecret_v4(const Secrets::String& given);

 private:
  Secrets::Blob keyPair_;
  Secrets::Blob publicKey_;
};

// "A" (read-write) or "B" (read-only) and 32 Base32 characters; SHA-1.
class SyncSecret_v2 final : public SyncSecret {
 public:
  explicit SyncSecret_v2(const Secrets::String& given);

 private:
  Secrets::Blob keyPair_;
  Secrets::Blob publicKey_;
};

// The oldest texts: 32 Base32 characters (read-write), "R" and 32 (read-only),
// or more than 40 characters of Base64 (read-only behind "RONLY").
class SyncSecret_v1 final : public SyncSecret {
 public:
  explicit SyncSecret_v1(const Secrets::String& given);
};

// The secret of the first version that accepts the text (4, then 2, then 1);
// none, logged with the text's first character and length, when none does.
std::shared_ptr<SyncSecret> CreateSyncSecret(const Secrets::String& text);
std::shared_ptr<SyncSecret> CreateSyncSecretFromString(const std::string& text);
