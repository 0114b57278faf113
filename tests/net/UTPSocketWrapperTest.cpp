#include "net/UTPSocketWrapper.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "logging/DebugOptions.h"
#include "net/TunnelCheckConnection.h"
#include "net/UDPSocketManager.h"
#include "net/UTP2SocketWrapper.h"
#include "net/UTP3SocketWrapper.h"
#include "net/UdpSocket.h"
#include "support/LogCapture.h"
#include "support/LoopbackUdpManager.h"
#include "util/QuotaBucket.h"
#include "util/QuotaEntry.h"
#include "util/TimeBase.h"

namespace {

using UtpWrapperManager = LoopbackUdpManager;

const SockAddr kUtpWrapperRemote = SockAddr::Parse("192.0.2.7:4000");

TEST(UtpSocketWrapperTest, OlderStackErrorsRaiseTheirCodeWithTheReason) {
  struct Case {
    bool utp2;
    int code;
    SYNC_ERROR error;
    const char* reason;
  };
  const Case cases[] = {
      {false, 1, SE_NET_UTP_ERROR, "connection aborted"},
      {false, 2, SE_NET_UTP_ERROR, "connection declined"},
      {false, 3, SE_NET_UTP_ERROR, "timeout"},
      {true, 1, SE_NET_UTP2_ERROR, "connection aborted"},
      {true, 3, SE_NET_UTP2_ERROR, "timeout"},
      {true, 4, SE_NET_UTP2_ERROR, "unsuccessful data sending"},
      {false, 9, SE_NET_UTP_ERROR, ""},
  };
  UtpWrapperManager manager;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.utp2 ? 2 : 1) + " code " + std::to_string(c.code));
    LogCapture capture;
    DataPipe* pipe = nullptr;
    utp_callback_arguments args{};
    args.error_code = c.code;
    if (c.utp2) {
      UTP2Socket* socket = Utp2Engine::CreateSocket(manager.Get().GetUtp2Context());
      pipe = manager.Keep(new UTP2SocketWrapper(&manager.Get(), kUtpWrapperRemote, Quota::Links{},
                                                true, socket));
      args.context2 = manager.Get().GetUtp2Context();
      args.socket2 = socket;
      manager.Run([&] {
        pipe->StartNT();
        UTP2SocketWrapper::OnError(&args);
      });
    } else {
      UtpSocket* socket = UtpEngine::CreateSocket(manager.Get().GetUtpContext());
      pipe = manager.Keep(new UTPSocketWrapper(&manager.Get(), kUtpWrapperRemote, Quota::Links{},
                                               true, socket));
      args.context = manager.Get().GetUtpContext();
      args.socket = socket;
      manager.Run([&] {
        pipe->StartNT();
        UTPSocketWrapper::OnError(&args);
      });
    }
    EXPECT_EQ(pipe->GetError().code, c.error);
    // An unknown code leaves the message to the code's own text.
    EXPECT_EQ(pipe->GetError().message,
              DataPipeError::WithText(c.error, "", c.reason).message);
    EXPECT_EQ(pipe->GetState(), DataPipe::kError);
    EXPECT_EQ(capture.CountContaining("assert failed"), c.reason[0] == '\0' ? 1u : 0u);
  }
}

// Data offered before the start is not taken (the stack offers it again);
// after it, everything without a download bucket, and the drained notice
// waits for the pass's deferred action. The stack's state changes: 4 is
// nothing, 1 connected, 3 the end of the stream.
TEST(UtpSocketWrapperTest, OlderStackDataAndStatesFollowThePipe) {
  UtpWrapperManager manager;
  UtpSocket* socket = UtpEngine::CreateSocket(manager.Get().GetUtpContext());
  auto* pipe = manager.Keep(
      new UTPSocketWrapper(&manager.Get(), kUtpWrapperRemote, Quota::Links{}, true, socket));
  uint8_t bytes[500] = {};
  utp_callback_arguments args{};
  args.context = manager.Get().GetUtpContext();
  args.socket = socket;
  args.buf = bytes;
  manager.Run([&] {
    args.len = sizeof(bytes);
    UTPSocketWrapper::OnData(&args);
    EXPECT_EQ(args.len, 0u) << "no pipe attached before the start";
    pipe->StartNT();
    args.len = sizeof(bytes);
    UTPSocketWrapper::OnData(&args);
    EXPECT_EQ(args.len, sizeof(bytes));
    EXPECT_TRUE(pipe->IsFlushRegistered());
    args.state = 4;
    UTPSocketWrapper::OnStateChange(&args);
    EXPECT_EQ(pipe->GetState(), DataPipe::kConnected);
  });
  manager.Run([&] {
    EXPECT_FALSE(pipe->IsFlushRegistered()) << "served at the end of the pass";
    args.state = 3;
    UTPSocketWrapper::OnStateChange(&args);
  });
  EXPECT_EQ(pipe->GetError().code, SE_CONNECTION_EOF);
  EXPECT_EQ(pipe->GetStackSocket(), nullptr) << "an error detaches the stack socket";
}

// An outgoing UTP2 pipe whose stack refuses the connect (its SYN cannot be
// sent: an IPv6 peer from the IPv4 socket) fails with SE_NET_UTP2_ERROR and
// still completes the base's start.
TEST(UtpSocketWrapperTest, RefusedConnectFailsTheOutgoingPipe) {
  UtpWrapperManager manager;
  uint8_t v6[SockAddr::kAddressSize] = {0x20, 0x01, 0x0d, 0xb8};
  DataPipe* pipe = manager.Keep(manager.Get().CreateSocketPipe(
      TRANSPORT::uTP2, SockAddr(v6, 4000), Quota::Links{}, true));
  manager.Run([pipe] { pipe->StartNT(); });
  EXPECT_EQ(pipe->GetError().code, SE_NET_UTP2_ERROR);
  EXPECT_EQ(pipe->GetState(), DataPipe::kError);
  EXPECT_TRUE(pipe->IsStarted());
}

TEST(UtpSocketWrapperTest, Utp3ErrorsRaiseSeNetUtp3ErrorWithTheReason) {
  struct Case {
    int code;
    const char* reason;
  };
  const Case cases[] = {{101, "timeout"},
                        {102, "connection reset by peer"},
                        {103, "connection aborted"},
                        {7, ""}};
  UtpWrapperManager manager;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // The socket's error line is a debug line: the standard mask leaves
    // transport chatter out.
    LogCapture capture(0xFFFFFFFFu);
    auto* pipe = static_cast<UTP3SocketWrapper*>(manager.Keep(
        manager.Get().CreateSocketPipe(TRANSPORT::uTP3, kUtpWrapperRemote, Quota::Links{}, true)));
    manager.Run([&] {
      pipe->StartNT();
      ASSERT_NE(pipe->GetSocket(), nullptr);
      EXPECT_EQ(pipe->GetSocket()->Name().rfind("O", 0), 0u) << pipe->GetSocket()->Name();
      pipe->Handler().OnError(c.code, "engine text");
    });
    EXPECT_EQ(pipe->GetError().code, SE_NET_UTP3_ERROR);
    EXPECT_EQ(pipe->GetError().message,
              DataPipeError::WithText(SE_NET_UTP3_ERROR, "", c.reason).message);
    EXPECT_EQ(capture.CountContaining("error=engine text code=" + std::to_string(c.code)), 1u);
    EXPECT_EQ(capture.CountContaining("assert failed"), c.reason[0] == '\0' ? 1u : 0u);
    EXPECT_EQ(pipe->GetSocket(), nullptr) << "the manager closed the socket";
  }
}

TEST(UtpSocketWrapperTest, Utp3ReceiveTakesWhatTheDownloadAllowanceLets) {
  // Outlives the pipe, which leaves it when the manager's cleanup releases
  // it.
  Quota::Bucket download;
  UtpWrapperManager manager;
  auto* pipe = static_cast<UTP3SocketWrapper*>(manager.Keep(manager.Get().CreateSocketPipe(
      TRANSPORT::uTP3, kUtpWrapperRemote, Quota::Links{nullptr, &download}, true)));
  std::vector<uint8_t> bytes(1000, 7);
  manager.Run([&] {
    pipe->StartNT();
    pipe->MutableQuota().GetEntry(Quota::Direction::kDownload)->SetGrantsForTesting(300, 0);
    EXPECT_EQ(pipe->Handler().OnReceive(bytes.data(), bytes.size()), 300u);
    EXPECT_EQ(pipe->Handler().OnReceive(bytes.data(), bytes.size()), 0u) << "allowance used";
  });
}

// One manager connects to another over loopback: the outgoing socket is
// named "O" and a count, the accepted one reaches the tunnel layer as a
// uTP3 pipe named "I" and a count once started.
TEST(UtpSocketWrapperTest, Utp3ConnectionIsAcceptedByAnotherManager) {
  UtpWrapperManager listener;
  UtpWrapperManager connector;
  std::atomic<DataPipe*> accepted{nullptr};
  TunnelCheckConnection::SetIncomingHandlerForTests(
      [&accepted](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
        accepted.store(pipe);
      });
  // The socket's connected line is a debug line, as its error line is.
  LogCapture capture(0xFFFFFFFFu);
  auto* outgoing = static_cast<UTP3SocketWrapper*>(connector.Keep(connector.Get().CreateSocketPipe(
      TRANSPORT::uTP3, listener.Address(), Quota::Links{}, true)));
  connector.Run([outgoing] { outgoing->StartNT(); });
  EXPECT_TRUE(UtpWrapperManager::Eventually([&] { return accepted.load() != nullptr; }));
  TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
  ASSERT_NE(accepted.load(), nullptr);
  auto* incoming = dynamic_cast<UTP3SocketWrapper*>(listener.Keep(accepted.load()));
  ASSERT_NE(incoming, nullptr);
  EXPECT_TRUE(incoming->IsStartPending());
  listener.Run([incoming] { incoming->StartNT(); });
  listener.Run([incoming] {
    ASSERT_NE(incoming->GetSocket(), nullptr);
    EXPECT_EQ(incoming->GetSocket()->Name().rfind("I", 0), 0u) << incoming->GetSocket()->Name();
    // Until the tunnel layer takes the chain, the engine counts it among the
    // connections waiting for an owner.
    EXPECT_TRUE(incoming->GetSocket()->AwaitsOwner());
    incoming->MarkTaken();
    EXPECT_FALSE(incoming->GetSocket()->AwaitsOwner());
  });
  EXPECT_TRUE(capture.Contains("connected to 127.0.0.1:" +
                               std::to_string(listener.Address().GetPort())));
}

}  // namespace


namespace {

// The peer port moves while a uTP3 connection lives: the connection is
// aborted with the old engine (103, "connection aborted"), the process goes
// on, and the new loop serves the pipe until it is released.
TEST(UtpSocketWrapperTest, RebindAbortsUtp3ConnectionsAndGoesOn) {
  UtpWrapperManager manager;
  auto* pipe = static_cast<UTP3SocketWrapper*>(manager.Keep(
      manager.Get().CreateSocketPipe(TRANSPORT::uTP3, kUtpWrapperRemote, Quota::Links{}, true)));
  manager.Run([pipe] { pipe->StartNT(); });
  LogCapture capture;
  ASSERT_EQ(manager.Get().Listen(manager.Address()), 0);
  EXPECT_TRUE(UtpWrapperManager::Eventually([&] { return manager.Get().IsUdpEnabled(); }));
  manager.Run([pipe] {
    EXPECT_EQ(pipe->GetError().code, SE_NET_UTP3_ERROR);
    EXPECT_EQ(pipe->GetError().message, "connection aborted");
    EXPECT_EQ(pipe->GetSocket(), nullptr);
  });
  EXPECT_TRUE(capture.Contains("UDP: network thread of UDP4 stopped with 1 pipes"));
}

}  // namespace
