#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "scale/ElectionWitness.h"
#include "scale/RemoteClusterID.h"

class BencodedDict;
class ManagedClient;

// The management console as the witness of one cluster's elections: terms
// go to the console as "electClusterLeader" messages, and the console's
// answer ("electedClusterLeader") comes back to the cluster with the members
// it accepts. One witness per cluster id in the process. Core thread.
class McWitness final : public Scaleout::ElectionWitness {
 public:
  // The cluster id text ("clid"), the cluster kind and the cluster id.
  McWitness(std::string clusterText, uint8_t kind, Scaleout::RemoteClusterID clusterId);
  ~McWitness() override;

  void ElectLeader(uint64_t clv, uint32_t elv, int64_t lifetime) override;
  void SetResultCallback(ResultCallback callback) override;
  // The console's next status report, at the next second, names the lead.
  void OnLeadTaken() override;

  // The console's answer for this witness's cluster.
  void OnAnswer(const Scaleout::FullRaftTerm& term, const std::vector<PeerID>& members);
  const Scaleout::RemoteClusterID& GetClusterId() const { return clusterId_; }

  // The live witness of clusterText, or a new one.
  static std::shared_ptr<McWitness> GetClusterWitness(const std::string& clusterText, uint8_t kind,
                                                      const Scaleout::RemoteClusterID& clusterId);
  // The console's answer: handed to the witness of its "clid" with the
  // members it names, in its "list" order; dropped when no witness is
  // alive for it.
  static void ProcessElectedClusterLeader(const BencodedDict& payload);
  // A peer id as the console writes it: 40 hexadecimal digits, else Base32
  // (the first 20 bytes, padded with zeros).
  static PeerID ParseConsolePeerId(const std::string& text);
  // The test's way to the client; the core manager's by default.
  static void SetClientForTests(std::shared_ptr<ManagedClient> client);

 private:
  std::shared_ptr<ManagedClient> Client();

  ResultCallback callback_;
  std::weak_ptr<ManagedClient> client_;
  std::string clusterText_;
  uint8_t kind_;
  Scaleout::RemoteClusterID clusterId_;
};
