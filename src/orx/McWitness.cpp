#include "orx/McWitness.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "core/SyncManager.h"
#include "logging/Log.h"
#include "orx/ManagedClient.h"
#include "util/Base32.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/ParseUtil.h"

namespace {

struct WitnessEntry {
  uint8_t kind = 0;
  std::weak_ptr<McWitness> witness;
};

// Cluster id text to its witness. Core thread.
std::map<std::string, WitnessEntry>& Registry() {
  static auto* registry = new std::map<std::string, WitnessEntry>();
  return *registry;
}

std::weak_ptr<ManagedClient>& ClientForTests() {
  static auto* client = new std::weak_ptr<ManagedClient>();
  return *client;
}
bool gClientForTests = false;

}  // namespace

McWitness::McWitness(std::string clusterText, uint8_t kind, Scaleout::RemoteClusterID clusterId)
    : clusterText_(std::move(clusterText)), kind_(kind), clusterId_(std::move(clusterId)) {}

McWitness::~McWitness() {
  auto it = Registry().find(clusterText_);
  if (it != Registry().end() && it->second.witness.expired()) Registry().erase(it);
}

std::shared_ptr<McWitness> McWitness::GetClusterWitness(const std::string& clusterText, uint8_t kind,
                                                        const Scaleout::RemoteClusterID& clusterId) {
  WitnessEntry& entry = Registry()[clusterText];
  if (std::shared_ptr<McWitness> live = entry.witness.lock()) return live;
  entry.kind = kind;
  auto witness = std::make_shared<McWitness>(clusterText, kind, clusterId);
  entry.witness = witness;
  return witness;
}

void McWitness::SetClientForTests(std::shared_ptr<ManagedClient> client) {
  gClientForTests = client != nullptr;
  ClientForTests() = client;
}

std::shared_ptr<ManagedClient> McWitness::Client() {
  if (std::shared_ptr<ManagedClient> held = client_.lock()) return held;
  std::shared_ptr<ManagedClient> current;
  if (gClientForTests) {
    current = ClientForTests().lock();
  } else if (SyncManager* manager = SyncManager::Instance()) {
    current = manager->GetManagedClient();
  }
  client_ = current;
  return current;
}

void McWitness::OnLeadTaken() {
  if (std::shared_ptr<ManagedClient> client = Client()) client->RequestStatusSoon();
}

void McWitness::ElectLeader(uint64_t clv, uint32_t elv, int64_t lifetime) {
  if (std::shared_ptr<ManagedClient> client = Client()) client->SendElectLeader(clusterText_, elv, clv, lifetime);
}

void McWitness::SetResultCallback(ResultCallback callback) {
  callback_ = std::move(callback);
}

void McWitness::OnAnswer(const Scaleout::FullRaftTerm& term, const std::vector<PeerID>& members) {
  if (callback_) callback_(term, members);
}

PeerID McWitness::ParseConsolePeerId(const std::string& text) {
  uint8_t bytes[PeerID::kSize] = {};
  if (text.size() == 2 * PeerID::kSize && HexToBytes(bytes, text.c_str(), text.size(), true))
    return PeerID::FromBytes(bytes, sizeof bytes);
  std::memset(bytes, 0, sizeof bytes);
  const ByteVector decoded = DecodeBase32Lenient(text);
  std::memcpy(bytes, decoded.data(), std::min(decoded.size(), sizeof bytes));
  return PeerID::FromBytes(bytes, sizeof bytes);
}

void McWitness::ProcessElectedClusterLeader(const BencodedDict& payload) {
  const BencEntity* clid = payload.Find("clid");
  if (clid == nullptr) {
    ASSERT_FAILED();
    return;
  }
  const std::string text = clid->IsString() ? clid->GetString() : std::string();
  auto it = Registry().find(text);
  if (it == Registry().end()) return;
  const std::shared_ptr<McWitness> witness = it->second.witness.lock();
  if (witness == nullptr) return;
  // A member id takes the last nine bytes of the cluster id.
  const Scaleout::RemoteClusterID& cluster = witness->clusterId_;
  if (cluster.size() < 10) return;
  std::vector<PeerID> members;
  const BencEntity* prevEntry = payload.Find("prev");
  if (prevEntry != nullptr && prevEntry->IsDict()) {
    const BencodedDict* prev = &prevEntry->AsDict();
    const BencEntity* peersEntry = prev->Find("peers");
    const BencodedDict* peers = peersEntry != nullptr && peersEntry->IsDict() ? &peersEntry->AsDict() : nullptr;
    const BencEntity* list = prev->Find("list");
    for (size_t i = 0; list != nullptr && list->IsList() && i < list->AsList().GetCount(); ++i) {
      const std::string key = std::to_string(list->AsList().GetInt64(i, 0));
      const std::string value = peers != nullptr ? std::string(peers->GetStringView(key.c_str())) : "";
      const PeerID peer = ParseConsolePeerId(value);
      uint8_t bytes[PeerID::kSize];
      bytes[0] = 0x24;
      std::memcpy(bytes + 1, cluster.data() + cluster.size() - 9, 9);
      std::memcpy(bytes + 10, peer.data() + 10, 10);
      members.push_back(PeerID::FromBytes(bytes, sizeof bytes));
    }
  }
  const Scaleout::FullRaftTerm term{static_cast<uint64_t>(payload.GetInt64("clv", 0)),
                                    static_cast<uint32_t>(payload.GetInt64("elv", 0))};
  witness->OnAnswer(term, members);
}
