#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/HashProvider.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"

class SyncFileEntry;
struct ShareContext;

// The identity and keys of one shared folder inside the agent: its folder
// secret, the hashing algorithm of the folder (1 SHA-1, 2 SHA-256) and a peer
// id of its own when the folder has one, and the short tag that begins the
// folder's log lines. So far what adding a folder needs of it. Made once per folder and shared by
// everything of the folder; core thread.
class FolderKey {
 public:
  // Use the creation functions; a key always has a secret.
  FolderKey(std::shared_ptr<SyncSecret> secret, int32_t hashingAlgorithm);

  // A key around the secret; none for an empty secret. Algorithm 1 selects
  // SHA-1, any other value SHA-256.
  static std::shared_ptr<FolderKey> MakeShared(std::shared_ptr<SyncSecret> secret,
                                               int32_t hashingAlgorithm);
  // A key over the secret made from the text; none when it is no secret.
  static std::shared_ptr<FolderKey> FromSecretString(const Secrets::String& text,
                                                     int32_t hashingAlgorithm);
  // A key with another secret and the existing key's hashing algorithm; the
  // peer id is not copied.
  static std::shared_ptr<FolderKey> CreateWithSecret(const FolderKey& existing,
                                                     std::shared_ptr<SyncSecret> secret);

  const std::shared_ptr<SyncSecret>& GetSecret() const { return secret_; }
  const ByteVector& GetShareId() const { return secret_->GetShareId(); }
  int32_t GetHashingAlgo() const { return hashingAlgorithm_; }
  // The process-wide provider of the key's algorithm, never owned.
  const HashProvider& GetHashProvider() const {
    return HashProvider::ForAlgorithm(hashingAlgorithm_);
  }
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
  // false for an unsigned entry.
  bool VerifyEntrySignature(const SyncFileEntry& entry, const ShareContext& share,
                            int32_t form) const;
  // The tag printed for a folder without a key.
  static const ByteVector& NoKeyTag();

 private:
  std::shared_ptr<SyncSecret> secret_;
  int32_t hashingAlgorithm_;
  PeerID peerId_;
  ByteVector tag_;
};
