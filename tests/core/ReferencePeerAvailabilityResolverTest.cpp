/*
 * Checks how a transfer job learns which files its reference peers hold, by playing the peer at
 * the far end of an in-process tunnel. A test prepares one resolver per peer, calculates the local
 * tree hash and starts a request through Connect or the job's task. The far end then adopts the
 * connection, waits for the request and sends back an availability record built by walking the
 * same tree. The resolver's state, its availability, the log and a count of clean-up requests show
 * the outcome. The hash has to be calculated first, because no request leaves while it is pending.
 */
#include "core/ReferencePeerAvailabilityResolver.h"
#include "core/RunContext.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/FakeFilesController.h"
#include "../support/HexBytes.h"
#include "../support/InProcPeerTunnel.h"
#include "../support/LogCapture.h"
#include "core/AvailabilityInfo.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/LogCategory.h"
#include "transfer/MasterTransferJob.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

// Only the last byte tells the test peers apart. The last two bytes are what the log shows of a
// peer, so a last byte of 2 appears as [7A02] in the expected lines.
PeerID ResolverPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x52};
  bytes[18] = 0x7A;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// A master job whose peers reach the far end of an in-process tunnel.
class ResolverJob : public MasterTransferJob {
 public:
  // The tunnel is borrowed and has to outlive the job. The fixture passes itself, and as a base
  // class it is built before its job member and destroyed after it.
  explicit ResolverJob(InProcPeerTunnel* tunnel) : MasterTransferJob(std::make_shared<RunContext>()), tunnel_(tunnel) {}
  ~ResolverJob() override {
    // The peers hold a plain pointer to this job and are shared with the tests, so they are
    // detached while the job still exists.
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Detach();
  }
  bool ConnectTunnelForPeer(SyncPeer*, TunnelSocketFactory factory, TunnelCommand) override {
    return tunnel_->BuildPair(factory);
  }
  void AddPeer(std::shared_ptr<SyncPeer> peer) { peers_.push_back(std::move(peer)); }
  // One resolver per peer, keyed by its whole id.
  void PrepareReferencePeers(const std::vector<PeerID>& ids) {
    // Resolvers of an earlier call are destroyed here, so a reference to one must not be used
    // after preparing again.
    resolvers_.clear();
    for (const PeerID& id : ids) {
      resolvers_[ResolverKey(id)] = std::make_unique<ReferencePeerAvailabilityResolver>(this);
    }
  }
  ReferencePeerAvailabilityResolver& Resolver(const PeerID& id) {
    // An id that was not prepared makes at() throw, so a missing resolver is not created silently.
    return *resolvers_.at(ResolverKey(id));
  }
  // One run of the clean-up's resolve task.
  void ConnectReferencePeers() {
    // Puts the job straight into the clean-up state, so that no transfer has to run to get there.
    jobState = kCleaningUpSrc;
    OnResolveReferencePeersAvailabilityTask();
  }
  // Counts the requests instead of cleaning up, which lets the tests tell a clean-up started once
  // from one started twice or not at all.
  void Cleanup() override { ++cleanups_; }
  uint32_t GetCleanupRequests() const { return cleanups_; }

 private:
  static ByteVector ResolverKey(const PeerID& id) { return ByteVector(id.data(), PeerID::kSize); }

  InProcPeerTunnel* tunnel_;
  uint32_t cleanups_ = 0;
};

// Receives what arrives at the far end of a request connection.
class ResolverFarEnd : public PeerMessageConnectionCallback {
 public:
  bool OnPeerMessage(PeerMessageConnection*, BencodedDict& message) override {
    // The message is kept as an entity of its own, because the tests read it after this callback
    // has returned.
    messages.push_back(message.AsEntity());
    return true;
  }
  std::vector<BencEntity> messages;
};

// The lock is a member, so it is already held when the constructor body clears the stop flag and
// refreshes the clocks.
struct ResolverLock {
  ResolverLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  ScopedCoreLock lock;
};

// ResolverLock is the first base, so the core lock is taken before the tunnel and all members are
// built and is released after they are gone.
class ReferencePeerAvailabilityResolverTest : protected ResolverLock,
                                              public ::testing::Test,
                                              protected InProcPeerTunnel {
 protected:
  ReferencePeerAvailabilityResolverTest()
      : InProcPeerTunnel(ResolverPeerId(1), ResolverPeerId(2)),
        log_(LogCategory::kCore | LogCategory::kStandard) {
    job_.filesController = fake_.Shared();
    job_.folderKey = fake_.Share().key;
    // The folder: a, a/x (4 pieces), a/y (4), b (2), an empty file e and a
    // deleted file d.
    for (const char* path : {"a/x", "a/y"}) fake_.AddFile(path, 4 * 16384, 100);
    fake_.AddFile("b", 2 * 16384, 100);
    fake_.AddFile("e", 0, 100);
    fake_.AddFile("d", 16384, 100)->SetState(SyncFileEntry::kStateDeleted);
  }
  ~ReferencePeerAvailabilityResolverTest() override {
    // Closed by hand while the far_ callback that it points to and the tunnel still exist.
    if (farEnd_ != nullptr) farEnd_->Close();
    farEnd_.reset();
  }

  // The version decides the format in which the resolver reads the peer's record: the default
  // gives version 4, 0x02020005 gives version 3.
  std::shared_ptr<SyncPeer> Peer(uint8_t last, uint32_t version = 0x04010001) {
    auto peer = std::make_shared<SyncPeer>(nullptr, ResolverPeerId(last), &job_,
                                           SyncPeer::kStoredPeer, nullptr);
    peer->SetAddress(SockAddr::FromIPv4(0x7F000000u + last, 4000), TRANSPORT::TCP,
                     PeerVersion(version), ByteVector(), SyncPeer::kStoredPeer);
    job_.AddPeer(peer);
    return peer;
  }
  // "AVR[<folder tag>]: ", the start of the resolver's lines.
  std::string Avr() const {
    // The tag is raw bytes with no terminator to rely on, so its length is passed along.
    const ByteVector& tag = job_.folderKey->GetLogTag();
    return "AVR[" + std::string(reinterpret_cast<const char*>(tag.data()), tag.size()) + "]: ";
  }
  const ByteVector& CalculatedHash() {
    // Passing true has the hash calculated, where false only reports what is there. Tests call
    // this before connecting even when they ignore the result.
    return fake_.Controller().GetTree().CalcEntryTreeHash(true);
  }
  // The far end of the last request connection, holding the request.
  bool AdoptRequest() {
    // A socket shows up only once the resolver has opened a connection through the tunnel. The
    // previous far end is then closed and its messages dropped, so messages[0] is the request of
    // this connection.
    if (!Until([&] { return incomingSocket_ != nullptr; })) return false;
    if (farEnd_ != nullptr) farEnd_->Close();
    far_.messages.clear();
    farEnd_ = std::make_shared<PeerMessageConnection>(nullptr, &far_, "far end");
    farEnd_->AttachIncoming(std::move(incomingSocket_));
    return Until([&] { return !far_.messages.empty(); });
  }
  // Answers with a record of the given version: per path the item bytes,
  // every other entry (the root and folders among them) 0x02.
  void AnswerRecord(int version, const std::map<std::string, ByteVector>& items,
                    size_t dropLast = 0) {
    ByteVector record;
    SyncFileEntry* root = &fake_.Controller().GetTree().GetRoot();
    // The filler byte follows the version: 0x02 for version 4, 0x01 for the other.
    const uint8_t none = version == 4 ? 0x02 : 0x01;
    // The root's item comes first and is added by hand; the walk supplies the rest in tree order.
    // Items carry no path, so their order alone ties them to entries.
    record.push_back(none);
    for (SyncFileEntry::d_iterator it(root); it.Current() != nullptr; it.Next()) {
      const auto found = items.find(it.Current()->GetRelativePath());
      if (found == items.end()) {
        record.push_back(none);
      } else {
        record.insert(record.end(), found->second.begin(), found->second.end());
      }
    }
    // Counts bytes, not items, and must not exceed the record's size, or the unsigned subtraction
    // wraps.
    record.resize(record.size() - dropLast);
    BencEntity answer(BENC_DICT);
    answer.AsDict().InsertString("m", "full_availability");
    // The current local hash goes back with the record, so the answer matches the tree that the
    // request named.
    answer.AsDict().InsertByteVector("tree_hash", CalculatedHash());
    answer.AsDict().InsertByteVector("full_availability", record);
    farEnd_->Send(answer.AsDict());
  }

  FakeFilesController fake_;
  LogCapture log_;
  ResolverJob job_{this};
  ResolverFarEnd far_;
  std::shared_ptr<PeerMessageConnection> farEnd_;
};

TEST_F(ReferencePeerAvailabilityResolverTest, NoRequestLeavesWhileTheLocalTreeHashIsPending) {
  std::shared_ptr<SyncPeer> peer = Peer(2);
  job_.PrepareReferencePeers({peer->GetPeerID()});
  ReferencePeerAvailabilityResolver& resolver = *job_.GetReferencePeers().begin()->second;
  // Asking with false keeps the hash pending; asking with true would remove the very condition
  // under test.
  ASSERT_TRUE(
      SyncFileEntryTree::IsUncalculatedHash(fake_.Controller().GetTree().CalcEntryTreeHash(false)));
  EXPECT_FALSE(resolver.Connect(peer));
  EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kIdle);
  EXPECT_TRUE(peer->GetMessageConnections().empty());
  EXPECT_TRUE(log_.Contains(
      Avr() + "ReferencePeerAvailabilityResolver::Connect - tree hash is not calculated"));
}

TEST_F(ReferencePeerAvailabilityResolverTest, AnAnswerWithoutARecordIsRetriedLater) {
  std::shared_ptr<SyncPeer> peer = Peer(2);
  job_.PrepareReferencePeers({peer->GetPeerID()});
  ReferencePeerAvailabilityResolver& resolver = *job_.GetReferencePeers().begin()->second;
  const ByteVector hash = CalculatedHash();
  // Goes through the job's task rather than Connect, which shows that the task itself finds the
  // online peer and its resolver.
  job_.ConnectReferencePeers();
  EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kRequested);
  ASSERT_TRUE(AdoptRequest());
  EXPECT_EQ(far_.messages[0].AsDict().GetString("m"), "get_full_availability");
  EXPECT_EQ(far_.messages[0].AsDict().GetBytes("tree_hash"), hash);
  EXPECT_TRUE(log_.Contains(Avr() + "sending full availability request to peer [7A02]"));

  BencEntity answer(BENC_DICT);
  answer.AsDict().InsertString("m", "full_availability");
  answer.AsDict().InsertString("error", "Different tree hash");
  farEnd_->Send(answer.AsDict());
  // Waiting for the connection to go ensures that the answer has been handled before the state is
  // read. Idle then means that the peer can be asked again.
  ASSERT_TRUE(Until([&] { return peer->GetMessageConnections().empty(); }))
      << "the resolver closes the connection";
  EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kIdle);
  // The logged dictionary has its keys in sorted order, "error" before "m", although the test
  // inserted "m" first.
  EXPECT_TRUE(
      log_.Contains(Avr() +
                    "will retry to resolve availability with [7A02] - no full_availability in "
                    "response: {\"error\":\"Different tree hash\",\"m\":\"full_availability\"}"));
  EXPECT_EQ(job_.GetCleanupRequests(), 0u);
}

TEST_F(ReferencePeerAvailabilityResolverTest, ARecordIsReadInThePeersVersion) {
  // The same three meanings in both formats. A partial item takes nine bytes, a lead byte and
  // eight more, while the others take one, so a resolver using the wrong format would also
  // misplace the items that follow.
  const struct {
    uint32_t peerVersion;
    int recordVersion;
    ByteVector all, notAvailable, partialOne;
  } cases[] = {
      {0x04010001, 4, HexBytes("01"), HexBytes("08"), HexBytes("040100000000000000")},
      {0x02020005, 3, HexBytes("00"), HexBytes("03"), HexBytes("020100000000000000")},
  };
  uint8_t last = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recordVersion);
    // The job keeps the peers of earlier cases, so each case takes a new id: 2, then 3.
    std::shared_ptr<SyncPeer> peer = Peer(last++, c.peerVersion);
    job_.PrepareReferencePeers({peer->GetPeerID()});
    // The job is shared by the cases and its count keeps growing, from 0 to 1 and then to 2, so
    // each case compares with its own start.
    const uint32_t cleanups = job_.GetCleanupRequests();
    ReferencePeerAvailabilityResolver& resolver = *job_.GetReferencePeers().begin()->second;
    CalculatedHash();
    ASSERT_TRUE(resolver.Connect(peer));
    ASSERT_TRUE(AdoptRequest());
    AnswerRecord(
        c.recordVersion,
        {{"a/x", c.all}, {"a/y", c.notAvailable}, {"b", c.partialOne}, {"e", c.all}, {"d", c.all}});
    ASSERT_TRUE(Until([&] { return resolver.GetState() == 2; }));
    EXPECT_TRUE(log_.Contains(Avr() + "parsing availability info AvailabilityInfo_v" +
                              std::to_string(c.recordVersion) + " from peer"));
    FullFilesAvailability& peerFiles = resolver.GetAvailability();
    EXPECT_TRUE(peerFiles.HasAllPieces(*fake_.Find("a/x"), true));
    EXPECT_TRUE(resolver.HasFile(*fake_.Find("a/x")));
    EXPECT_FALSE(peerFiles.HasAllPieces(*fake_.Find("a/y"), true)) << "not available";
    // All ones is no count of pieces, as a/y has only 4; it sets a file that is not available
    // apart from one with few pieces.
    EXPECT_EQ(peerFiles.GetOrCreateRecord(*fake_.Find("a/y")).GetHave(), 0xFFFFFFFFu);
    EXPECT_FALSE(peerFiles.HasAllPieces(*fake_.Find("b"), true)) << "1 of 2 pieces";
    // No record for an empty file, a folder or a deleted file.
    for (const char* path : {"e", "a", "d"}) {
      // The answer called e and d complete and gave a the filler, yet none of them may count as
      // having all pieces.
      EXPECT_FALSE(peerFiles.HasAllPieces(*fake_.Find(path), true)) << path;
    }
    EXPECT_TRUE(peerFiles.IsSeedable(*fake_.Find("a/y"))) << "a resolver leaves records seedable";
    EXPECT_EQ(job_.GetCleanupRequests(), cleanups + 1);
  }
}

TEST_F(ReferencePeerAvailabilityResolverTest, AShortRecordKeepsWhatItReadAndIsAskedAgain) {
  std::shared_ptr<SyncPeer> peer = Peer(2);
  job_.PrepareReferencePeers({peer->GetPeerID()});
  ReferencePeerAvailabilityResolver& resolver = *job_.GetReferencePeers().begin()->second;
  CalculatedHash();
  ASSERT_TRUE(resolver.Connect(peer));
  ASSERT_TRUE(AdoptRequest());
  // The items of a, a/x and a/y come first; the record ends before b's.
  AnswerRecord(4, {{"a/x", HexBytes("01")}}, 3);
  // The full record has seven one-byte items: the root, a, a/x, a/y, b, d and e. Dropping 3 leaves
  // four, so reading fails exactly at b.
  ASSERT_TRUE(Until([&] { return log_.Contains("invalid have_pieces info for entry"); }));
  EXPECT_TRUE(log_.Contains("\"b\" fro peer [7A02]"));
  EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kIdle);
  // What was read before the failure stays usable, even though the resolver is idle again and no
  // clean-up was requested.
  EXPECT_TRUE(resolver.GetAvailability().HasAllPieces(*fake_.Find("a/x"), true));
  EXPECT_EQ(job_.GetCleanupRequests(), 0u);
  // The peer's short record is refused with its line, never an assertion.
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
}

TEST_F(ReferencePeerAvailabilityResolverTest, AnEmptyRecordIsRetriedLaterWithoutAnAssertion) {
  std::shared_ptr<SyncPeer> peer = Peer(2);
  job_.PrepareReferencePeers({peer->GetPeerID()});
  ReferencePeerAvailabilityResolver& resolver = *job_.GetReferencePeers().begin()->second;
  const ByteVector hash = CalculatedHash();
  ASSERT_TRUE(resolver.Connect(peer));
  ASSERT_TRUE(AdoptRequest());
  BencEntity answer(BENC_DICT);
  answer.AsDict().InsertString("m", "full_availability");
  answer.AsDict().InsertByteVector("tree_hash", hash);
  // The key is present with nothing in it, which takes a different path, with its own log line,
  // from an answer that lacks the key.
  answer.AsDict().InsertString("full_availability", "");
  farEnd_->Send(answer.AsDict());
  ASSERT_TRUE(Until([&] { return log_.Contains("empty full_availability in response"); }));
  EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kIdle);
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
}

TEST_F(ReferencePeerAvailabilityResolverTest, TheLastResolverToResolveStartsTheCleanUpOnce) {
  std::shared_ptr<SyncPeer> first = Peer(2);
  std::shared_ptr<SyncPeer> second = Peer(3);
  // Such a peer has no resolver, so the clean-up must not wait for it.
  Peer(4)->OnAddressLost();  // not a reference peer, and offline
  job_.PrepareReferencePeers({first->GetPeerID(), second->GetPeerID()});
  CalculatedHash();
  const std::map<std::string, ByteVector> all = {
      {"a/x", HexBytes("01")}, {"a/y", HexBytes("01")}, {"b", HexBytes("01")}};
  for (const std::shared_ptr<SyncPeer>& peer : {first, second}) {
    ReferencePeerAvailabilityResolver& resolver = job_.Resolver(peer->GetPeerID());
    ASSERT_TRUE(resolver.Connect(peer));
    ASSERT_TRUE(AdoptRequest());
    AnswerRecord(4, all);
    ASSERT_TRUE(Until([&] { return resolver.GetState() == 2; }));
    // The first answer leaves the second resolver open, so the count stays 0; the second answer
    // completes the set and raises it to 1.
    EXPECT_EQ(job_.GetCleanupRequests(), peer == first ? 0u : 1u);
  }
  // A resolved resolver is not asked again, nor reset by later messages,
  // and a later complete answer starts no second clean-up.
  job_.ConnectReferencePeers();
  // No new connection shows that the task passed over the resolved peer.
  EXPECT_TRUE(first->GetMessageConnections().empty());
  ReferencePeerAvailabilityResolver& resolver = job_.Resolver(first->GetPeerID());
  // This connection has no socket. It only serves as the sender when the messages are handed to
  // the resolver directly.
  PeerMessageConnection late(nullptr, &resolver, "late");
  BencEntity empty(BENC_DICT);
  // Without a record in it, this message would send a waiting resolver back to idle; a resolved
  // one has to ignore it.
  resolver.OnPeerMessage(&late, empty.AsDict());
  BencEntity again(BENC_DICT);
  again.AsDict().InsertByteVector("tree_hash", CalculatedHash());
  again.AsDict().InsertByteVector("full_availability", HexBytes("ffff"));  // version 1: all
  resolver.OnPeerMessage(&late, again.AsDict());
  EXPECT_EQ(resolver.GetState(), ReferencePeerAvailabilityResolver::kResolved);
  EXPECT_TRUE(job_.AreReferencePeersResolved());
  // Still the single request from the loop above, after another run of the task and two late
  // messages.
  EXPECT_EQ(job_.GetCleanupRequests(), 1u);
}

}  // namespace
