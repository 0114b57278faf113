#include "net/PSKEncryptHandler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "net/DirectPSKBioHandler.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "net/SyncDiscovery.h"
#include "support/LogCapture.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// One end of a link: drives its handler as the encryption pipe does, keeping
// what goes towards the peer and what goes up.
class TestEnd : public EncryptHandlerReturnPipe {
 public:
  // direct: the handler is replaced by its direct form, as a pipe does.
  TestEnd(std::unique_ptr<PSKEncryptHandler> handler, bool direct) {
    if (direct) {
      std::unique_ptr<EncryptHandler> replacement = handler->CreateDirect(this);
      handler_.reset(static_cast<PSKEncryptHandler*>(replacement.release()));
    } else {
      handler_ = std::move(handler);
    }
  }

  bool WriteDown(const void* data, size_t length) override {
    toPeer_.append(static_cast<const char*>(data), length);
    return true;
  }
  void DeliverUp(const void* data, size_t length) override {
    received_.append(static_cast<const char*>(data), length);
  }
  void OnError() override {
    ++failures_;
    error_ = handler_->GetError();
    if (error_.code == SE_NO_ERROR) error_.code = SE_ENC_TLS_ERROR;
  }

  // Bytes from the peer; with none, starts a client's handshake.
  void Arrive(const void* data, size_t length) {
    if (failures_ > 0) return;
    if (ready_) {
      handler_->Decrypt(data, length, this);
      return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    pending_.insert(pending_.end(), bytes, bytes + length);
    if (!handler_->Process(pending_, this, true)) return;
    ready_ = true;
    if (!pending_.empty()) handler_->Decrypt(pending_.data(), pending_.size(), this);
    pending_.clear();
  }
  void Arrive(const std::string& bytes) { Arrive(bytes.data(), bytes.size()); }

  std::string TakeOutput() { return std::exchange(toPeer_, {}); }
  std::string TakeReceived() { return std::exchange(received_, {}); }
  PSKEncryptHandler& Handler() { return *handler_; }
  bool Ready() const { return ready_; }
  int Failures() const { return failures_; }
  SYNC_ERROR ErrorCode() const { return error_.code; }

 private:
  std::unique_ptr<PSKEncryptHandler> handler_;
  ByteVector pending_;
  bool ready_ = false;
  int failures_ = 0;
  DataPipeError error_;
  std::string toPeer_;
  std::string received_;
};

// Carries bytes between the two ends until neither has any to send.
void Exchange(TestEnd& client, TestEnd& server) {
  for (int round = 0; round < 20; ++round) {
    const std::string up = client.TakeOutput();
    if (!up.empty()) server.Arrive(up);
    const std::string down = server.TakeOutput();
    if (!down.empty()) client.Arrive(down);
    if (up.empty() && down.empty()) return;
  }
}

std::shared_ptr<FolderKey> NewKey(bool olderKex) {
  auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  key->SetAllowLegacyPsk(olderKex);
  return key;
}

class PSKEncryptHandlerTest : public ::testing::Test {
 protected:
  struct Link {
    std::unique_ptr<TestEnd> client;
    std::unique_ptr<TestEnd> server;
  };
  // A client of the key and an accepting server after their handshake.
  Link Handshake(std::shared_ptr<FolderKey> clientKey, bool direct) {
    auto clientHandler = std::make_unique<PSKEncryptHandler>(context_, clientKey, PeerID());
    clientHandler->SetServerMode(false);
    auto serverHandler = std::make_unique<PSKEncryptHandler>(context_);
    serverHandler->SetServerMode(true);
    Link link{std::make_unique<TestEnd>(std::move(clientHandler), direct),
              std::make_unique<TestEnd>(std::move(serverHandler), direct)};
    link.client->Arrive(nullptr, 0);
    Exchange(*link.client, *link.server);
    return link;
  }

  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  LogCapture capture_{0x80000000u | 0x1000u};
};

TEST_F(PSKEncryptHandlerTest, OlderExchangeFindsTheShareByItsHashAndCarriesBytesBothWays) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "memory");
    const auto key = NewKey(true);
    const auto discovery = SyncDiscovery::Create(key);
    const auto other = SyncDiscovery::Create(NewKey(true));
    Link link = Handshake(key, direct);
    TestEnd& client = *link.client;
    TestEnd& server = *link.server;
    ASSERT_TRUE(client.Ready());
    ASSERT_TRUE(server.Ready());
    EXPECT_EQ(server.Handler().GetKey(), key);
    EXPECT_FALSE(server.Handler().InTokenMode());

    const std::string big(100000, 'x');
    EXPECT_TRUE(client.Handler().Encrypt(big.data(), big.size(), &client));
    EXPECT_TRUE(server.Handler().Encrypt("pong", 4, &server));
    Exchange(client, server);
    EXPECT_EQ(server.TakeReceived(), big);
    EXPECT_EQ(client.TakeReceived(), "pong");
    EXPECT_EQ(client.Failures() + server.Failures(), 0);
  }
}

TEST_F(PSKEncryptHandlerTest, PolicyAndUnknownSharesFailTheHandshake) {
  struct Case {
    const char* name;
    bool clientOlderKex;
    bool serverOlderKex;
    bool registered;
    SYNC_ERROR clientError;
    const char* line;
  };
  const Case cases[] = {
      {"client policy", false, true, true, SE_ENC_NEGOTIATION_ERROR,
       "older KEX disabled by policy"},
      {"server policy", true, false, true, SE_ENC_UNKNOWN_SHARE_ERROR,
       "older KEX disabled by policy"},
      {"unknown share", true, true, false, SE_ENC_UNKNOWN_SHARE_ERROR, "unknown shareID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    const Secrets::String secret = SyncSecret::GenerateNew();
    const auto clientKey = FolderKey::FromSecretString(secret, 2);
    clientKey->SetAllowLegacyPsk(c.clientOlderKex);
    const auto serverKey = FolderKey::FromSecretString(secret, 2);
    serverKey->SetAllowLegacyPsk(c.serverOlderKex);
    std::shared_ptr<SyncDiscovery> discovery;
    if (c.registered) discovery = SyncDiscovery::Create(serverKey);
    Link link = Handshake(clientKey, true);
    TestEnd& client = *link.client;
    TestEnd& server = *link.server;
    EXPECT_FALSE(client.Ready());
    EXPECT_FALSE(server.Ready());
    EXPECT_EQ(client.ErrorCode(), c.clientError);
    EXPECT_TRUE(capture_.Contains(std::string("]: ") + c.line));
  }
}

std::string Hex(const unsigned char* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 15];
  }
  return text;
}

// The agent accepts on loopback TCP, `openssl s_client -psk` connects, sends
// "ping" and prints what comes back; the handler is the direct one of a pipe.
struct OpenSslClientRun {
  bool ready = false;
  std::string received;
  std::string clientOutput;
  SYNC_ERROR error = SE_NO_ERROR;
};

OpenSslClientRun RunAgainstSClient(const std::shared_ptr<RunContext>& context,
                                   const std::string& identity, const std::string& keyHex) {
  OpenSslClientRun run;
  TempFolder folder;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no listener";
    close(listener);
    return run;
  }
  const std::string port = std::to_string(ntohs(address.sin_port));
  RunningProgram client(
      {"sh", "-c",
       "printf ping | openssl s_client -connect 127.0.0.1:" + port + " -tls1_2 -ign_eof -psk " +
           keyHex + " -psk_identity " + identity + " -cipher DHE-PSK-AES128-GCM-SHA256"},
      folder.Path(), folder / "client.out");
  pollfd waiting = {listener, POLLIN, 0};
  const int connection = poll(&waiting, 1, 30000) == 1 ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (connection < 0) {
    ADD_FAILURE() << "s_client did not connect";
    return run;
  }
  auto handler = std::make_unique<PSKEncryptHandler>(context);
  handler->SetServerMode(true);
  TestEnd server(std::move(handler), true);
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.Failures() == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd readable = {connection, POLLIN, 0};
    if (poll(&readable, 1, 200) != 1) continue;
    char bytes[16384];
    const ssize_t count = read(connection, bytes, sizeof bytes);
    if (count <= 0) break;
    server.Arrive(bytes, static_cast<size_t>(count));
    run.received += server.TakeReceived();
    if (run.received == "ping" && !answered) {
      server.Handler().Encrypt("pong\n", 5, &server);
      answered = true;
    }
    const std::string out = server.TakeOutput();
    if (!out.empty() && write(connection, out.data(), out.size()) != ssize_t(out.size())) break;
    if (answered) break;
  }
  run.ready = server.Ready();
  run.error = server.ErrorCode();
  // The client ends when the link closes.
  close(connection);
  EXPECT_TRUE(WaitFor([&] { return !client.IsRunning(); }));
  run.clientOutput = ReadFileText(folder / "client.out");
  return run;
}

TEST_F(PSKEncryptHandlerTest, OpenSslClientConnectsByTheOlderExchange) {
  const auto key = NewKey(true);
  const auto discovery = SyncDiscovery::Create(key);
  const FolderKey::LegacyPsk legacy = key->GetLegacyPsk();
  const std::string keyHex = Hex(legacy.keyMaterial.data(), legacy.keyMaterial.size());
  {
    SCOPED_TRACE("Base32 identity");
    const OpenSslClientRun run = RunAgainstSClient(context_, legacy.identity, keyHex);
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.received, "ping");
    EXPECT_NE(run.clientOutput.find("pong"), std::string::npos) << run.clientOutput;
    EXPECT_NE(run.clientOutput.find("Protocol  : TLSv1.2"), std::string::npos);
    EXPECT_NE(run.clientOutput.find("Cipher    : DHE-PSK-AES128-GCM-SHA256"), std::string::npos);
  }
  {
    SCOPED_TRACE("lower case with dashes");
    std::string lenient;
    for (size_t i = 0; i < legacy.identity.size(); ++i) {
      if (i > 0 && i % 4 == 0) lenient += '-';
      lenient += static_cast<char>(tolower(static_cast<unsigned char>(legacy.identity[i])));
    }
    const OpenSslClientRun run = RunAgainstSClient(context_, lenient, keyHex);
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.received, "ping");
  }
  {
    SCOPED_TRACE("policy");
    capture_.Clear();
    key->SetAllowLegacyPsk(false);
    const OpenSslClientRun run = RunAgainstSClient(context_, legacy.identity, keyHex);
    key->SetAllowLegacyPsk(true);
    EXPECT_FALSE(run.ready);
    EXPECT_TRUE(capture_.Contains("]: older KEX disabled by policy"));
  }
  {
    SCOPED_TRACE("another share");
    capture_.Clear();
    const auto other = NewKey(true);
    const OpenSslClientRun run =
        RunAgainstSClient(context_, other->GetLegacyPsk().identity, keyHex);
    EXPECT_FALSE(run.ready);
    EXPECT_TRUE(capture_.Contains("]: unknown shareID"));
  }
  {
    SCOPED_TRACE("16-byte identity");
    capture_.Clear();
    const OpenSslClientRun run = RunAgainstSClient(context_, "AAAAAAAAAAAAAAAAAAAAAAAAAA", keyHex);
    EXPECT_FALSE(run.ready);
    EXPECT_NE(run.error, SE_NO_ERROR);
    EXPECT_TRUE(capture_.Contains("]: bad shareID"));
  }
}

// Tokens on an injected core clock at 1000: each ends at its id on the
// console's clock, which starts at 0.
class TokenTest : public PSKEncryptHandlerTest {
 protected:
  static constexpr int64_t kNow = 1000;
  TokenTest() { CoreClock::seconds = kNow; }
  ~TokenTest() override { CoreClock::seconds = saved_; }

  static void GiveTokens(FolderKey& key, std::initializer_list<int64_t> ids) {
    FolderKey::TokenSet tokens;
    for (const int64_t id : ids) tokens.insert(key.MakeToken(ByteVector("v", 1), kNow, 0, 0, id));
    key.SetTokens(tokens);
  }

  int64_t saved_ = CoreClock::seconds.load();
};

TEST_F(TokenTest, BothEndsUseTheLowerLatestTokenTheClientHolds) {
  const Secrets::String secret = SyncSecret::GenerateNew();
  const auto clientKey = FolderKey::FromSecretString(secret, 2);
  const auto serverKey = FolderKey::FromSecretString(secret, 2);
  GiveTokens(*clientKey, {5, 7});
  GiveTokens(*serverKey, {3, 5});
  const auto discovery = SyncDiscovery::Create(serverKey);
  Link link = Handshake(clientKey, true);
  TestEnd& client = *link.client;
  TestEnd& server = *link.server;
  ASSERT_TRUE(client.Ready());
  ASSERT_TRUE(server.Ready());
  for (TestEnd* end : {&client, &server}) {
    EXPECT_TRUE(end->Handler().InTokenMode());
    EXPECT_EQ(end->Handler().GetTokenVersion(), 5u);
    EXPECT_GE(end->Handler().GetNextRekeyCheck(), kNow + 18);
    EXPECT_LE(end->Handler().GetNextRekeyCheck(), kNow + 300);
  }
  EXPECT_EQ(server.Handler().GetMinRekeyDelay(), 18);
  EXPECT_TRUE(capture_.Contains("]: rekey complete, using token v=5"));
  EXPECT_TRUE(client.Handler().Encrypt("data", 4, &client));
  Exchange(client, server);
  EXPECT_EQ(server.TakeReceived(), "data");
}

TEST_F(TokenTest, AServerWithoutTokensFailsAndTheClientSeesAnUnknownShare) {
  const Secrets::String secret = SyncSecret::GenerateNew();
  const auto clientKey = FolderKey::FromSecretString(secret, 2);
  clientKey->SetAllowLegacyPsk(true);
  const auto serverKey = FolderKey::FromSecretString(secret, 2);
  serverKey->SetAllowLegacyPsk(true);
  GiveTokens(*clientKey, {5, 7});
  const auto discovery = SyncDiscovery::Create(serverKey);
  Link link = Handshake(clientKey, false);
  TestEnd& client = *link.client;
  EXPECT_FALSE(client.Ready());
  EXPECT_FALSE(link.server->Ready());
  EXPECT_TRUE(capture_.Contains("]: no shared token"));
  EXPECT_EQ(client.ErrorCode(), SE_ENC_UNKNOWN_SHARE_ERROR);
}

}  // namespace
