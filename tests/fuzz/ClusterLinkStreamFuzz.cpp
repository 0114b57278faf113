// A member's byte stream on an election link into a cluster of kind "ha",
// and another cluster leader's stream on an alignment connection, each fed
// in two pieces: the framing, the size bounds, the election's reading of
// every command and the member lists must take any input without a crash
// or a leak. The first byte picks the stream and the cut.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../support/FakeTimerClock.h"
#include "FuzzNetwork.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "scale/ClusterAlignment.h"
#include "scale/Scaleout.h"
#include "util/BencEntity.h"
#include "util/ThreadTimerQueue.h"

namespace {

struct FuzzCluster {
  const ByteVector& GetLogTag() const { return tag; }
  void OnAlignmentChanged(const Scaleout::RemoteClusterID&) {}
  ByteVector tag = ByteVector("F0F0", 4);
};

void FeedElectionLink(const uint8_t* data, size_t size, size_t cut) {
  FuzzNetwork network;
  FakeTimerClock clock;
  ThreadTimerQueue timers(clock);
  const PeerID self = PeerID::FromBytes(reinterpret_cast<const uint8_t*>("self-agent-of-fuzzer"), 20);
  const PeerID other = PeerID::FromBytes(reinterpret_cast<const uint8_t*>("other-agent-of-fuzz!"), 20);
  BencEntity config(BENC_DICT);
  config.InsertString("type", "ha");
  config.InsertInt64("v", 3);
  BencEntity* agents = config.Insert("agents", BencEntity(BENC_LIST));
  agents->AsList().AppendString(self.ToHex().c_str());
  agents->AsList().AppendString(other.ToHex().c_str());
  auto root = std::make_shared<TransferSettings>(nullptr);
  const Secrets::String secret("AHKZ7QPQ4WFTRZJDKI7ZVTCUAQ5DC3HTW");
  {
    Scaleout::ClusterT<BaseTransfer> cluster(config.AsDict(), root,
                                             Scaleout::ClusterID(1, self, secret, PeerID(), 2, "fuzz"),
                                             timers, clock);
    cluster.SetLinkThread(network.config);
    auto* wire = new FuzzWire(&network.pool);
    const PeerID member = cluster.GetIdentity().ForCluster(other);
    if (cluster.AcceptLinkNT(member, wire)) {
      network.Settle();
      wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
      network.Settle();
      // A link that failed is released with its wire.
      FuzzDeliverInTwoReads(network, wire, data, size, cut, [&] {
        return cluster.GetElection() != nullptr && cluster.GetElection()->GetLink(member) != nullptr;
      });
    } else {
      delete wire;
    }
    network.Settle();
  }
  network.Settle();
}

void FeedAlignment(const uint8_t* data, size_t size, size_t cut) {
  FuzzNetwork network;
  FuzzCluster owner;
  {
    Scaleout::ClusterAlignmentT<FuzzCluster> alignment(
        owner, {PeerID(), PeerID::FromBytes(reinterpret_cast<const uint8_t*>("member-of-the-fuzzer"), 20)},
        ByteVector("\x01\x02", 2));
    auto* connection = new Scaleout::AlignmentConnection(&network.pool, network.config);
    std::shared_ptr<Scaleout::AlignmentConnection> held = Scaleout::AlignmentConnection::Wrap(connection);
    auto* wire = new FuzzWire(&network.pool);
    connection->BindWithNext(wire);
    connection->StackInitialized();
    network.Settle();
    wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    network.Settle();
    alignment.AddConnection(PeerID(), std::move(held));
    network.Settle();
    FuzzDeliverInTwoReads(network, wire, data, size, cut,
                          [&] { return alignment.GetConnectionCount() != 0; });
    network.Settle();
  }
  network.Settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  ++data;
  --size;
  const size_t cut = size == 0 ? 0 : (choice * 7u) % (size + 1);
  if ((choice & 1) == 0) {
    FeedElectionLink(data, size, cut);
  } else {
    FeedAlignment(data, size, cut);
  }
  return 0;
}
