#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/EntrySignatureMemo.h"
#include "core/HashProvider.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "crypto/Secrets.h"
#include "util/ByteVector.h"
#include "util/ExclusiveSpinGuard.h"

class AppSecrets;
class BencodedDict;

class SyncFileEntry;
struct ShareContext;

// The identity and keys of one shared folder inside the agent: its folder
// secret, the hashing algorithm of the folder (1 SHA-1, 2 SHA-256), a peer id
// of its own when the folder has one, the short tag that begins the folder's
// log lines, and the two rotating key tokens the management console hands
// out for the TLS-PSK handshakes of managed folders. Made once per folder and
// shared by everything of the folder; replaced as a whole when the secret
// changes.
//
// Threads: everything but the tokens and the legacy-PSK and SRP switches is the core
// thread's. The token slots are written on the core thread (SetTokens on a
// key no other thread sees yet, UpdateFrom under the writer side of
// tokenLock_) and read from network threads under its reader side.
//
// While it has a secret the key is listed with AppSecrets; wiping it
// overwrites the token keys, and it is wiped when released.
class FolderKey final : public Secrets::Secret {
 public:
  static constexpr size_t kTokenKeySize = 32;

  // One console token: the pre-shared key derived from its value and the
  // window in which it may be used, on the core's monotonic clock. An
  // all-zero token is an empty slot. Its key bytes are wiped when it goes.
  struct Token {
    Token() = default;
    Token(const Token&) = default;
    Token& operator=(const Token&) = default;
    ~Token() { Secrets::WipeMemory(key.data(), key.size()); }
    bool operator==(const Token& other) const = default;
    // The window [validFrom, validUntil) holds now.
    bool IsInForce(int64_t now) const { return validFrom <= now && now < validUntil; }

    std::array<uint8_t, kTokenKeySize> key{};
    int64_t validFrom = 0;
    int64_t validUntil = 0;
    // The console's "to" of the token.
    uint64_t id = 0;
  };
  struct EarlierUntil {
    bool operator()(const Token& a, const Token& b) const { return a.validUntil < b.validUntil; }
  };
  // The tokens of one console message: a token whose end equals one already
  // present is not taken.
  using TokenSet = std::set<Token, EarlierUntil>;

  enum class TokenStatus : int32_t { kExpired = 1, kSuperseded = 2, kValid = 3 };
  struct TokenCheck {
    // When to check again; 0 when the status will not change by waiting.
    int64_t seconds;
    TokenStatus status;
  };
  struct TokenKey {
    int64_t remaining;
    uint64_t id;
    Secrets::Blob key;
  };
  // The key exchange of agents without console tokens: the identity is the
  // share id's Base32 text and the key the secret's key material.
  struct LegacyPsk {
    const Secrets::Blob& keyMaterial;
    const std::string& identity;
  };

  // Use the creation functions; a key handed out always has a secret.
  FolderKey(std::shared_ptr<SyncSecret> secret, int32_t hashingAlgorithm);
  ~FolderKey() override;
  FolderKey(const FolderKey&) = delete;
  FolderKey& operator=(const FolderKey&) = delete;

  // A key around the secret; none for an empty secret. Algorithm 1 selects
  // SHA-1, any other value SHA-256.
  static std::shared_ptr<FolderKey> MakeShared(std::shared_ptr<SyncSecret> secret,
                                               int32_t hashingAlgorithm);
  // A key over the secret made from the text; none when it is no secret.
  static std::shared_ptr<FolderKey> Create(const std::string& text, int32_t hashingAlgorithm);
  static std::shared_ptr<FolderKey> FromSecretString(const Secrets::String& text,
                                                     int32_t hashingAlgorithm);
  // A key with another secret and the existing key's hashing algorithm; the
  // peer id, the tokens and the sign time are not copied.
  static std::shared_ptr<FolderKey> CreateWithSecret(const FolderKey& existing,
                                                     std::shared_ptr<SyncSecret> secret);
  // Reads what WriteStored wrote (stored: the secret and public key are in
  // their protected stored form, else clear). Without a readable secret, a
  // stored dictionary of a known share id still gives a key: a SHA-256
  // placeholder that knows the share id alone and writes the stored secret
  // back as it came. Otherwise none.
  static std::shared_ptr<FolderKey> FromDict(const BencodedDict& dict, const ByteVector& shareId,
                                             bool stored);
  static std::shared_ptr<FolderKey> FromDict(const BencodedDict& dict, const ByteVector& shareId,
                                             bool stored, AppSecrets& secrets);

  // Writes "secret", "pub_key" (a read-only secret's known public key),
  // "sign_time", "hashing_algo" and "peerid" (when set). The secret and the
  // public key are always written encrypted: without a settings key yet, one
  // is made first. Returns true.
  bool WriteStored(BencodedDict& dict) const;
  bool WriteStored(BencodedDict& dict, AppSecrets& secrets) const;

  const std::shared_ptr<SyncSecret>& GetSecret() const { return secret_; }
  const ByteVector& GetShareId() const { return secret_->GetShareId(); }
  // The share id in lower-case hexadecimal, two digits per byte.
  std::string GetHexID() const;
  int32_t GetHashingAlgo() const { return hashingAlgorithm_; }
  // The process-wide provider of the key's algorithm, never owned.
  const HashProvider& GetHashProvider() const {
    return HashProvider::ForAlgorithm(hashingAlgorithm_);
  }
  // Both secrets have the same share id.
  bool SameShare(const std::shared_ptr<FolderKey>& other) const;
  // The secret made from the text has this key's share id; false when the
  // text makes no secret.
  bool SameShareAsText(const std::string& text) const;
  // Wall-clock seconds of the last signature made with this key; 0 for none.
  int64_t GetSignTime() const { return signTime_; }

  // Stores the id and rewrites the tag's part after the colon.
  void SetPeerID(const PeerID& peerId);
  // The folder's own peer id; all zero when none is set.
  const PeerID& GetPeerIDOrEmpty() const { return peerId_; }
  // "%04X:%04X": the share id's last two bytes and the peer id's last two,
  // so that a folder's lines can be told apart without printing its id.
  std::string GetTag() const { return std::string(tag_.begin(), tag_.end()); }
  // The tag as the "%R" conversion prints it.
  const ByteVector& GetLogTag() const { return tag_; }
  // Signs the entry's shared state with the secret: form 1 its bencoded main
  // dictionary, form 2 its signing form. With renew the entry takes a new
  // event id first. False, with the signature unchanged, when the secret
  // cannot sign.
  bool SignEntry(SyncFileEntry& entry, const ShareContext& share, int32_t form, bool renew);
  // Whether the entry's signature is the secret's over the same message;
  // false for an unsigned entry and while the secret cannot verify.
  bool VerifyEntrySignature(const SyncFileEntry& entry, const ShareContext& share,
                            int32_t form) const;
  // Entry signatures this key computed: an entry it signed or checked before
  // and that did not change keeps its signature without a new one.
  uint64_t GetSignaturesMade() const { return signaturesMade_.load(std::memory_order_relaxed); }
  // The tag printed for a folder without a key.
  static const ByteVector& NoKeyTag();

  // ---- Console tokens

  // The token of a value: its key is the SHA-256 of the value followed by
  // the key material, its window the console's [from, to) moved from the
  // console's clock (referenceTime) onto the monotonic one (now), its id
  // "to".
  Token MakeToken(const ByteVector& value, int64_t now, int64_t referenceTime, int64_t from,
                  int64_t to) const;
  // Fills the slots of a key no other thread sees yet: the token that ends
  // last in the newer slot, the one before it in the older; earlier ones are
  // dropped.
  void SetTokens(const TokenSet& tokens);
  // The id of the token to offer now (the newer one first), or 0.
  uint64_t CurrentTokenId() const;
  // Whether a peer's token may still be used at now, and when to look again.
  TokenCheck CheckToken(uint64_t id, int64_t now) const;
  // The key of a token in force at now, with the seconds until it should be
  // replaced; none for id 0, an unknown id or a token out of its window.
  std::optional<TokenKey> GetTokenKey(uint64_t id, int64_t now) const;
  // Takes the other key's tokens when it is the same folder with the same
  // secret. 0: another folder; 1: another secret of the folder (nothing
  // taken); 2: the tokens are the other's now.
  int UpdateFrom(const FolderKey& other);

  LegacyPsk GetLegacyPsk() const { return {secret_->GetKeyMaterial(), shareIdText_}; }
  bool AllowsLegacyPsk() const { return allowLegacyPsk_.load(std::memory_order_relaxed); }
  void SetAllowLegacyPsk(bool allow) { allowLegacyPsk_.store(allow, std::memory_order_relaxed); }
  // 1 when the console's key-token policy allows SRP on network links; 0
  // until a policy says so.
  uint8_t GetSrpPermission() const { return srpPermission_.load(std::memory_order_relaxed); }
  void SetSrpPermission(uint8_t permission) {
    srpPermission_.store(permission, std::memory_order_relaxed);
  }

  // Overwrites the key bytes of both token slots.
  void Wipe() override;

 private:
  PeerID peerId_;
  std::atomic<bool> allowLegacyPsk_{false};
  std::atomic<uint8_t> srpPermission_{0};
  std::shared_ptr<SyncSecret> secret_;
  ByteVector tag_;
  int32_t hashingAlgorithm_;
  mutable SharedSpinFlags tokenLock_;
  Token tokenA_;
  Token tokenB_;
  std::string shareIdText_;
  int64_t signTime_ = 0;
  // Entry signatures are made and checked on the core thread and on
  // workers.
  mutable EntrySignatureMemo signatureMemo_;
  std::atomic<uint64_t> signaturesMade_{0};
  // A placeholder key's stored forms that this run could not decrypt,
  // written back unchanged so that a start with the right settings key
  // still finds the folder's secret.
  Secrets::String keptSecret_;
  Secrets::Blob keptPublicKey_;
};

// The share id of a received legacy-PSK identity (lenient Base32); empty for
// null.
ByteVector ShareIdFromBase32(const char* text);
