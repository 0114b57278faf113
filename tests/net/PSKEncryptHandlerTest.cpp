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
  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  LogCapture capture_{0x80000000u | 0x1000u};
};

TEST_F(PSKEncryptHandlerTest, OlderExchangeFindsTheShareByItsHashAndCarriesBytesBothWays) {
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "memory");
    const auto key = NewKey(true);
    const auto discovery = SyncDiscovery::Create(key);
    const auto other = SyncDiscovery::Create(NewKey(true));
    auto clientHandler = std::make_unique<PSKEncryptHandler>(context_, key, PeerID());
    clientHandler->SetServerMode(false);
    auto serverHandler = std::make_unique<PSKEncryptHandler>(context_);
    serverHandler->SetServerMode(true);
    TestEnd client(std::move(clientHandler), direct);
    TestEnd server(std::move(serverHandler), direct);

    client.Arrive(nullptr, 0);
    Exchange(client, server);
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
    auto clientHandler = std::make_unique<PSKEncryptHandler>(context_, clientKey, PeerID());
    clientHandler->SetServerMode(false);
    auto serverHandler = std::make_unique<PSKEncryptHandler>(context_);
    serverHandler->SetServerMode(true);
    TestEnd client(std::move(clientHandler), true);
    TestEnd server(std::move(serverHandler), true);
    client.Arrive(nullptr, 0);
    Exchange(client, server);
    EXPECT_FALSE(client.Ready());
    EXPECT_FALSE(server.Ready());
    EXPECT_EQ(client.ErrorCode(), c.clientError);
    EXPECT_TRUE(capture_.Contains(std::string("]: ") + c.line));
  }
}

}  // namespace
