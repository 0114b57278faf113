#include "net/SyncEncryptHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "net/SrpKeystream.h"
#include "net/SyncDiscovery.h"
#include "support/EncryptHandlerTestEnd.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/RegisteredDiscovery.h"
#include "support/RunTool.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

// One end of an SRP link in memory, in the role given.
class SrpTestEnd : public EncryptHandlerTestEnd {
 public:
  SrpTestEnd(std::unique_ptr<SyncEncryptHandler> handler, bool server, bool network,
             const SockAddr& remote = SockAddr())
      : EncryptHandlerTestEnd(WithRole(std::move(handler), server), network, remote) {}

  SyncEncryptHandler& Handler() { return static_cast<SyncEncryptHandler&>(BaseHandler()); }
  void ArriveByteByByte(const std::string& bytes) {
    for (const char byte : bytes) Arrive(&byte, 1);
  }

 private:
  static std::unique_ptr<EncryptHandler> WithRole(std::unique_ptr<SyncEncryptHandler> handler,
                                                  bool server) {
    handler->SetServerMode(server);
    return handler;
  }
};

std::shared_ptr<FolderKey> SrpKey(uint8_t permission) {
  auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  key->SetSrpPermission(permission);
  return key;
}

std::string SrpBigEndian32(uint32_t value) {
  std::string bytes;
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
  return bytes;
}

// A handshake or peer message: the length and the dictionary's bytes.
std::string SrpFramed(const BencEntity& dict) {
  const ByteVector body = Bencoding::Serialize(dict);
  return SrpBigEndian32(static_cast<uint32_t>(body.size())) +
         std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

std::string SrpPlainPeerMessage() {
  BencEntity message(BENC_DICT);
  message.AsDict().InsertString("m", "state_notify");
  message.AsDict().InsertString("h", std::string(40, 'a'));
  return SrpFramed(message);
}

const std::string kSrpPrefix("TEMRI\0", 6);

class SyncEncryptHandlerTest : public ::testing::Test {
 protected:
  struct Link {
    std::unique_ptr<SrpTestEnd> client;
    std::unique_ptr<SrpTestEnd> server;
  };
  Link MakeLink(const std::shared_ptr<FolderKey>& key, bool encrypt, bool network,
                SockAddr remote = SockAddr()) {
    return Link{std::make_unique<SrpTestEnd>(
                    std::make_unique<SyncEncryptHandler>(key, PeerID(), encrypt), false, network),
                std::make_unique<SrpTestEnd>(std::make_unique<SyncEncryptHandler>(context_), true,
                                             network, remote)};
  }
  // The server's answer to a first client message.
  SYNC_ERROR ServerErrorFor(const std::string& bytes) {
    SrpTestEnd server(std::make_unique<SyncEncryptHandler>(context_), true, true);
    server.Arrive(bytes);
    EXPECT_EQ(server.Failures(), 1);
    EXPECT_TRUE(server.TakeOutput().empty());
    return server.ErrorCode();
  }

  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  LogCapture capture_{0x80000000u | 0x1000u};
};

TEST_F(SyncEncryptHandlerTest, HandshakeOpensWithTheMagicThenCarriesBigWritesBothWays) {
  const auto key = SrpKey(1);
  const auto discovery = CreateDiscoveryForKey(key);
  Link link = MakeLink(key, true, true);
  SrpTestEnd& client = *link.client;
  SrpTestEnd& server = *link.server;

  client.Arrive(nullptr, 0);
  const std::string hello = client.TakeOutput();
  ASSERT_GT(hello.size(), 10u);
  EXPECT_EQ(hello.substr(0, 6), kSrpPrefix);
  const auto* length = reinterpret_cast<const uint8_t*>(hello.data()) + 6;
  const uint32_t bodyLength =
      uint32_t{length[0]} << 24 | uint32_t{length[1]} << 16 | uint32_t{length[2]} << 8 | length[3];
  EXPECT_LE(bodyLength, 1024u);
  ASSERT_EQ(hello.size(), 10u + bodyLength);
  BencEntity first;
  ASSERT_TRUE(Bencoding::ParseAll(hello.data() + 10, bodyLength, first));
  EXPECT_EQ(first.AsDict().GetBytes("share"), key->GetShareId());
  EXPECT_EQ(first.AsDict().GetBytes("nonce").size(), 16u);

  // The first message split from its prefix, and the prefix itself split.
  server.Arrive(hello.substr(0, 3));
  server.Arrive(hello.substr(3, 5));
  server.Arrive(hello.substr(8));
  const std::string second = server.TakeOutput();
  ASSERT_FALSE(second.empty());
  client.Arrive(second);
  server.Arrive(client.TakeOutput());
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(server.Handler().GetKey(), key);
  // Stream bytes that travel with the last handshake message reach the
  // client before its handshake reports done.
  EXPECT_TRUE(server.Handler().Encrypt("early", 5, &server));
  client.Arrive(server.TakeOutput());
  ASSERT_TRUE(client.Ready());
  EXPECT_EQ(client.TakeReceived(), "early");

  std::mt19937_64 random(57);
  const ByteVector big = RandomBytes(random, 200000);
  const std::string data(reinterpret_cast<const char*>(big.data()), big.size());
  for (SrpTestEnd* from : {&client, &server}) {
    SrpTestEnd& to = from == &client ? server : client;
    EXPECT_TRUE(from->Handler().Encrypt(data.data(), data.size(), from));
    const std::vector<size_t> writes = from->TakeWriteSizes();
    EXPECT_GE(writes.size(), 4u);
    for (const size_t write : writes) EXPECT_LE(write, 65536u);
    const std::string wire = from->TakeOutput();
    EXPECT_NE(wire, data);
    to.Arrive(wire);
    EXPECT_EQ(to.TakeReceived(), data);
  }
  EXPECT_EQ(client.Handler().GetStreamMode(), EncryptHandler::kEncrypted);
  EXPECT_EQ(server.Handler().GetStreamMode(), EncryptHandler::kEncrypted);
  EXPECT_EQ(client.Failures() + server.Failures(), 0);
}

TEST_F(SyncEncryptHandlerTest, BadFirstMessagesFailTheServer) {
  const auto key = SrpKey(1);
  const auto discovery = CreateDiscoveryForKey(key);
  const auto hello = [](const ByteVector& share) {
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertByteVector("share", share);
    dict.AsDict().InsertString("nonce", std::string(16, 'n'));
    return kSrpPrefix + SrpFramed(dict);
  };
  std::mt19937_64 random(20);
  struct Case {
    const char* name;
    std::string bytes;
    SYNC_ERROR code;
    std::string line;
  };
  const Case cases[] = {
      {"length 1025", kSrpPrefix + SrpBigEndian32(1025) + std::string(1025, 'd'),
       SE_NET_STREAM_ERROR, "SRPEH[]: bad msg len 1025"},
      {"length 2^32 - 1", kSrpPrefix + SrpBigEndian32(0xFFFFFFFFu), SE_NET_STREAM_ERROR,
       "SRPEH[]: bad msg len 4294967295"},
      {"unknown share of 20 bytes", hello(RandomBytes(random, 20)), SE_ENC_UNKNOWN_SHARE_ERROR,
       "SRPEH[]: unknown shareID (STATE_BEGIN)"},
      {"share of 19 bytes", hello(RandomBytes(random, 19)), SE_ENC_SRP_ERROR,
       "SRPEH[]: bad shareID (STATE_BEGIN)"},
      {"a list", kSrpPrefix + SrpBigEndian32(2) + "le", SE_NET_STREAM_ERROR, "SRPEH[]: bad dict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    EXPECT_EQ(ServerErrorFor(c.bytes), c.code);
    EXPECT_TRUE(capture_.Contains(c.line));
  }
}

TEST_F(SyncEncryptHandlerTest, TheConsolesPermissionGatesNetworkLinksOnly) {
  for (const bool network : {true, false}) {
    SCOPED_TRACE(network ? "network" : "in-process");
    capture_.Clear();
    const auto key = SrpKey(0);
    const auto discovery = CreateDiscoveryForKey(key);
    Link link = MakeLink(key, true, network);
    link.client->Arrive(nullptr, 0);
    ExchangeHandlerBytes(*link.client, *link.server);
    EXPECT_EQ(link.server->Ready(), !network);
    EXPECT_EQ(link.client->Ready(), !network);
    const std::string line = "SRPEH[" + key->GetTag() + "]: SRP disabled by MC key token policy";
    EXPECT_EQ(capture_.Contains(line), network);
    EXPECT_EQ(link.server->ErrorCode(), network ? SE_ENC_SRP_ERROR : SE_NO_ERROR);
  }
}

TEST_F(SyncEncryptHandlerTest, AnAlteredProofFailsVerification) {
  const auto key = SrpKey(1);
  const auto discovery = CreateDiscoveryForKey(key);
  Link link = MakeLink(key, true, true);
  link.client->Arrive(nullptr, 0);
  link.server->Arrive(link.client->TakeOutput());
  link.client->Arrive(link.server->TakeOutput());
  std::string third = link.client->TakeOutput();
  // The dictionary ends with "resp" and the 20-byte proof: its last byte.
  third[third.size() - 2] ^= 1;
  link.server->Arrive(third);
  EXPECT_FALSE(link.server->Ready());
  EXPECT_EQ(link.server->ErrorCode(), SE_ENC_SRP_ERROR);
  EXPECT_TRUE(capture_.Contains("failed to verify client hash (STATE_WAITING_CLIENT_PUB)"));
}

TEST_F(SyncEncryptHandlerTest, AHandshakeMessageOverTheLimitFailsTheLink) {
  SrpTestEnd end(std::make_unique<SyncEncryptHandler>(SrpKey(1), PeerID(), true), false, true);
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertString("pub", std::string(1100, 'p'));
  EXPECT_FALSE(end.Handler().SendMessage(dict, &end, false));
  EXPECT_TRUE(end.TakeOutput().empty());
  EXPECT_EQ(end.Failures(), 1);
  EXPECT_EQ(end.ErrorCode(), SE_ENC_SRP_ERROR);
  EXPECT_TRUE(capture_.Contains("]: too large message"));
}

// The client asks for a plain stream; the server takes it by the first
// message's form, however the message is cut, where the link allows it.
TEST_F(SyncEncryptHandlerTest, PlainStreamIsTakenOnlyWhereTheLinkAllowsIt) {
  struct Case {
    const char* name;
    bool network;
    bool lanEncrypt;
    const char* remote;
    bool plain;
    bool relayed = false;
  };
  const Case cases[] = {
      {"in-process", false, true, "", true},
      {"network, lan_encrypt_data on", true, true, "192.168.1.5:3000", false},
      {"LAN peer, lan_encrypt_data off", true, false, "192.168.1.5:3000", true},
      {"internet peer, lan_encrypt_data off", true, false, "203.0.113.9:3000", false},
      {"unknown remote, lan_encrypt_data off", true, false, "", false},
      // The LAN address is the relay's; the other agent may be anywhere.
      {"relayed from a LAN relay, lan_encrypt_data off", true, false, "192.168.1.5:3000", false,
       true},
  };
  const std::string message = SrpPlainPeerMessage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    context_ = std::make_shared<RunContext>();
    ASSERT_TRUE(context_->settings->SetValueFromText(TransferSettings::kLanEncryptData,
                                                     c.lanEncrypt ? "true" : "false"));
    const auto key = SrpKey(1);
    const auto discovery = CreateDiscoveryForKey(key);
    Link link = MakeLink(key, false, c.network, *c.remote ? SockAddr::Parse(c.remote) : SockAddr());
    link.server->relayed = c.relayed;
    link.client->Arrive(nullptr, 0);
    ExchangeHandlerBytes(*link.client, *link.server);
    ASSERT_TRUE(link.client->Ready());
    ASSERT_TRUE(link.server->Ready());
    EXPECT_TRUE(link.client->Handler().Encrypt(message.data(), message.size(), link.client.get()));
    const std::string wire = link.client->TakeOutput();
    EXPECT_EQ(wire, message);
    link.server->ArriveByteByByte(wire);
    if (c.plain) {
      EXPECT_EQ(link.server->Handler().GetStreamMode(), EncryptHandler::kPlain);
      EXPECT_EQ(link.server->TakeReceived(), message);
      EXPECT_EQ(link.server->Failures(), 0);
    } else {
      EXPECT_EQ(link.server->ErrorCode(), SE_ENC_SRP_ERROR);
      EXPECT_TRUE(link.server->TakeReceived().empty());
      EXPECT_TRUE(capture_.Contains("]: unencrypted stream refused"));
    }
  }
}

TEST_F(SyncEncryptHandlerTest, EncryptedFirstDataFedByteByByteStaysEncrypted) {
  const auto key = SrpKey(1);
  const auto discovery = CreateDiscoveryForKey(key);
  Link link = MakeLink(key, true, true);
  link.client->Arrive(nullptr, 0);
  ExchangeHandlerBytes(*link.client, *link.server);
  ASSERT_TRUE(link.server->Ready());
  const std::string message = SrpPlainPeerMessage();
  EXPECT_TRUE(link.client->Handler().Encrypt(message.data(), message.size(), link.client.get()));
  link.server->ArriveByteByByte(link.client->TakeOutput());
  EXPECT_EQ(link.server->Handler().GetStreamMode(), EncryptHandler::kEncrypted);
  EXPECT_EQ(link.server->TakeReceived(), message);
}

// Handshakes of links on different network threads share the SRP engine
// one call at a time; each link still carries its own bytes.
TEST_F(SyncEncryptHandlerTest, HandshakesOnSeveralThreadsAtOnce) {
  const auto key = SrpKey(1);
  const auto discovery = CreateDiscoveryForKey(key);
  constexpr int kThreads = 4;
  std::vector<int> established(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        Link link = MakeLink(key, true, true);
        link.client->Arrive(nullptr, 0);
        ExchangeHandlerBytes(*link.client, *link.server);
        const std::string data(1000 + t, static_cast<char>('a' + t));
        link.client->Handler().Encrypt(data.data(), data.size(), link.client.get());
        link.server->Arrive(link.client->TakeOutput());
        if (link.server->TakeReceived() == data) ++established[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(established, std::vector<int>(kThreads, 3));
}

// The keystream is AES-128 in ECB over the counter blocks: python3 builds
// them, `openssl enc` encrypts them.
std::string SrpOpensslKeystream(const ByteVector& key, const ByteVector& nonce, uint64_t counter,
                                size_t blocks) {
  const char* script =
      "import subprocess, sys\n"
      "key, nonce, counter, blocks = sys.argv[1], bytes.fromhex(sys.argv[2]), "
      "int(sys.argv[3]), int(sys.argv[4])\n"
      "head = int.from_bytes(nonce[:8], 'little')\n"
      "data = b''.join(((head ^ (counter + 16 * i)) % 2**64).to_bytes(8, 'little') + nonce[8:]"
      " for i in range(blocks))\n"
      "out = subprocess.run(['openssl', 'enc', '-aes-128-ecb', '-nopad', '-K', key], "
      "input=data, stdout=subprocess.PIPE, check=True).stdout\n"
      "sys.stdout.write(out.hex().upper())\n";
  const ToolResult result = RunTool({"python3", "-c", script, key.ToString(), nonce.ToString(),
                                     std::to_string(counter), std::to_string(blocks)});
  EXPECT_EQ(result.exitCode, 0);
  return result.output;
}

TEST(SrpKeystream, EqualsOpensslOverCounterBlocksAlsoAcrossTheHighWord) {
  std::mt19937_64 random(132);
  const size_t blocks = 2 * SrpKeystream::kSize / 16 + 3;
  for (const uint64_t counter : {uint64_t{0x1234567}, uint64_t{0x100000000} - 32}) {
    SCOPED_TRACE(counter);
    const ByteVector key = RandomBytes(random, 16);
    const ByteVector nonce = RandomBytes(random, 16);
    SrpKeystream stream;
    stream.Start(key.data(), nonce.data(), counter);
    const std::vector<uint8_t> zeros(blocks * 16, 0);
    std::vector<uint8_t> made(zeros.size());
    // Taken in uneven pieces: a piece never runs past a refill.
    for (size_t done = 0, piece = 1; done < zeros.size(); piece = piece * 3 + 1) {
      const size_t asked = std::min(piece, zeros.size() - done);
      const size_t taken = stream.Apply(zeros.data() + done, asked, made.data() + done);
      EXPECT_EQ(taken, std::min(asked, SrpKeystream::kSize - done % SrpKeystream::kSize));
      ASSERT_GT(taken, 0u);
      done += taken;
    }
    const ByteVector ours(made.data(), made.size());
    EXPECT_EQ(ours.ToString(), SrpOpensslKeystream(key, nonce, counter, blocks));
  }
}

}  // namespace
