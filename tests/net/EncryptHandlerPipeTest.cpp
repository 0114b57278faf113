#include "net/EncryptHandlerPipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "core/UnexpectedErrors.h"
#include "crypto/HTTPSEncryptHandler.h"
#include "logging/DebugOptions.h"
#include "logging/LogCategory.h"
#include "logging/LogGlobal.h"
#include "net/ConnectionPool.h"
#include "net/FingerprintCheckTLSEncryptHandler.h"
#include "net/SyncDiscovery.h"
#include "support/EncryptHandlerTestEnd.h"
#include "support/LogCapture.h"
#include "support/PskTestEnd.h"
#include "support/RegisteredDiscovery.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"

namespace {

using PipeEvents = std::vector<std::string>;

std::string PipeText(const void* data, size_t length) {
  return std::string(static_cast<const char*>(data), length);
}

// The transport below: keeps each write whole.
class FakeLowerPipe : public TerminalDataPipe {
 public:
  FakeLowerPipe(ConnectionPool* pool, TRANSPORT transport)
      : TerminalDataPipe(pool, SockAddr(0x7F000001, 3000), transport, true) {}

  bool Write(std::span<const uint8_t> bytes) override {
    writes.push_back(PipeText(bytes.data(), bytes.size()));
    return answer;
  }
  bool Flush() override {
    ++flushes;
    return true;
  }
  // Bytes from the network, handed up as a socket end does.
  void Receive(const std::string& bytes) {
    std::string copy = bytes;
    DeliverReceived(std::span<uint8_t>(reinterpret_cast<uint8_t*>(copy.data()), copy.size()));
  }
  std::string Written() const {
    std::string all;
    for (const auto& write : writes) all += write;
    return all;
  }

  std::vector<std::string> writes;
  bool answer = true;
  int flushes = 0;
};

// The protocol above: logs the states it hears; takes bytes as they come or,
// with a piece size, through receive buffers of that size, logging each full
// one.
class FakeUpperPipe : public DataPipe {
 public:
  FakeUpperPipe(ConnectionPool* pool, PipeEvents* events, size_t pieceSize = 0)
      : DataPipe(pool), events_(events), buffer_(pieceSize) {}

  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override {
    if (state > GetState() && state < kClosing) {
      events_->push_back("state " + std::to_string(state) + " " + SyncErrorToName(error.code));
    }
    return DataPipe::DataPipeOnState(reporter, state, error);
  }
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override {
    if (!buffer_.empty()) {
      if (next->destination.empty()) Arm(next);
      return;
    }
    if (!received->empty())
      events_->push_back("up " + PipeText(received->data(), received->size()));
    *received = {};
  }

 private:
  void Arm(SocketPipe::WriteContinue* next) {
    *next = SocketPipe::WriteContinue::Calling<FakeUpperPipe, &FakeUpperPipe::OnFull>(
        std::span<uint8_t>(buffer_.data(), buffer_.size()), this);
  }
  void OnFull(SocketPipe::WriteContinue* record) {
    events_->push_back("piece " + PipeText(buffer_.data(), buffer_.size()));
    Arm(record);
  }

  PipeEvents* events_;
  std::vector<uint8_t> buffer_;
};

// A handler that logs its calls: its wire form of data is "E" + data, its
// plaintext of bytes "D" + bytes. Process takes `consume` bytes and is
// established from the step `establishAt` on (0: never); failWith makes the
// first step fail with that code.
class FakeHandler : public EncryptHandler {
 public:
  explicit FakeHandler(PipeEvents* events) : events_(events) {}

  const char* Name() const override { return "FAKE"; }
  bool ReadyForOutput() override { return readyForOutput; }
  bool Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override {
    events_->push_back("encrypt " + PipeText(data, length));
    const std::string wire = "E" + PipeText(data, length);
    return pipe->WriteDown(wire.data(), wire.size());
  }
  bool Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override {
    events_->push_back("decrypt " + PipeText(data, length));
    const std::string plain = "D" + PipeText(data, length);
    pipe->DeliverUp(plain.data(), plain.size());
    return true;
  }
  bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool network) override {
    events_->push_back("process " + PipeText(input.data(), input.size()) +
                       (network ? " network" : " local"));
    if (failWith.has_value()) {
      StoreError(*failWith, "Fake", "failed");
      pipe->OnError();
      return false;
    }
    input.erase(input.begin(), input.begin() + std::min(consume, input.size()));
    return ++steps == establishAt;
  }

  bool readyForOutput = true;
  size_t consume = 0;
  int establishAt = 1;
  int steps = 0;
  std::optional<SYNC_ERROR> failWith;

 private:
  PipeEvents* events_;
};

// A chain of a fake upper pipe, the encryption pipe and a fake transport on
// a pool driven by hand.
class EncryptHandlerPipeTest : public ::testing::Test {
 protected:
  EncryptHandlerPipeTest() : pool_("InProcPool", 0, false, 100) {}
  ~EncryptHandlerPipeTest() override {
    if (upper_ != nullptr) {
      upper_->Close();
      for (int i = 0; i < 4 && pool_.PipeCount() != 0; ++i) pool_.RunPostedFunctions();
    }
  }

  // Builds the chain around handler (none: an accepted link).
  void Build(std::unique_ptr<EncryptHandler> handler, TRANSPORT transport = TRANSPORT::TCP,
             size_t pieceSize = 0) {
    upper_ = new FakeUpperPipe(&pool_, &events_, pieceSize);
    pipe_ = new EncryptHandlerPipe(&pool_, context_, std::move(handler));
    lower_ = new FakeLowerPipe(&pool_, transport);
    upper_->BindWithNext(pipe_);
    pipe_->BindWithNext(lower_);
  }
  // A fake handler whose calls land in events_.
  FakeHandler* BuildWithFake(TRANSPORT transport = TRANSPORT::TCP) {
    auto handler = std::make_unique<FakeHandler>(&events_);
    FakeHandler* fake = handler.get();
    Build(std::move(handler), transport);
    return fake;
  }
  void Connect() { lower_->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError()); }
  bool Send(const std::string& text) {
    return pipe_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  ConnectionPool pool_;
  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  PipeEvents events_;
  FakeUpperPipe* upper_ = nullptr;
  EncryptHandlerPipe* pipe_ = nullptr;
  FakeLowerPipe* lower_ = nullptr;
};

TEST_F(EncryptHandlerPipeTest, BypassPassesBytesUnchangedAndCutsWritesIn32KiBPieces) {
  Build(nullptr);
  pipe_->SetBypass();
  Connect();
  EXPECT_EQ(events_, PipeEvents{"state 1 SE_NO_ERROR"});

  const std::string big(70000, 'b');
  EXPECT_TRUE(Send(big));
  ASSERT_EQ(lower_->writes.size(), 3u);
  EXPECT_EQ(lower_->writes[0].size(), 32768u);
  EXPECT_EQ(lower_->writes[1].size(), 32768u);
  EXPECT_EQ(lower_->writes[2].size(), 4464u);
  EXPECT_EQ(lower_->Written(), big);
  // The answer is the lower pipe's to the last piece.
  lower_->answer = false;
  EXPECT_FALSE(Send("x"));

  lower_->Receive("from below");
  EXPECT_EQ(events_.back(), "up from below");
}

TEST_F(EncryptHandlerPipeTest, PlaintextFillsTheUpperPipesReceiveBuffers) {
  Build(nullptr, TRANSPORT::TCP, 4);
  pipe_->SetBypass();
  Connect();
  lower_->Receive("0123456789ab");
  EXPECT_EQ(events_, (PipeEvents{"state 1 SE_NO_ERROR", "piece 0123", "piece 4567", "piece 89ab"}));
}

TEST_F(EncryptHandlerPipeTest, InBypassTheUpperPipesReceiveBufferIsHeldByTheTransport) {
  Build(nullptr, TRANSPORT::TCP, 4);
  pipe_->SetBypass();
  Connect();
  // The transport fills the buffer itself (a socket end reads into it), so
  // the bytes are not copied once more on their way through.
  lower_->Receive("01");
  EXPECT_EQ(lower_->NextWrite().destination.size(), 2u);
  EXPECT_TRUE(pipe_->NextWrite().destination.empty());
  lower_->Receive("23456789ab");
  EXPECT_EQ(events_, (PipeEvents{"state 1 SE_NO_ERROR", "piece 0123", "piece 4567", "piece 89ab"}));
}

TEST_F(EncryptHandlerPipeTest, AHandlerEstablishedLaterReportsConnectedBeforeItDecryptsWhatIsLeft) {
  FakeHandler* fake = BuildWithFake();
  fake->establishAt = 2;
  fake->consume = 2;
  Connect();
  // The first step runs with nothing received; the upper pipe waits.
  EXPECT_EQ(events_, PipeEvents{"process  network"});
  EXPECT_STREQ(pipe_->GetInfo()->GetEncryptionName(), "FAKE");
  // What the SRP handler asks to tell LAN peers.
  EXPECT_EQ(pipe_->GetRemoteAddress(), SockAddr(0x7F000001, 3000));

  lower_->Receive("abc");
  EXPECT_EQ(events_, (PipeEvents{"process  network", "process abc network", "state 1 SE_NO_ERROR",
                                 "decrypt c", "up Dc"}));
  events_.clear();
  EXPECT_TRUE(Send("hi"));
  EXPECT_EQ(lower_->writes, std::vector<std::string>{"Ehi"});
  lower_->Receive("xy");
  EXPECT_EQ(events_, (PipeEvents{"encrypt hi", "decrypt xy", "up Dxy"}));
}

TEST_F(EncryptHandlerPipeTest, AnInProcessLinkIsNoNetworkLinkAndAHandlerEstablishedAtOnceConnects) {
  FakeHandler* fake = BuildWithFake(TRANSPORT::INPROC);
  Connect();
  EXPECT_EQ(events_, (PipeEvents{"process  local", "state 1 SE_NO_ERROR"}));
  EXPECT_EQ(fake->steps, 1);
}

TEST_F(EncryptHandlerPipeTest, AHandlerHoldingOutputBackStopsTheFlush) {
  FakeHandler* fake = BuildWithFake();
  Connect();
  fake->readyForOutput = false;
  EXPECT_FALSE(pipe_->Flush());
  EXPECT_EQ(lower_->flushes, 0);
  fake->readyForOutput = true;
  EXPECT_TRUE(pipe_->Flush());
  EXPECT_EQ(lower_->flushes, 1);
}

TEST_F(EncryptHandlerPipeTest,
       AfterBypassAfterNextWriteOneWritePassesTheHandlerAndTheNextGoesInClear) {
  BuildWithFake();
  Connect();
  pipe_->SetBypassAfterNextWrite();
  EXPECT_FALSE(pipe_->IsBypassed());
  Send("accept");
  EXPECT_TRUE(pipe_->IsBypassed());
  Send("clear");
  EXPECT_EQ(lower_->writes, (std::vector<std::string>{"Eaccept", "clear"}));
  lower_->Receive("in clear");
  EXPECT_EQ(events_.back(), "up in clear");
}

TEST_F(EncryptHandlerPipeTest, AFailureIsRaisedWithTheHandlersCodeOrTlsErrorAndStopsTheFlow) {
  struct Case {
    std::optional<SYNC_ERROR> handlerCode;
    SYNC_ERROR raised;
  };
  const Case cases[] = {
      {SE_NO_ERROR, SE_ENC_TLS_ERROR},
      {SE_ENC_UNKNOWN_SHARE_ERROR, SE_ENC_UNKNOWN_SHARE_ERROR},
      {SE_CONNECTION_EOF, SE_CONNECTION_EOF},
  };
  LogCapture capture(LogCategory::kNetwork | LogCategory::kDetail29);
  for (const auto& c : cases) {
    SCOPED_TRACE(SyncErrorToName(c.raised));
    events_.clear();
    capture.Clear();
    FakeHandler* fake = BuildWithFake();
    fake->establishAt = 0;
    Connect();
    fake->failWith = c.handlerCode;
    lower_->Receive("bad");
    ASSERT_EQ(events_.back(), "state 3 " + std::string(SyncErrorToName(c.raised)));
    EXPECT_EQ(pipe_->GetError().code, c.raised);
    // The handler's error is raised whole; one without a code, as a bare TLS error.
    EXPECT_TRUE(
        capture.Contains("]: raised error " + std::string(SyncErrorToName(c.raised)) +
                         (c.handlerCode == SE_NO_ERROR ? std::string("  error: ")
                                                       : std::string(" Fake error: failed"))))
        << capture.Lines().back();
    // Later bytes are dropped and writes do nothing.
    const size_t seen = events_.size();
    lower_->Receive("more");
    Send("late");
    EXPECT_EQ(events_.size(), seen);
    EXPECT_TRUE(lower_->writes.empty());
    upper_->Close();
    for (int i = 0; i < 4 && pool_.PipeCount() != 0; ++i) pool_.RunPostedFunctions();
    upper_ = nullptr;
  }
}

// A handler that fails its first step, run when the transport connects,
// leaves the pipe failed: no later bytes reach it.
TEST_F(EncryptHandlerPipeTest, AHandlerFailingItsFirstStepLeavesThePipeFailed) {
  FakeHandler* fake = BuildWithFake();
  fake->failWith = SE_ENC_SRP_ERROR;
  Connect();
  EXPECT_EQ(events_, (PipeEvents{"process  network", "state 3 SE_ENC_SRP_ERROR"}));
  lower_->Receive("more");
  EXPECT_EQ(events_.size(), 2u);
}

// With Encryption listed as an unexpected error, a failed handshake stops
// the agent, except for the failures that peers cause in normal operation.
TEST_F(EncryptHandlerPipeTest, TheEncryptionCheckAbortsOnATlsFailureButNotOnEndOfConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto failWith = [this](SYNC_ERROR code) {
    LogStartEarly();
    DebugOptions::Create();
    setenv("QUORVEX_SYNC_UNEXPECTED_ERRORS", "Encryption", 1);
    UnexpectedErrors::Init();
    FakeHandler* fake = BuildWithFake();
    fake->failWith = code;
    Connect();
    // Skips the leak check at exit: the chain is left as it failed.
    _exit(0);
  };
  EXPECT_DEATH(failWith(SE_ENC_TLS_ERROR), "Unexpected errors: unexpected error Encryption, stop");
  EXPECT_EXIT(failWith(SE_CONNECTION_EOF), ::testing::ExitedWithCode(0), "");
}

std::shared_ptr<FolderKey> PipeTestKey() {
  auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  key->SetAllowLegacyPsk(true);
  return key;
}

// An accepted link: the pipe chooses TLS-PSK from the first five bytes of a
// real client's hello, and the handshake that follows needs every byte.
TEST_F(EncryptHandlerPipeTest, AnAcceptedLinkChoosesItsHandlerOnceFiveBytesHaveCome) {
  const auto key = PipeTestKey();
  const auto discovery = CreateDiscoveryForKey(key);
  auto clientHandler = std::make_unique<PSKEncryptHandler>(context_, key, PeerID());
  clientHandler->SetServerMode(false);
  PskTestEnd client(std::move(clientHandler), false);
  client.Arrive(nullptr, 0);
  const std::string hello = client.TakeOutput();
  ASSERT_GT(hello.size(), 5u);

  Build(nullptr, TRANSPORT::TCP, 4);
  Connect();
  EXPECT_TRUE(events_.empty());
  lower_->Receive(hello.substr(0, 3));
  EXPECT_EQ(pipe_->GetHandler(), nullptr);
  lower_->Receive(hello.substr(3, 2));
  ASSERT_NE(pipe_->GetHandler(), nullptr);
  EXPECT_STREQ(pipe_->GetHandler()->Name(), "TLS-PSK");
  EXPECT_TRUE(pipe_->GetHandler()->IsServer());
  lower_->Receive(hello.substr(5));

  // The rest of the handshake, then plaintext both ways.
  for (int round = 0; round < 10 && !client.Ready(); ++round) {
    client.Arrive(lower_->Written());
    lower_->writes.clear();
    const std::string toServer = client.TakeOutput();
    if (!toServer.empty()) lower_->Receive(toServer);
  }
  ASSERT_TRUE(client.Ready());
  client.Arrive(lower_->Written());
  lower_->writes.clear();
  EXPECT_EQ(events_, PipeEvents{"state 1 SE_NO_ERROR"});
  EXPECT_EQ(pipe_->GetInfo()->GetShareId(), key->GetShareId());
  EXPECT_STREQ(pipe_->GetInfo()->GetEncryptionName(), "TLS-PSK");

  // The direct handler decrypts straight into the upper pipe's buffers.
  ASSERT_TRUE(client.Handler().Encrypt("hello world!", 12, &client));
  lower_->Receive(client.TakeOutput());
  EXPECT_EQ(events_, (PipeEvents{"state 1 SE_NO_ERROR", "piece hell", "piece o wo", "piece rld!"}));
  EXPECT_TRUE(Send("answer"));
  client.Arrive(lower_->Written());
  EXPECT_EQ(client.TakeReceived(), "answer");
}

TEST_F(EncryptHandlerPipeTest, ASyncPacketMagicChoosesSrpWhenTheCiphersAllowIt) {
  // "KOLVA" and more bytes; "SYNC-SRP" is in the default tunnel_ciphers.
  Build(nullptr);
  Connect();
  lower_->Receive("KOLVA");
  ASSERT_NE(pipe_->GetHandler(), nullptr);
  EXPECT_STREQ(pipe_->GetHandler()->Name(), "SRP");
}

// Both ends of an in-process link as pipes: the connecting one with the
// handler Create makes, the accepting one choosing from the first bytes.
TEST_F(EncryptHandlerPipeTest, BothPipesOfAnInProcessLinkRunSrpWithAPlainStream) {
  const auto key = PipeTestKey();
  const auto discovery = CreateDiscoveryForKey(key);
  PipeEvents clientEvents;
  auto* clientUpper = new FakeUpperPipe(&pool_, &clientEvents);
  auto* clientPipe = new EncryptHandlerPipe(
      &pool_, context_,
      EncryptHandler::Create(context_, key, PeerID(), TRANSPORT::INPROC, true, false));
  auto* clientLower = new FakeLowerPipe(&pool_, TRANSPORT::INPROC);
  clientUpper->BindWithNext(clientPipe);
  clientPipe->BindWithNext(clientLower);
  Build(nullptr, TRANSPORT::INPROC);

  Connect();
  clientLower->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  for (int round = 0; round < 10; ++round) {
    const std::string up = clientLower->Written();
    clientLower->writes.clear();
    if (!up.empty()) lower_->Receive(up);
    const std::string down = lower_->Written();
    lower_->writes.clear();
    if (!down.empty()) clientLower->Receive(down);
    if (up.empty() && down.empty()) break;
  }
  ASSERT_NE(pipe_->GetHandler(), nullptr);
  EXPECT_STREQ(pipe_->GetHandler()->Name(), "SRP");
  EXPECT_EQ(pipe_->GetHandler()->GetKey(), key);
  EXPECT_EQ(clientEvents, PipeEvents{"state 1 SE_NO_ERROR"});
  EXPECT_EQ(events_, PipeEvents{"state 1 SE_NO_ERROR"});

  // A plain peer message leaves as it is and arrives whole.
  const std::string message = std::string("\0\0\0\x0b", 4) + "d1:m4:pinge";
  clientPipe->Write(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  EXPECT_EQ(clientLower->Written(), message);
  lower_->Receive(clientLower->Written());
  EXPECT_EQ(events_.back(), "up " + message);

  clientUpper->Close();
  for (int i = 0; i < 4 && pool_.PipeCount() > 3; ++i) pool_.RunPostedFunctions();
}

// The console link's pipe tells the certificate the peer showed; a TLS-PSK
// pipe has none.
TEST_F(EncryptHandlerPipeTest, APeerFingerprintComesOnlyFromTheConsoleTlsHandler) {
  TempFolder folder;
  TestCertificates certificates(folder.Path());
  certificates.MakeKey("console");
  certificates.MakeSelfSigned("console", "/CN=console.test", "console");
  const std::string expected = certificates.OpenSsl(
      {"x509", "-in", certificates.Path("console.crt"), "-noout", "-fingerprint", "-sha256"});
  EncryptHandlerTestEnd console(HTTPSEncryptHandler::CreateServer(
      certificates.Path("console.crt"), certificates.Path("console.key")));
  Build(std::make_unique<FingerprintCheckTLSEncryptHandler>(nullptr, nullptr, "", true));
  Connect();
  for (int round = 0; round < 10 && events_.empty(); ++round) {
    console.Arrive(lower_->Written());
    lower_->writes.clear();
    lower_->Receive(console.TakeOutput());
  }
  ASSERT_EQ(events_, PipeEvents{"state 1 SE_NO_ERROR"});
  const std::shared_ptr<ByteVector> fingerprint = pipe_->GetPeerFingerprint();
  ASSERT_NE(fingerprint, nullptr);
  std::string text = "sha256 Fingerprint=";
  for (size_t i = 0; i < fingerprint->size(); ++i) {
    char digits[4];
    snprintf(digits, sizeof digits, i == 0 ? "%02X" : ":%02X", (*fingerprint)[i]);
    text += digits;
  }
  EXPECT_EQ(text + "\n", expected);

  // Closing deletes it.
  auto* psk =
      new EncryptHandlerPipe(&pool_, context_, std::make_unique<PSKEncryptHandler>(context_));
  EXPECT_EQ(psk->GetPeerFingerprint(), nullptr);
  psk->Close();
  pool_.RunPostedFunctions();
}

}  // namespace
