#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/PeerID.h"
#include "crypto/Secrets.h"
#include "scale/RemoteClusterID.h"
#include "util/ByteVector.h"

class BencEntity;
class BencodedDict;
class FolderKey;

namespace Scaleout {

// The cluster kinds of a configuration's "type".
enum class ClusterKind : uint8_t { kNone = 0, kHa = 1, kGws = 2 };

// Everything that names one cluster, derived from its cluster secret and its
// configuration: the cluster id (the secret's share id), the "%04X" log tag,
// the folder key of the secret whose peer id is the agent's cluster peer id,
// and the text under which the console knows the cluster. Without a secret
// the identity has no key, tag or text, and all such identities are one
// cluster. A plain value of the core thread; copies share the folder key.
class ClusterID {
 public:
  // The console's key of the cluster id text.
  static constexpr const char* kTextKey = "clid";

  ClusterID() = default;
  // secretForm: 1 when the text is the Base32 of peerId (a secret made from
  // the peer id), 2 when it is the share id in hexadecimal; any other form
  // is a programming error (fatal assertion). A secret whose share id is
  // shorter than 10 bytes gives no cluster peer id and is taken as no secret.
  ClusterID(uint8_t kind, const PeerID& localPeerId, const Secrets::String& secret,
            const PeerID& peerId, uint8_t secretForm, std::string name);

  // The share id of the cluster secret; null without a secret.
  const ByteVector* GetKeyReference() const { return keyReference_; }
  // The cluster id as members and peers carry it; empty without a secret.
  RemoteClusterID GetRemoteClusterId() const;
  // Four hexadecimal digits for "%R"; empty without a secret.
  const ByteVector& GetLogTag() const { return logTag_; }
  const std::shared_ptr<FolderKey>& GetFolderKey() const { return folderKey_; }
  const PeerID& GetLocalPeerId() const { return localPeerId_; }
  // The cluster form of the local peer id; all zero without a secret.
  const PeerID& GetClusterPeerId() const { return clusterPeerId_; }
  uint8_t GetKind() const { return kind_; }
  const PeerID& GetPeerId() const { return peerId_; }
  const std::string& GetText() const { return text_; }
  uint8_t GetSecretForm() const { return secretForm_; }
  const std::string& GetName() const { return name_; }

  // The folder key's secret text, with "@" and the host when one is set;
  // empty without a key.
  Secrets::String GetSecret() const;
  // Both without a key, or both with keys of the same share id.
  bool SameCluster(const ClusterID& other) const;
  // "clid" for forms 1 and 2; a fatal assertion for any other.
  const char* TextKeyName() const;
  // The cluster form of an id: 0x24, the share id's last nine bytes, bytes
  // 10 to 19 of id. All zero without a secret.
  PeerID ForCluster(const PeerID& id) const;

  // The value under "clid" when it is a string; a shared empty string when
  // "clid" is there but no string; null when it is missing.
  static const BencEntity* FindText(const BencodedDict& dict);

 private:
  const ByteVector* keyReference_ = nullptr;
  ByteVector logTag_;
  std::shared_ptr<FolderKey> folderKey_;
  PeerID localPeerId_;
  uint8_t kind_ = 0;
  PeerID peerId_;
  std::string text_;
  uint8_t secretForm_ = 0;
  std::string name_;
  PeerID clusterPeerId_;
};

// The last two bytes of a cluster id, big-endian; 0 for fewer than two.
uint16_t ShortId(const ByteVector& clusterId);

}  // namespace Scaleout
