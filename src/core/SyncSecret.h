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
// it lives in Secrets holders, wiped when released; a secret's text is never
// logged. A secret is settled by its constructor; afterwards only
// SetPublicKey, MakeReadOnly and UpgradeFrom change it, on the core thread.
// It is shared by shared pointer.
//
// An operation that a secret's kind does not define (signing with a
// read-only secret, upgrading a version 1 secret, ...) is a caller's bug: it
// is reported as an assertion failure and leaves the secret unchanged.
class SyncSecret {
 public:
  enum AccessMode : int32_t { kInvalid = 0, kReadWrite = 1, kReadOnly = 2 };

  virtual ~SyncSecret() = default;
  SyncSecret(const SyncSecret&) = delete;
  SyncSecret& operator=(const SyncSecret&) = delete;

  bool IsValid() const { return accessMode_ != kInvalid; }
  bool IsReadWrite() const { return accessMode_ == kReadWrite; }
  // A read-write text of 33 characters beginning with "M"; no format the
  // constructors accept has that form.
  bool IsMasterForm() const;
  int32_t GetAccessMode() const { return accessMode_; }
  // 20 bytes (version 2) or 32 (versions 1 and 4); empty when the text gave
  // too few key bytes to derive one.
  const ByteVector& GetShareId() const { return shareId_; }
  const Secrets::Blob& GetKeyMaterial() const { return keyMaterial_; }
  const std::string& GetHost() const { return host_; }
  // A real secret text with no host after an "@".
  bool HasNoHost() const { return IsSecretFormat() && host_.empty(); }
  // False only for a stand-in that knows the share id alone.
  virtual bool IsSecretFormat() const { return true; }
  // The text followed by "@" and the host when there is one: the text as
  // given.
  Secrets::String GetSecretWithHost() const;
  // The same text and host.
  bool Equals(const SyncSecret& other) const;
  // 0 for texts beginning with "R", 1 for "A" and "B", 2 for "G" and "H";
  // any other text (version 1 read-write) counts as 0.
  int GetFormatGeneration() const;

  // The read-only text of the same folder, without the host.
  virtual Secrets::String DeriveReadOnly() const = 0;
  // The read-only text followed by "@" and the host when there is one.
  Secrets::String DeriveReadOnlyWithHost() const;
  std::string GetReadOnlySecretWithHost() const;
  // Turns a read-write secret into the read-only one of the same folder.
  virtual void MakeReadOnly();

  // The signature of the message; empty when this secret cannot sign.
  virtual ByteVector Sign(const ByteVector& message) const;
  virtual bool VerifySignature(const ByteVector& message, const ByteVector& signature) const;
  // Gives a read-only secret the public key its read-only key was hashed
  // from, so that it can verify; false when the key is not that one.
  virtual bool SetPublicKey(const Secrets::Blob& publicKey);
  virtual const Secrets::Blob& GetPublicKey() const;
  virtual bool HasSigningKey() const { return false; }
  // Whether the folder's writers sign what they change with a key pair (the
  // keyed formats): such a folder's entries count only with the read-write
  // key's signature, at a read-only agent too.
  virtual bool IsKeyed() const { return false; }
  // Whether signatures can be checked now: a keyed secret that holds the
  // public key (a read-only one once a peer or the stored folder gave it).
  virtual bool CanVerify() const { return false; }
  // Whether this agent may change the folder: a read-write secret with a key
  // pair to sign its changes; never a version 1 secret.
  bool HasWriteAccess() const { return HasSigningKey(); }
  // Takes over every field of another secret of the same version and share
  // id (a read-only folder given its read-write secret); false, and no
  // change, for any other.
  virtual bool UpgradeFrom(const std::shared_ptr<SyncSecret>& other);

  // A new version 2 read-write text, "A" and the Base32 text of 20 bytes of
  // the system's random source; empty when the source gives fewer.
  static Secrets::String GenerateNew();
  // A new version 4 read-write text, "G" and the Base32 text of 32 random
  // bytes; empty when the source gives fewer.
  static Secrets::String GenerateNewV4();
  // The prefix followed by the Base32 text of the bytes.
  static Secrets::String EncodeWithPrefix(const std::string& prefix, const Secrets::Blob& bytes);

 protected:
  SyncSecret() = default;
  // Takes the text; a host after its first "@" is split off.
  explicit SyncSecret(const Secrets::String& given);

  friend std::shared_ptr<SyncSecret> CreateSyncSecret(const Secrets::String& text);

  Secrets::String text_;
  // A read-write secret's read-only text (CreateSyncSecret derives it): a
  // secret the agent holds, which the log masks.
  Secrets::String readOnlyText_;
  Secrets::Blob seed_;
  Secrets::Blob readOnlyKey_;
  Secrets::Blob keyMaterial_;
  ByteVector shareId_;
  std::string host_;
  int32_t accessMode_ = kInvalid;
};

// What versions 2 and 4 share: the Ed25519 key pair of a read-write seed and
// a read-only key that is the digest of its public key.
class KeyedSyncSecret : public SyncSecret {
 public:
  struct Format;

  Secrets::String DeriveReadOnly() const override;
  ByteVector Sign(const ByteVector& message) const override;
  bool VerifySignature(const ByteVector& message, const ByteVector& signature) const override;
  bool SetPublicKey(const Secrets::Blob& publicKey) override;
  const Secrets::Blob& GetPublicKey() const override;
  bool HasSigningKey() const override { return IsReadWrite(); }
  bool IsKeyed() const override { return true; }
  bool CanVerify() const override;

 protected:
  KeyedSyncSecret(const Secrets::String& given, const Format& format);

  // The bytes that are signed and verified for a message.
  ByteVector SignedBytes(const ByteVector& message) const;

  const Format& format_;
  Secrets::Blob keyPair_;
  Secrets::Blob publicKey_;
};

// "G" (read-write: an Ed25519 seed) or "H" (read-only key) and 52 Base32
// characters; share ids and digests by SHA-256. Signs messages as they are.
class SyncSecret_v4 final : public KeyedSyncSecret {
 public:
  explicit SyncSecret_v4(const Secrets::String& given);
};

// "A" (read-write) or "B" (read-only) and 32 Base32 characters; SHA-1. Signs
// the SHA-1 digest of a message.
class SyncSecret_v2 final : public KeyedSyncSecret {
 public:
  explicit SyncSecret_v2(const Secrets::String& given);

  void MakeReadOnly() override;
  bool UpgradeFrom(const std::shared_ptr<SyncSecret>& other) override;
};

// The oldest texts: 32 Base32 characters (read-write), "R" and 32 (read-only),
// or more than 40 characters of Base64 (read-only behind "RONLY"). They have
// no key pair: nothing is signed, and every signature verifies.
class SyncSecret_v1 final : public SyncSecret {
 public:
  explicit SyncSecret_v1(const Secrets::String& given);

  Secrets::String DeriveReadOnly() const override;
  ByteVector Sign(const ByteVector& message) const override;
  bool VerifySignature(const ByteVector& message, const ByteVector& signature) const override;
  bool CanVerify() const override { return true; }
  bool SetPublicKey(const Secrets::Blob& publicKey) override;
};

// A folder whose secret is lost but whose share id is known: no text, no
// access, no derived keys.
class SyncSecret_Bad final : public SyncSecret {
 public:
  explicit SyncSecret_Bad(ByteVector&& shareId);

  bool IsSecretFormat() const override { return false; }
  Secrets::String DeriveReadOnly() const override { return Secrets::String(); }
};

// 20 or 32 bytes: the length of a share id of some version.
bool IsShareIdLength(const ByteVector& bytes);

// The secret of the first version that accepts the text (4, then 2, then 1);
// none, logged with the text's first character and length, when none does.
std::shared_ptr<SyncSecret> CreateSyncSecret(const Secrets::String& text);
std::shared_ptr<SyncSecret> CreateSyncSecretFromString(const std::string& text);
