/*
 * Drives a real PeerConnection over a hand-pumped network and checks the extension, metadata,
 * error, file entry and peer list messages byte for byte. A test first shapes torrent_, then calls
 * Connect, which builds a peer of the wanted version, stacks a socket on a WireEnd and feeds the
 * peer's login. From there Feed pushes framed messages in from below, and SentHex or TakeSent
 * drains what the connection wrote. The network moves when it is settled, so each helper that
 * feeds or reads settles it too. The pex setting and the clock are global to the process, so what
 * a test changes there has to be put back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/TunnelFakes.h"
#include "PeerConnectionWire.h"
#include "TorrentEngineFixture.h"
#include "core/FolderKey.h"
#include "core/PeerVersion.h"
#include "core/SettingsRecords.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "support/FakeFilesController.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWire.h"
#include "torrent/TorrentFile.h"
#include "util/BencEntity.h"
#include "util/SenderRights.h"
#include "util/string/HexText.h"

namespace {

// Binary frames are compared as upper-case hex, so that a failed comparison prints something
// readable.
std::string ExtensionTestHex(const std::string& bytes) {
  return UpperHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// One frame: N, the id, the payload.
std::string ExtensionTestFrame(uint8_t id, const std::string& payload) {
  std::string frame(4, '\0');
  // N counts the id and the payload but not its own four bytes, and goes out high byte first. A
  // payload of 26 bytes gives N = 27, written 00 00 00 1B.
  const uint32_t n = static_cast<uint32_t>(payload.size() + 1);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
  frame += static_cast<char>(id);
  return frame + payload;
}

// Twenty bytes, the length of a peer id; ids with different tags differ in their last byte alone.
std::string ExtensionTestId(uint8_t tag) {
  std::string id(20, 'i');
  id[19] = static_cast<char>(tag);
  return id;
}

// An outgoing connection of a peer of the version a test picks, bound to a
// torrent that is not initialised (no pieces), past the peer's login; what
// it writes is read from the wire below its socket.
class PeerConnectionExtensionsTest : public ::testing::Test {
 protected:
  // The connection holds a bare pointer to torrent_, so it is ended and the network drained while
  // the torrent still exists. The pex setting outlives the test, and tests that follow expect it
  // on.
  ~PeerConnectionExtensionsTest() override {
    if (connection_ != nullptr) connection_->Disconnect("test over");
    connection_.reset();
    network_.Settle();
    for (const std::shared_ptr<FakeTorrentPeer>& other : others_) other->Disconnect("test over");
    CoreSettings().pex.store(true);
  }

  // May be called repeatedly: the previous connection is ended and drained first. It binds to
  // whatever torrent_ is at that moment, so GiveGeometry or a new torrent_ must come before it.
  void Connect(uint32_t version) {
    if (connection_ != nullptr) {
      connection_->Disconnect("next");
      network_.Settle();
    }
    peer_ = std::make_shared<SyncPeer>(PeerID::FromBytes(ExtensionTestId(0xAA).data(), 20));
    peer_->SetName("peer-x");
    peer_->SetPeerVersion(PeerVersion(version));
    connection_ = std::make_shared<PeerConnection>(nullptr, peer_);
    connection_->SetPeer(peer_);
    auto* socket = new PeerConnection::Socket(&network_.Pool(), false, network_.Config());
    // The fixture keeps a bare pointer and never deletes the wire; it belongs to the socket stack,
    // and each Connect replaces it.
    wire_ = new WireEnd(&network_.Pool(), false);
    socket->BindWithNext(wire_);
    socket->StackInitialized();
    network_.Settle();
    connection_->AttachToTorrent(torrent_.get());
    connection_->AttachOutgoingSocket(PeerConnection::WrapSocket(socket));
    wire_->Connect();
    network_.Settle();
    // A minimal login dictionary of 8 bytes. The prefix written before it carries that length, so
    // changing the text needs no other change.
    const std::string login = "d1:f1:xe";
    std::vector<uint8_t> answer(PeerWire::kV2PrefixSize);
    PeerWire::WriteV2Prefix(answer.data(), static_cast<uint32_t>(login.size()));
    answer.insert(answer.end(), login.begin(), login.end());
    wire_->Feed(answer);
    network_.Settle();
    // Drops what the connection wrote while connecting and logging in, so that a test's first read
    // holds only what the test itself caused.
    wire_->TakeSent();
  }
  // Settles before returning, so the connection has handled the frame, and perhaps disconnected,
  // by the time the caller checks it.
  void Feed(uint8_t id, const std::string& payload) {
    const std::string frame = ExtensionTestFrame(id, payload);
    wire_->Feed(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
    network_.Settle();
  }
  // Valid only while the connection has its socket.
  std::string SentHex() {
    network_.Settle();
    const std::vector<uint8_t> sent = wire_->TakeSent();
    return UpperHex(sent.data(), sent.size());
  }
  // A torrent whose metadata's info value is size bytes of a pattern.
  void GiveMetadata(uint64_t size) {
    ByteVector buffer;
    // Seven bytes stand before the info value and one after it, so an answer cut from the start of
    // the buffer instead of the info value shows wrong bytes.
    buffer.resize(size + 8);
    for (uint64_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 7);
    torrent_->SetMetadata(buffer, 7, size);
  }
  // The torrent of a file of pieces pieces of 16 KiB, hashed with SHA-1,
  // which wants its metadata: a peer's metadata size is held to what they
  // need (24 bytes a piece and 256), within settingMiB.
  void GiveGeometry(uint64_t pieces, uint64_t settingMiB = 128) {
    // Replaces the fixture's torrent, so a connection made earlier would still point at the old
    // one. Call it before Connect.
    torrent_ = std::make_shared<TorrentFile>("/nowhere/file.bin", ByteVector(), true);
    TorrentFile::Services services;
    services.hash_provider = &Sha1Provider::Instance();
    torrent_->SetServices(services);
    // Counted in MiB: a setting of 1 admits 1048576 bytes.
    torrent_->GetSettings().max_torrent_metadata_size = settingMiB;
    TorrentFile::InitArgs args;
    args.full_path = "/nowhere/file.bin";
    args.download_path = "/nowhere/file.bin.!sync";
    // An exact multiple of the piece size, so the piece count is the one asked for: 3 pieces make
    // 49152 bytes.
    args.file_size = pieces * 16384;
    args.piece_size = 16384;
    torrent_->Init(args);
    torrent_->SetWantMeta(true, false);
  }
  // The bytes GiveMetadata put at this offset of the info value. The 7 added to the offset is the
  // info value's place in the buffer, and the factor 7 is the pattern; both must change together
  // with GiveMetadata.
  std::string Info(uint64_t from, uint64_t length) {
    std::string bytes;
    for (uint64_t i = 0; i < length; ++i) bytes += static_cast<char>((7 + from + i) * 7);
    return bytes;
  }
  // Tags run from 1 to count, giving each fake a different id. The fakes register with the current
  // torrent_, so a test that replaces it must do so first.
  void AddOthers(int count) {
    for (int i = 0; i < count; ++i) {
      auto other = std::make_shared<FakeTorrentPeer>(static_cast<uint8_t>(i + 1));
      other->OnTorrentLoaded(torrent_.get(), 0);
      others_.push_back(other);
    }
  }

  HandDrivenNetwork network_;
  std::shared_ptr<TorrentFile> torrent_ =
      std::make_shared<TorrentFile>("/nowhere/file.bin", ByteVector(), true);
  std::shared_ptr<SyncPeer> peer_;
  std::shared_ptr<PeerConnection> connection_;
  std::vector<std::shared_ptr<FakeTorrentPeer>> others_;
  WireEnd* wire_ = nullptr;
};

// The comparison is byte for byte, so it fixes the order of the keys as well as their values:
// max_req stays last. The ut_metadata id 2 named here is the one a peer puts on the metadata
// messages it sends to us, as the later tests do.
TEST_F(PeerConnectionExtensionsTest, TheExtensionHandshakeNamesMetadataSizeOnlyWhenItIsKnown) {
  struct Case {
    uint64_t metadata;
    std::string text;
  };
  // The case without metadata has to come first: both cases share torrent_, and metadata given to
  // it stays.
  const Case cases[] = {
      {0, "d1:md11:ut_metadatai2ee4:reqqi1024e7:max_reqi134217728ee"},
      {123456, "d1:md11:ut_metadatai2ee13:metadata_sizei123456e4:reqqi1024e7:max_reqi134217728ee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    if (c.metadata != 0) GiveMetadata(c.metadata);
    Connect(0x03000000);
    connection_->SendExtensionHandshake();
    // The zero byte after the frame's id marks a handshake. It is built with a count because a
    // string made from the literal "\0" would be empty.
    const std::string frame =
        ExtensionTestFrame(PeerWire::VR_EXTENSION, std::string(1, '\0') + c.text);
    EXPECT_EQ(SentHex(), ExtensionTestHex(frame));
    // The length without the four bytes of N: one id, one zero byte and 56 bytes of dictionary
    // make 58. The metadata_size key takes 16 bytes and its value i123456e takes 8, which makes
    // 82.
    EXPECT_EQ(frame.size() - 4, c.metadata != 0 ? 82u : 58u);
    connection_->Disconnect("next");
    network_.Settle();
  }
}

// All cases run on one connection, so they also show what a handshake leaves alone. A missing reqq
// keeps the earlier 7, while a missing max_req puts the limit back to 32768, even after the case
// that raised it to 65536. A reqq given is held to 1 through 1024. For the metadata id, 258 is
// taken as its low byte 2, 256 gives 0 and a negative value gives 0, which stands for no id.
TEST_F(PeerConnectionExtensionsTest, APeersHandshakeSetsItsLimitsAndMetadataIdWithinBounds) {
  struct Case {
    const char* dict;
    int32_t reqq;
    uint64_t maxRequest;
    uint8_t metadataId;
  };
  // Each starts from reqq 7, as set by an earlier handshake.
  const Case cases[] = {
      {"d4:reqqi0ee", 1, 32768, 0},
      {"d4:reqqi-3ee", 1, 32768, 0},
      {"d4:reqqi5000ee", 1024, 32768, 0},
      {"de", 7, 32768, 0},
      {"d7:max_reqi0ee", 7, 32768, 0},
      {"d7:max_reqi-5ee", 7, 32768, 0},
      {"d7:max_reqi65536ee", 7, 65536, 0},
      {"d1:md11:ut_metadatai258eee", 7, 32768, 2},
      {"d1:md11:ut_metadatai256eee", 7, 32768, 0},
      {"d1:md11:ut_metadatai-1eee", 7, 32768, 0},
      {"d1:m3:xyze", 7, 32768, 0},
  };
  Connect(0x03000000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dict);
    Feed(PeerWire::VR_EXTENSION, std::string(1, '\0') + "d4:reqqi7ee");
    Feed(PeerWire::VR_EXTENSION, std::string(1, '\0') + c.dict);
    // Later cases reuse this connection, so going on after a disconnect would only repeat the same
    // failure.
    ASSERT_TRUE(connection_->HasSocket()) << connection_->GetDisconnectReason();
    EXPECT_EQ(connection_->GetRequestLimit(), c.reqq);
    EXPECT_EQ(connection_->GetPeerMaxRequest(), c.maxRequest);
    EXPECT_EQ(connection_->GetPeerMetadataId(), c.metadataId);
  }
  // Without the peer's metadata id nothing of metadata is ever sent.
  SentHex();
  // The last case, where m is a string and not a dictionary, left the metadata id at 0, so this
  // request has no id to go out under.
  connection_->SendMetadataMessage(0, 3, nullptr, 0);
  EXPECT_EQ(SentHex(), "");
}

TEST_F(PeerConnectionExtensionsTest, MalformedExtensionMessagesEndTheConnection) {
  // The first three carry message ids that are not taken: 3 is among them because a peer's own
  // ut_metadata number is for messages we send, not for those we receive. Then come handshakes
  // that are cut short, followed by a stray byte, a list instead of a dictionary, or empty, and a
  // metadata message that is an integer.
  const std::string cases[] = {
      std::string("\x04") + "de",
      std::string("\x07") + "de",
      std::string("\x03") + "de",
      std::string(1, '\0') + "d4:reqqi1e",
      std::string(1, '\0') + "d4:reqqi1eeX",
      std::string(1, '\0') + "li1ee",
      std::string(1, '\0'),
      std::string("\x02") + "i3e",
      // A metadata size above the largest the torrent takes (128 MiB).
      std::string(1, '\0') + "d13:metadata_sizei134217729ee",
  };
  LogCapture log(0x80000000u);
  for (const std::string& payload : cases) {
    SCOPED_TRACE(ExtensionTestHex(payload));
    // Each payload ends its connection, so each case needs a new one.
    Connect(0x03000000);
    Feed(PeerWire::VR_EXTENSION, payload);
    EXPECT_FALSE(connection_->HasSocket());
    EXPECT_EQ(connection_->GetDisconnectReason(), "Invalid VR_EXTENSION");
  }
  // The peer's bytes end its connection, never reach an assertion.
  EXPECT_EQ(log.CountContaining("assert failed"), 0u) << testing::PrintToString(log.Lines());
  // Ids 1, 5 and 6 and a metadata message with bytes after it are taken.
  Connect(0x03000000);
  for (const char* id : {"\x01", "\x05", "\x06"})
    Feed(PeerWire::VR_EXTENSION, std::string(id) + "de");
  // Metadata messages carry raw piece bytes after their dictionary, so trailing bytes are normal
  // here, while the same thing after a handshake ends the connection.
  Feed(PeerWire::VR_EXTENSION, std::string("\x02") + "d8:msg_typei1eeDATA");
  EXPECT_TRUE(connection_->HasSocket()) << connection_->GetDisconnectReason();
}

// With 16385 bytes, piece 0 is a full 16384 bytes, piece 1 is the single byte left over, and piece
// 2 lies past the end and is rejected. Requests arrive under id 2, the number our handshake names,
// and answers leave under 3, the number the peer's handshake named.
TEST_F(PeerConnectionExtensionsTest,
       MetadataRequestsAreAnsweredWithTheirPieceOrARejectWithTheSize) {
  GiveMetadata(16385);
  Connect(0x03000000);
  Feed(PeerWire::VR_EXTENSION, std::string(1, '\0') + "d1:md11:ut_metadatai3eee");
  struct Case {
    int piece;
    std::string answer;
  };
  const Case cases[] = {
      {0, "d8:msg_typei1e5:piecei0e10:total_sizei16385ee" + Info(0, 16384)},
      {1, "d8:msg_typei1e5:piecei1e10:total_sizei16385ee" + Info(16384, 1)},
      {2, "d8:msg_typei2e5:piecei2e10:total_sizei16385ee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    // The id and the dictionary are separate literals because a hex escape takes in every hex
    // digit that follows: written as one literal, the d and the 8 would become part of the escape.
    Feed(PeerWire::VR_EXTENSION,
         "\x02"
         "d8:msg_typei0e5:piecei" +
             std::to_string(c.piece) + "ee");
    EXPECT_EQ(SentHex(),
              ExtensionTestHex(ExtensionTestFrame(PeerWire::VR_EXTENSION, "\x03" + c.answer)));
  }
  // A request of ours carries no total size.
  connection_->SendMetadataMessage(0, 3, nullptr, 0);
  // N is 0x1B = 27: the frame id 14, the peer's metadata id 03 and 25 bytes of dictionary.
  EXPECT_EQ(SentHex(), "0000001B1403" + ExtensionTestHex("d8:msg_typei0e5:piecei3ee"));
  EXPECT_TRUE(connection_->HasSocket());
}

// Unlike a malformed message, a well-formed but useless answer costs the peer its metadata flag
// and not its connection. The torrent already has its 1000 bytes, so it has no requests open and
// any answer is one it did not ask for.
TEST_F(PeerConnectionExtensionsTest, UnusableMetadataAnswersClearThePeersMetadataFlag) {
  GiveMetadata(1000);
  const std::string cases[] = {
      "d8:msg_typei1e5:piecei0e10:total_sizei0ee",
      "d8:msg_typei1e5:piecei0ee",                     // never requested
      "d8:msg_typei1e5:piecei0e10:total_sizei999ee",   // not the torrent's size
      "d8:msg_typei1e5:piecei9e10:total_sizei1000ee",  // past the metadata's end
  };
  // The category has to be in the mask for the line about the unknown message type to be captured
  // further down.
  LogCapture log(LogCategory::kPeerConnections | 0x80000000u);
  for (const std::string& message : cases) {
    SCOPED_TRACE(message);
    Connect(0x03000000);
    Feed(PeerWire::VR_EXTENSION,
         std::string(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei1000ee");
    // The flag must be set by the handshake first, or its absence after the answer would prove
    // nothing.
    ASSERT_NE(connection_->GetFlags() & PeerConnection::kPeerHasMeta, 0);
    Feed(PeerWire::VR_EXTENSION, "\x02" + message);
    EXPECT_EQ(connection_->GetFlags() & PeerConnection::kPeerHasMeta, 0);
    EXPECT_TRUE(connection_->GetMetadataRequests().empty());
    EXPECT_TRUE(connection_->HasSocket());
  }
  // A type no peer should send is logged and left alone.
  Feed(PeerWire::VR_EXTENSION, std::string("\x02") + "d8:msg_typei7e5:piecei0ee");
  EXPECT_TRUE(log.Contains("Got metadata message of unknown type 7"));
  EXPECT_TRUE(connection_->HasSocket());
  EXPECT_EQ(log.CountContaining("assert failed"), 0u);
}

// A peer's metadata size is taken only within what the file's pieces need
// (here 24 bytes a piece and 256), and within max_torrent_metadata_size for
// a file whose pieces would need more; above it the handshake ends the
// connection with one line. The first piece of metadata taken makes the
// assembly buffer at the size announced.
TEST_F(PeerConnectionExtensionsTest, AMetadataSizeIsTakenOnlyWithinWhatTheFilesPiecesNeed) {
  struct Case {
    const char* name;
    uint64_t pieces;
    uint64_t settingMiB;
    uint64_t claim;
    bool taken;
  };
  // The limit is the smaller of the pieces' need and the setting. For 1,000 pieces the need is 24
  // * 1000 + 256 = 24256, below 128 MiB, so it decides. For 50,000 pieces it is 1200256, above the
  // 1048576 of a 1 MiB setting, so the setting decides. Three pieces need just 328 bytes, far
  // below the 128 MiB claimed.
  const Case cases[] = {
      {"128 MiB for a file of 3 pieces", 3, 128, 134217728, false},
      {"what 1,000 pieces need", 1000, 128, 24256, true},
      {"a byte more", 1000, 128, 24257, false},
      {"the setting, below what 50,000 pieces need", 50000, 1, 1048576, true},
      {"a byte above the setting", 50000, 1, 1048577, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GiveGeometry(c.pieces, c.settingMiB);
    LogCapture log(0xFFFFFFFFu);
    Connect(0x03000000);
    const std::string claim = std::to_string(c.claim);
    Feed(PeerWire::VR_EXTENSION,
         std::string(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei" + claim + "ee");
    EXPECT_EQ(connection_->HasSocket(), c.taken) << connection_->GetDisconnectReason();
    if (connection_->HasSocket()) {
      // Two pieces are asked for at once, however many there are: 24256 bytes make two pieces,
      // 1048576 bytes make 64.
      EXPECT_EQ(connection_->GetMetadataRequests(), (std::vector<uint64_t>{0, 1}));
      const std::string data = "d8:msg_typei1e5:piecei0e10:total_sizei" + claim + "ee";
      Feed(PeerWire::VR_EXTENSION, "\x02" + data + std::string(16384, 'm'));
      EXPECT_EQ(torrent_->GetMetadataPiecesReceived(), 1u);
    } else {
      EXPECT_EQ(connection_->GetDisconnectReason(), "Invalid VR_EXTENSION");
      EXPECT_EQ(log.CountContaining("Got metadata with too large size " + claim), 1u);
    }
    // A taken size gives a buffer 8 bytes longer than the claim, the same surplus GiveMetadata
    // uses. A refused claim must leave the buffer empty, so that a peer's number alone reserves no
    // memory.
    EXPECT_EQ(torrent_->GetMetadataBuffer().size(), c.taken ? c.claim + 8 : 0u);
    EXPECT_FALSE(log.Contains("assert failed"));
    // The connection holds a bare pointer to torrent_, which the next case's GiveGeometry
    // replaces, so it is ended first.
    connection_->Disconnect("next");
    network_.Settle();
  }
}

TEST_F(PeerConnectionExtensionsTest, ErrorMessagesGoOnlyToPeersThatReadThemAndEndTheReceiver) {
  // The two versions stand on either side of the boundary: 0x020B0005 is sent nothing, the next
  // one up is sent the error.
  for (const uint32_t version : {0x020B0006u, 0x020B0005u}) {
    SCOPED_TRACE(version);
    Connect(version);
    connection_->SendError(SE_TORRENT_FILE_CANT_SEED);
    EXPECT_EQ(SentHex(),
              version > 0x020B0005
                  ? "0000002618" + ExtensionTestHex("d5:error25:SE_TORRENT_FILE_CANT_SEEDe")
                  : "");
  }
  struct Case {
    std::string payload;
    std::string reason;
  };
  // Any dictionary ends the connection with the peer's own text as the reason: an unknown name is
  // passed on as it came, and a missing one leaves the reason's end empty. Text that is no
  // dictionary, or has bytes after it, is reported as an invalid message instead.
  const Case cases[] = {
      {"d5:error25:SE_TORRENT_FILE_CANT_SEEDe", "got error from remote SE_TORRENT_FILE_CANT_SEED"},
      {"d5:error9:SE_BOGUSXe", "got error from remote SE_BOGUSX"},
      {"de", "got error from remote "},
      {"d5:error9:SE_BOGUSXeX", "Invalid VR_ERROR"},
      {"le", "Invalid VR_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Connect(0x03000000);
    LogCapture log;
    Feed(PeerWire::VR_ERROR, c.payload);
    EXPECT_FALSE(connection_->HasSocket());
    EXPECT_EQ(connection_->GetDisconnectReason(), c.reason);
  }
}

TEST_F(PeerConnectionExtensionsTest, FileEntriesTakeTheFormOfThePeersVersion) {
  // The size 0x0102 = 258 has two different low bytes, so the order in which the binary form
  // writes them shows.
  torrent_->SetMetadata(FilledBytes(300, 0), 0, 0x0102);
  // The entry's hash: the torrent's expected hash comes with its Init.
  TorrentFile::FileEntryForms forms;
  forms.binary = [] {
    ByteVector entry;
    for (const uint8_t byte : {0xE1, 0xE2, 0xE3}) entry.push_back(byte);
    return entry;
  };
  forms.dict = [] {
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertString("path", "a/b");
    return dict;
  };
  torrent_->SetFileEntryForms(forms);
  // The binary form is the entry followed by the metadata size as eight bytes, low byte first: 258
  // becomes 02 01 and six zeros. The dictionary form carries the same size as an info_size key,
  // which sorts before path.
  const ByteVector& binary = torrent_->GetFileEntryPayload(true);
  EXPECT_EQ(UpperHex(binary.data(), binary.size()),
            "E1E2E3"
            "0201000000000000");
  const ByteVector& dict = torrent_->GetFileEntryPayload(false);
  EXPECT_EQ(std::string(dict.begin(), dict.end()), "d9:info_sizei258e4:path3:a/be");

  struct Case {
    uint32_t version;
    std::string payload;
  };
  // The torrent takes no peer's entry yet: every one ends the connection,
  // malformed ones before they reach it.
  const Case cases[] = {
      {0x03000000, "12345678"},
      {0x03000000, "123456789"},
      {0x02FFFFFF, "d9:info_sizei1eeX"},
      {0x02FFFFFF, "d9:info_sizei1ee"},
  };
  // The first payload is as long as the size field alone, which leaves no bytes for an entry; the
  // second has one byte to spare. The older version is sent dictionaries, one with a stray byte
  // and one well formed. The reason is the same for all four, so the test does not tell which
  // check refused them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Connect(c.version);
    Feed(PeerWire::VR_FILE_ENTRY, c.payload);
    EXPECT_EQ(connection_->GetDisconnectReason(), "Invalid VR_FILE_ENTRY");
  }
}

TEST_F(PeerConnectionExtensionsTest, PeerListsNameTheTorrentsOtherConnectionsToPeersThatReadThem) {
  struct Case {
    int others;
    uint32_t version;
    bool pex;
    size_t sent;  // ids sent; 0: no message
  };
  // At most 10 ids go out, so 11 and 15 others still give 10. Version 0x0201FFFF gets no list even
  // with pex on, and with pex off none is sent to 0x02020000 either. With no other connection
  // there is no message at all, so the receiving peer is not listed to itself.
  const Case cases[] = {
      {0, 0x03000000, true, 0},   {2, 0x03000000, true, 2},   {10, 0x03000000, true, 10},
      {11, 0x03000000, true, 10}, {15, 0x03000000, true, 10}, {2, 0x0201FFFF, false, 0},
      {2, 0x0201FFFF, true, 0},   {2, 0x02020000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.others << " " << std::hex << c.version << " " << c.pex);
    // The cases share one torrent_, so the fakes of the last case are disconnected before they are
    // dropped, or the torrent would still count them.
    for (const std::shared_ptr<FakeTorrentPeer>& other : others_) other->Disconnect("next");
    others_.clear();
    CoreSettings().pex.store(c.pex);
    AddOthers(c.others);
    Connect(c.version);
    connection_->SendPeersList();
    network_.Settle();
    const std::vector<uint8_t> sent = wire_->TakeSent();
    const std::string bytes(sent.begin(), sent.end());
    if (c.sent == 0) {
      EXPECT_EQ(bytes, "");
      continue;
    }
    // Five bytes of N and id, then 11 for "d5:peersl" and the closing "ee", then 23 for each id:
    // the prefix "20:" and 20 bytes. Two ids make 62 bytes. The first element starts at 4 + 1 + 9
    // = 14, the offset used below.
    ASSERT_EQ(bytes.size(), 5 + 11 + 23 * c.sent);
    EXPECT_EQ(bytes.substr(4, 10), std::string(1, '\x16') + "d5:peersl");
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "ee");
    std::set<std::string> ids;
    std::string inOrder;
    for (size_t i = 0; i < c.sent; ++i) {
      const std::string element = bytes.substr(14 + 23 * i, 23);
      EXPECT_EQ(element.substr(0, 3), "20:");
      ids.insert(element.substr(3));
      inOrder += element.substr(3);
    }
    EXPECT_EQ(ids.size(), c.sent);
    // Up to 10, the ids come in the order the peers joined. Above that, the test asks only for 10
    // different ids and leaves open which ones are chosen.
    if (c.others <= 10) {
      std::string listed;
      for (int i = 0; i < c.others; ++i) listed += std::string(19, '\0') + static_cast<char>(i + 1);
      EXPECT_EQ(inOrder, listed);
    }
  }
}

TEST_F(PeerConnectionExtensionsTest, AReceivedPeerListIsCheckedAndItsIdsKept) {
  const std::string id1 = ExtensionTestId(1);
  const std::string id2 = ExtensionTestId(2);
  struct Case {
    bool pex;
    std::string payload;
    const char* kept;  // the log line; null: the connection ends
  };
  // A bad element is skipped and counted while the connection goes on: a 19-byte id counts one,
  // and an integer, a 21-byte string and a dictionary count three. A bad shape around the elements
  // ends the connection: peers that is no list, a byte after the dictionary, or no dictionary at
  // all. With pex off even a well-formed list does.
  const Case cases[] = {
      {true, "d5:peersl20:" + id1 + "20:" + id2 + "ee", "Got PEX message with 2 peers"},
      {true, "d5:peersl20:" + id1 + "19:" + id2.substr(1) + "ee",
       "PEX message: 1 malformed peer ids skipped"},
      {true, "d5:peersli7e21:" + id2 + "Xdeee", "PEX message: 3 malformed peer ids skipped"},
      {true, "d5:peerslee", "Got PEX message with 0 peers"},
      {true, "d5:peersi1ee", nullptr},
      {true,
       "d5:peerslee"
       "X",
       nullptr},
      {true, "le", nullptr},
      {false, "d5:peerslee", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    CoreSettings().pex.store(c.pex);
    Connect(0x03000000);
    LogCapture log(LogCategory::kPeerConnections | 0x80000000u);
    Feed(PeerWire::VR_PEERS_LIST, c.payload);
    // Elements that are no peer id are the peer's doing, never an assertion.
    EXPECT_EQ(log.CountContaining("assert failed"), 0u);
    if (c.kept != nullptr) {
      EXPECT_TRUE(connection_->HasSocket()) << connection_->GetDisconnectReason();
      EXPECT_TRUE(log.Contains(c.kept));
    } else {
      EXPECT_EQ(connection_->GetDisconnectReason(), "Invalid VR_PEERS_LIST");
      // The reason is the same for a malformed list and for pex being off; the log line tells the
      // two apart.
      EXPECT_EQ(log.Contains("got PEX message while it's disabled locally"), !c.pex);
    }
  }
}

}  // namespace

TEST_F(PeerConnectionExtensionsTest, APeersFileEntryOfAnotherFileEndsTheConnection) {
  FakeFilesController folder;
  // Entries travel unsigned here: a read-only folder of the oldest secrets,
  // which have no key pair, checks none while its setting asks for none.
  folder.Share().key = FolderKey::Create("RQRSTUVWXYZ234567ABCDEFGHIJKLMNOP", 2);
  ASSERT_NE(folder.Share().key, nullptr);
  ASSERT_FALSE(folder.Share().key->GetSecret()->IsKeyed());
  folder.Share().signFiles = 0;
  folder.Install();
  // The torrent's entry has no hash yet: a peer's entry of its file is
  // taken, one of another file is not.
  struct Case {
    const char* path;
    bool kept;
  };
  const Case cases[] = {{"dir/other.bin", false}, {"dir/file.bin", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log(LogCategory::kFiles);
    SyncFileEntry* entry = folder.AddFile("dir/file.bin", 10000, 1700000000, 'h', false);
    // An empty hash puts the entry in the state of a file whose hash is still awaited;
    // EntryHasHash turning true later shows that the peer's entry was taken.
    entry->SetHash(ByteVector(), 10000, 10);
    torrent_ = std::make_shared<TorrentFile>("/nowhere/file.bin", ByteVector(), true);
    torrent_->Init(entry, folder.Shared(), nullptr);
    Connect(0x03000000);
    // The path is the one thing that differs between the two cases, so it alone decides whether
    // the entry is taken.
    const SyncFileEntry sent(folder.Share(), PathVector::FromString(c.path, '/'),
                             FilledBytes(20, 0x5A), 10, 10000, SyncFileEntry::kTypeFile);
    ByteVector payload;
    sent.SerializeToNet(payload);
    std::string message(reinterpret_cast<const char*>(payload.data()), payload.size());
    // The binary form ends in the eight-byte metadata size; zero here, as the sender offers no
    // metadata.
    message.append(8, '\0');
    Feed(PeerWire::VR_FILE_ENTRY, message);
    EXPECT_EQ(connection_->HasSocket(), c.kept) << connection_->GetDisconnectReason();
    EXPECT_EQ(torrent_->EntryHasHash(), c.kept);
    if (!c.kept) {
      EXPECT_EQ(connection_->GetDisconnectReason(), "Invalid VR_FILE_ENTRY");
      EXPECT_TRUE(log.Contains("ignore file entry from peer "));
      EXPECT_TRUE(log.Contains(": unexpected payload"));
    }
    // The local folder is destroyed before the fixture's destructor runs, so the connection is
    // ended here, while the folder its torrent uses still exists.
    connection_->Disconnect("test over", SE_NO_ERROR);
    network_.Settle();
  }
}

// A reader's folder takes a peer's file entry only as the writer signed it,
// though file signing is off as by default: another reader holds the same
// read-only secret and can sign nothing. Every frame of the piece wire, as
// such a reader sends it, leaves the folder's entry and the torrent's as
// they were; the writer's own entry, sent the same way, is taken.
TEST_F(PeerConnectionExtensionsTest, AReadersFramesChangeNoEntryAndTheWritersIsTaken) {
  FakeFilesController folder;
  const std::shared_ptr<FolderKey> writer =
      FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  ASSERT_NE(writer, nullptr);
  // The folder gets the secret derived for readers plus the writer's public key: it can check the
  // writer's signatures but cannot make any, which the assertions below confirm before the test
  // relies on it.
  folder.Share().key = FolderKey::FromSecretString(writer->GetSecret()->DeriveReadOnly(), 2);
  ASSERT_NE(folder.Share().key, nullptr);
  ASSERT_TRUE(folder.Share().key->GetSecret()->SetPublicKey(writer->GetSecret()->GetPublicKey()));
  ASSERT_FALSE(folder.Share().key->GetSecret()->HasSigningKey());
  folder.Share().signFiles = 0;
  folder.Install();
  enum class Sender { kWriter, kReader, kReaderChangingTheWriters };
  // The entry the sender offers: its copy of the file with the pieces' hash
  // the folder waits for, signed by the writer or by nobody.
  const auto entryFrame = [&](const SyncFileEntry& local, Sender sender) {
    // Starts from a copy of the folder's own entry, so the hash and the signature are all that is
    // new, and a refusal cannot come from another path.
    SyncFileEntry sent(local);
    sent.SetHash(FilledBytes(20, 0x5A), 10000, 10);
    if (sender != Sender::kReader) {
      EXPECT_TRUE(writer->SignEntry(sent, folder.Share(), 2, false));
    }
    // The hash is replaced after signing, so the signature still covers the 0x5A hash and no
    // longer matches what is sent.
    if (sender == Sender::kReaderChangingTheWriters) {
      sent.SetHash(FilledBytes(20, 0x66), 10000, 10);
    }
    ByteVector payload;
    sent.SerializeToNet(payload);
    std::string message(reinterpret_cast<const char*>(payload.data()), payload.size());
    return message.append(8, '\0');
  };
  const auto words = [](std::initializer_list<uint32_t> values) {
    const std::vector<uint8_t> bytes = ConnectionTestWords(values);
    return std::string(bytes.begin(), bytes.end());
  };
  struct Frame {
    std::string what;
    uint8_t id;
    Sender sender;
  };
  std::vector<Frame> frames;
  // Frames come from the table of rights, not from a list kept here, so a message added to the
  // piece wire is tested too, or fails below for want of a payload.
  for (const SenderRights::Row& row : SenderRights::kRows) {
    if (row.protocol != SenderRights::Protocol::kPeerWire) continue;
    const uint8_t id = static_cast<uint8_t>(row.code);
    frames.push_back({std::string(row.name), id, Sender::kReader});
    if (id == PeerWire::VR_FILE_ENTRY) {
      frames.push_back(
          {"the writer's entry changed by a reader", id, Sender::kReaderChangingTheWriters});
      frames.push_back({"the writer's entry", id, Sender::kWriter});
    }
  }
  for (const Frame& frame : frames) {
    SCOPED_TRACE(frame.what);
    SyncFileEntry* entry = folder.AddFile("dir/file.bin", 10000, 1700000000, 'h', false);
    entry->SetHash(ByteVector(), 10000, 10);
    // A copy, not a pointer: the folder's entry could be changed in place, and comparing it with
    // itself would hide that.
    const SyncFileEntry before(*entry);
    torrent_ = std::make_shared<TorrentFile>("/nowhere/file.bin", ByteVector(), true);
    torrent_->Init(entry, folder.Shared(), nullptr);
    Connect(0x03000000);
    // Tells a row nobody made a payload for from messages such as choke, whose payload is rightly
    // empty.
    std::optional<std::string> payload;
    switch (frame.id) {
      case PeerWire::VR_CHOKE:
      case PeerWire::VR_UNCHOKE:
      case PeerWire::VR_INTERESTED:
      case PeerWire::VR_NOT_INTERESTED:
      case PeerWire::VR_HAVE_ALL:
      case PeerWire::VR_HAVE_NONE:
        payload = "";
        break;
      case PeerWire::VR_HAVE:
      case PeerWire::VR_BAD_PIECE:
        payload = words({0});
        break;
      case PeerWire::VR_BITFIELD:
        // Ten set bits, FF and the top two of C0.
        payload = std::string("\xFF\xC0", 2);
        break;
      case PeerWire::VR_REQUEST:
      case PeerWire::VR_CANCEL:
      case PeerWire::VR_REJECT:
        payload = words({0, 0, 1000});
        break;
      case PeerWire::VR_PIECE:
        payload = words({0, 0}) + std::string(1000, 'x');
        break;
      case PeerWire::VR_EXTENSION:
        payload = std::string(1, '\0') + "d1:md11:ut_metadatai3eee";
        break;
      case PeerWire::VR_PEERS_LIST:
        // A list where a dictionary belongs, which ends the connection; that too must leave the
        // entries alone.
        payload = "le";
        break;
      case PeerWire::VR_FILE_ENTRY:
        payload = entryFrame(before, frame.sender);
        break;
      case PeerWire::VR_ERROR:
        payload = "d5:error25:SE_TORRENT_FILE_CANT_SEEDe";
        break;
      default:
        break;
    }
    // A missing payload fails the test but lets the remaining rows run.
    if (!payload) {
      ADD_FAILURE() << frame.what << ": no reader's frame is made for this row; make one";
      continue;
    }
    LogCapture log(LogCategory::kFiles);
    Feed(frame.id, *payload);
    const bool taken = frame.sender == Sender::kWriter;
    EXPECT_EQ(torrent_->EntryHasHash(), taken)
        << connection_->GetDisconnectReason() << ::testing::PrintToString(log.Lines());
    // Only compared when the frame is refused, as a taken entry brings its hash into the torrent's
    // target entry.
    if (!taken) {
      EXPECT_TRUE(torrent_->GetTargetEntry()->IsSameMeta(before));
    }
    // Holds for the writer's entry as well: it goes to the torrent, not straight into the folder.
    EXPECT_TRUE(entry->IsSameMeta(before)) << "the folder's entry waits for the download";
    connection_->Disconnect("test over", SE_NO_ERROR);
    network_.Settle();
  }
}

// A metadata request the peer leaves unanswered for longer than the peer
// data time-out goes back to the torrent, the oldest first, so that it is
// asked again; a clock that went back restarts the wait. A source left
// without requests gives up its role and the torrent chooses another.
TEST_F(PeerConnectionExtensionsTest, UnansweredMetadataRequestsExpireAfterThePeerDataTimeout) {
  const int64_t savedClock = CoreClock::seconds.load();
  // Time stands still unless the test moves it, so the time-outs below are exact to the second.
  // The clock is global and is put back at the end.
  CoreClock::seconds.store(500000);
  GiveGeometry(2000);
  Connect(0x03000000);
  Feed(PeerWire::VR_EXTENSION,
       std::string(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei40000ee");
  // 40000 bytes make three pieces, within the 48256 that 2,000 file pieces allow, but two are
  // asked for at once, so piece 2 waits.
  ASSERT_EQ(connection_->GetMetadataRequests(), (std::vector<uint64_t>{0, 1}));
  // Drops the first requests, so that the search further down can only find piece 0 asked a second
  // time.
  SentHex();
  CoreClock::seconds.fetch_add(300);
  connection_->OnTick();
  EXPECT_EQ(connection_->GetMetadataRequests(), (std::vector<uint64_t>{0, 1}))
      << "not past the time-out";
  // The wait must exceed 300 seconds: at 300 both requests stood, at 301 one expires. Both are
  // equally old, yet a tick gives up a single request, so piece 1 remains.
  CoreClock::seconds.fetch_add(1);
  connection_->OnTick();
  EXPECT_EQ(connection_->GetMetadataRequests(), (std::vector<uint64_t>{1}));
  // The next step asks for the piece again.
  connection_->OnTick();
  // Piece 0 is asked again before piece 2 and joins behind piece 1, the request that has waited
  // longer.
  EXPECT_EQ(connection_->GetMetadataRequests(), (std::vector<uint64_t>{1, 0}));
  EXPECT_NE(SentHex().find(ExtensionTestHex("d8:msg_typei0e5:piecei0ee")), std::string::npos);
  // The clock goes back: the wait starts from the new time.
  CoreClock::seconds.fetch_sub(1000);
  // This tick lets the connection notice the earlier time. The wait then counts from there, so 300
  // seconds later both requests still stand and one more second expires piece 1.
  connection_->OnTick();
  CoreClock::seconds.fetch_add(300);
  connection_->OnTick();
  EXPECT_EQ(connection_->GetMetadataRequests(), (std::vector<uint64_t>{1, 0}));
  CoreClock::seconds.fetch_add(1);
  connection_->OnTick();
  EXPECT_EQ(connection_->GetMetadataRequests(), (std::vector<uint64_t>{0}));
  CoreClock::seconds.store(savedClock);
}

// One metadata piece, asked of the chosen source, which never answers.
TEST_F(PeerConnectionExtensionsTest, ASourceWithoutAnsweredRequestsGivesUpItsRole) {
  const int64_t savedClock = CoreClock::seconds.load();
  CoreClock::seconds.store(500000);
  GiveGeometry(2000);
  Connect(0x03000000);
  Feed(PeerWire::VR_EXTENSION,
       std::string(1, '\0') + "d1:md11:ut_metadatai3ee13:metadata_sizei1000ee");
  // 1000 bytes are a single piece, so its expiry leaves the source with no requests at all.
  ASSERT_EQ(connection_->GetMetadataRequests(), (std::vector<uint64_t>{0}));
  connection_->SetMetadataSelection(TorrentPeer::kMetadataSource | TorrentPeer::kMetadataTried);
  // The replacements must be attached to the torrent and have metadata before the time-out
  // strikes, or there would be nobody to hand the role to.
  AddOthers(2);
  for (const auto& other : others_) other->hasMetadata = true;
  CoreClock::seconds.fetch_add(301);
  connection_->OnTick();
  EXPECT_TRUE(connection_->GetMetadataRequests().empty());
  EXPECT_EQ(connection_->GetMetadataSelection() & TorrentPeer::kMetadataSource, 0);
  int sources = 0;
  for (const auto& other : others_) {
    sources += (other->metadataSelection & TorrentPeer::kMetadataSource) != 0;
  }
  // Exactly one of the two takes over; which one is left open.
  EXPECT_EQ(sources, 1);
  EXPECT_TRUE(torrent_->IsMetadataSourceChosen());
  CoreClock::seconds.store(savedClock);
}
