// The table of who may send what: every message a dispatcher knows has its
// one row, found from the dispatchers' own tables, and every row names a
// message a dispatcher takes (the lock server's: SharedLocksServerTest).
#include "util/SenderRights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncFolderMergeController.h"
#include "fs/FormsShare.h"
#include "net/RelayPacketHeader.h"
#include "torrent/PeerWire.h"

namespace SenderRights {
// A row reads as its message's name in a test's name and failures.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}
}  // namespace SenderRights

namespace {

using SenderRights::Protocol;

TEST(SenderRightsTest, EachMessageHasOneRowNamingItsCheck) {
  std::set<std::pair<Protocol, uint32_t>> codes;
  std::set<std::pair<Protocol, std::string>> names;
  for (const SenderRights::Row& row : SenderRights::kRows) {
    SCOPED_TRACE(std::string(row.name));
    EXPECT_TRUE(names.emplace(row.protocol, std::string(row.name)).second);
    const bool numbered = row.protocol == Protocol::kPeerWire ||
                          row.protocol == Protocol::kClusterLink ||
                          row.protocol == Protocol::kRelay;
    if (numbered) {
      EXPECT_TRUE(codes.emplace(row.protocol, row.code).second);
    }
    EXPECT_NE(row.checkedBy.find("::"), std::string_view::npos);
    // The cluster's requests are members' at least; nothing else there is.
    EXPECT_EQ(row.protocol == Protocol::kClusterLink,
              row.right >= SenderRights::Right::kClusterMember);
  }
}

// The piece wire's frame reader knows an id exactly when it has a row.
TEST(SenderRightsTest, EveryPieceWireIdTheReaderKnowsHasARow) {
  for (uint32_t id = 0; id < 256; ++id) {
    SCOPED_TRACE(id);
    const bool known =
        PeerWire::RuleFor(static_cast<uint8_t>(id), 1, PeerWire::kMinPayloadBound).kind !=
        PeerWire::FrameRule::kUnknown;
    EXPECT_EQ(known, SenderRights::Find(Protocol::kPeerWire, id) != nullptr);
  }
}

// Merge messages: the dispatch's names and the table's merge rows are the
// same.
TEST(SenderRightsTest, EveryMergeMessageHasARow) {
  std::set<std::string> dispatched;
  for (const std::string& name : SyncFolderMergeController::MergeMessageNames()) {
    dispatched.insert(name);
    EXPECT_NE(SenderRights::Find(Protocol::kPeerMessage, name), nullptr) << name;
  }
  for (const SenderRights::Row& row : SenderRights::kRows) {
    if (row.protocol == Protocol::kPeerMessage && row.checkedBy == "BaseTransfer::OnMergeMessage") {
      EXPECT_EQ(dispatched.count(std::string(row.name)), 1u) << row.name;
    }
  }
}

TEST(SenderRightsTest, EveryRelayTypeHasARow) {
  const std::pair<Relay::PacketType, const char*> types[] = {
      {Relay::kRegister, "REGISTER"}, {Relay::kConnect, "CONNECT"}, {Relay::kAccept, "ACCEPT"},
      {Relay::kData, "DATA"},         {Relay::kClose, "CLOSE"},
  };
  size_t rows = 0;
  for (const SenderRights::Row& row : SenderRights::kRows) rows += row.protocol == Protocol::kRelay;
  EXPECT_EQ(rows, std::size(types));
  for (const auto& [type, name] : types) {
    const SenderRights::Row* row = SenderRights::Find(Protocol::kRelay, type);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->name, name);
  }
}

// The rows of the folder's tunnel (the piece wire, the peer message
// connection, the cluster alignment connection), each sent by the
// party one step below it. Every such row today is at the read-only secret
// (or open to anyone), and the party below it cannot reach the folder's
// tunnel at all: its key exchange needs the secret, so no message of any
// of them ever arrives from it. A row added at a higher right fails here until
// a test sends it from below against built agents.
// The merge and piece rows at the read-only secret are checked at the one
// acceptance every entry those messages bring passes
// (ShareContext::TakesRemoteEntry), at a read-only receiver with file
// signing off as it is by default: the read-only sender cannot sign, so the
// receiver takes the writer's entries alone. Each row checks that one
// place here; every piece wire row is also sent as a reader's frame through a
// connection (PeerConnectionExtensionsTest.AReadersFramesChangeNoEntryAndTheWritersIsTaken),
// every merge row as a reader's message over a folder's merge connection,
// its entries through the folder's own entry jobs
// (SyncFolderReaderMergeTest.ChangesNothingButWhatTheWriterSigned), and built
// agents send the merge's (TwoAgentSyncTest.AForgedReadOnlyPeersChangesReachNoOtherReader).
class SenderRightsPeerRowTest : public ::testing::TestWithParam<SenderRights::Row> {};

bool CarriesEntries(const SenderRights::Row& row) {
  return row.protocol == Protocol::kPeerWire || row.checkedBy == "BaseTransfer::OnMergeMessage";
}

void ExpectAReadOnlySendersEntryRefusedByAReader() {
  ShareContext receiver = MakeFormsShare(2);
  const std::shared_ptr<FolderKey> writer = receiver.key;
  const Secrets::String readOnly = writer->GetSecret()->DeriveReadOnly();
  const std::shared_ptr<FolderKey> sender = FolderKey::FromSecretString(readOnly, 2);
  receiver.key = FolderKey::FromSecretString(readOnly, 2);
  ASSERT_TRUE(sender && receiver.key);
  for (const std::shared_ptr<FolderKey>& reader : {sender, receiver.key})
    ASSERT_TRUE(reader->GetSecret()->SetPublicKey(writer->GetSecret()->GetPublicKey()));
  receiver.signFiles = 0;
  SyncFileEntry written = MakeFormsFile("a/b.txt", 0);
  ASSERT_TRUE(writer->SignEntry(written, receiver, 2, false));
  EXPECT_TRUE(receiver.TakesRemoteEntry(written)) << "what a writer signed passes readers";
  SyncFileEntry made = MakeFormsFile("a/planted.sh", 0);
  EXPECT_FALSE(sender->SignEntry(made, receiver, 2, false));
  EXPECT_FALSE(receiver.TakesRemoteEntry(made)) << "a reader's new entry";
  SyncFileEntry changed = written;
  changed.SetPerm(0600);
  EXPECT_FALSE(sender->SignEntry(changed, receiver, 2, false));
  EXPECT_FALSE(receiver.TakesRemoteEntry(changed)) << "a reader's change of a writer's entry";
}

TEST_P(SenderRightsPeerRowTest, IsSentByThePartyBelowIt) {
  const SenderRights::Row& row = GetParam();
  if (row.right == SenderRights::Right::kAnyone)
    GTEST_SKIP() << row.name << " is anyone's: no party is below it";
  if (row.right == SenderRights::Right::kReadOnly && CarriesEntries(row))
    return ExpectAReadOnlySendersEntryRefusedByAReader();
  if (SenderRights::Below(row.right) == SenderRights::Right::kAnyone)
    GTEST_SKIP() << row.name
                 << " is at the read-only secret: the party below it reaches no folder tunnel, "
                    "whose key exchange needs the secret, so it can send nothing on this wire";
  FAIL() << row.name << " needs a right above the read-only secret: send it from the party "
         << "below that right to a built agent";
}

std::vector<SenderRights::Row> PeerRows() {
  std::vector<SenderRights::Row> rows;
  for (const SenderRights::Row& row : SenderRights::kRows)
    if (row.protocol == Protocol::kPeerWire || row.protocol == Protocol::kPeerMessage ||
        row.protocol == Protocol::kAlignment)
      rows.push_back(row);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, SenderRightsPeerRowTest, ::testing::ValuesIn(PeerRows()),
                         [](const ::testing::TestParamInfo<SenderRights::Row>& info) {
                           std::string name;
                           for (const char c : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           const Protocol protocol = info.param.protocol;
                           return std::string(protocol == Protocol::kPeerWire      ? "Wire_"
                                              : protocol == Protocol::kPeerMessage ? "Message_"
                                                                                   : "Alignment_") +
                                  name;
                         });

}  // namespace
