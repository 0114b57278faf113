/*
 * Reads a cluster configuration into a ClusterID, settling the secret, its form and the cluster
 * kind before the identity is built.
 */
#include "scale/ClusterTransfer.h"

#include <string>

namespace Scaleout {

namespace {

// The letter in front of a secret made from a cluster's peer id: every
// member must derive the same secret.
constexpr char kPeerIdSecretPrefix = 'A';

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // tail.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

ClusterID ReadClusterConfig(BencodedDict& config, const PeerID& localPeerId, bool* derived) {
  if (derived != nullptr) *derived = false;
  Secrets::String secret = Secrets::String::FromStored(config.GetStringView("secret"));
  const std::string peerText(config.GetStringView("peerid"));
  PeerID peerId;
  uint8_t form = 1;
  std::string name;
  bool set = false;
  if (!secret.empty()) {
    peerId = PeerID::FromString(peerText);
    // A secret made in the branch below is the prefix letter plus this same Base32 text, so it is
    // recognised as form 1 when read back.
    form = EndsWith(secret.Text(), peerId.ToBase32()) ? 1 : 2;
    name = std::string(config.GetStringView("name"));
    set = true;
  } else if (!peerText.empty()) {
    peerId = PeerID::FromString(peerText);
    secret.Assign(std::string(1, kPeerIdSecretPrefix) + peerId.ToBase32());
    config.InsertString("secret", secret.ToStored().c_str());
    set = true;
    if (derived != nullptr) *derived = true;
  }
  const std::string type(config.GetStringView("type"));
  // The type is tested first: "gws" gives 2 whatever set says, while any other type gives 1 with
  // set and 0 without.
  const uint8_t kind = type == "gws" ? static_cast<uint8_t>(ClusterKind::kGws)
                       : set         ? static_cast<uint8_t>(ClusterKind::kHa)
                                     : static_cast<uint8_t>(ClusterKind::kNone);
  return ClusterID(kind, localPeerId, secret, peerId, form, std::move(name));
}

}  // namespace Scaleout
