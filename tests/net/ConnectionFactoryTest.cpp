/*
 * Checks how ConnectionFactory turns a request into a chain, with a transport pipe below and an
 * encryption pipe on top, or gives null when the request cannot be met. The pools and the network
 * flag are static state of the factory, so the fixture sets the flag before each test, then
 * destroys the in-process pool and clears the flag after it. The chains are opened but not
 * started. Each test releases its pipes with DeletePipePtr, since a pool cannot be paused while
 * one of them lives.
 */
#include "net/ConnectionFactory.h"

#include <gtest/gtest.h>

#include <memory>

#include "../support/LogCapture.h"
#include "../support/TcpTestChain.h"
#include "../support/WaitFor.h"
#include "core/RunContext.h"
#include "logging/LogCategory.h"
#include "net/EncryptHandlerPipe.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "net/NetQuota.h"
#include "net/PSKEncryptHandler.h"
#include "net/TcpSocketPipe.h"
#include "net/TunnelCheckConnection.h"

namespace {

constexpr uint32_t kPipeLogMask = LogCategory::kNetwork | LogCategory::kDetail29;

// Ids made with different arguments differ in their last byte, which is enough to tell the peers
// apart.
PeerID Peer(uint8_t last) {
  uint8_t bytes[20] = {0x20};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

ConnectionFactory::Request NewRequest() {
  const Quota::Links links = NetQuota::Instance().GetLinks();
  return ConnectionFactory::Request(std::make_shared<RunContext>(), links.upload, links.download);
}

class ConnectionFactoryTest : public ::testing::Test {
 protected:
  // Without the flag GetInProcPool makes no pool and gives null.
  ConnectionFactoryTest() { ConnectionFactory::SetNetworkStarted(true); }
  ~ConnectionFactoryTest() override {
    ConnectionFactory::DestroyInProcPool();
    ConnectionFactory::SetNetworkStarted(false);
  }
};

TEST_F(ConnectionFactoryTest,
       TheTransportPipeGetsAnEncryptionPipeWithTheRequestsHandlerOrInBypass) {
  InProcPool* pool = ConnectionFactory::GetInProcPool();
  ASSERT_NE(pool, nullptr);
  const PeerID own = Peer(1);
  pool->Listen(own);
  const SockAddr target = pool->Listen(Peer(2)).address;
  for (const bool withHandler : {false, true}) {
    SCOPED_TRACE(withHandler ? "with a handler" : "without");
    // The pass before ends with the pool paused, so it has to be resumed before the next chain is
    // opened.
    pool->Resume();
    // Kept here: released at once, the incoming end could fail the outgoing
    // one before Open looks at it.
    DataPipe* incoming = nullptr;
    TunnelCheckConnection::SetIncomingHandlerForTests(
        [&incoming](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
          incoming = pipe;
        });
    ConnectionFactory::Request request = NewRequest();
    request.SetTarget(ConfigAddress(target), TRANSPORT::INPROC, &own);
    if (withHandler)
      request.encryptHandler = std::make_unique<PSKEncryptHandler>(request.runContext);
    // Noted before Open, which moves the handler out of the request and leaves the request's
    // pointer null.
    const EncryptHandler* handler = request.encryptHandler.get();
    DataPipe* top = ConnectionFactory::Open(request);
    ASSERT_NE(top, nullptr);
    auto* encryption = dynamic_cast<EncryptHandlerPipe*>(top);
    ASSERT_NE(encryption, nullptr);
    // The chain has not started: nothing runs on the pool's thread yet.
    EXPECT_EQ(encryption->IsBypassed(), !withHandler);
    EXPECT_EQ(encryption->GetHandler(), handler);
    EXPECT_EQ(request.encryptHandler, nullptr);
    EXPECT_NE(dynamic_cast<InProcPipe*>(top->GetLower()), nullptr);
    EXPECT_EQ(top->GetBottomTransport(), TRANSPORT::INPROC);

    // While a pipe of a pool lives the pause answers false, after 1 ms.
    EXPECT_FALSE(ConnectionFactory::PauseAllPools());
    // The installed function refers to the local variable incoming, so it is removed before that
    // variable goes out of scope.
    TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
    ASSERT_NE(incoming, nullptr);
    incoming->DeletePipePtr();
    top->DeletePipePtr();
    // The pipes may go some time after they are released, so the pause is tried until it succeeds.
    EXPECT_TRUE(WaitFor([] { return ConnectionFactory::PauseAllPools(); }));
  }
}

TEST_F(ConnectionFactoryTest, RequestsThatCannotBeMetGiveNull) {
  LogCapture log(kPipeLogMask);
  const PeerID own = Peer(1);
  ConnectionFactory::Request relay = NewRequest();
  // The relay has a host name and no resolved address, and this request is refused with a log line
  // instead of being resolved later.
  relay.SetRelayTarget(ConfigAddress("relay:3000"), TRANSPORT::PROXY_UTP3, Peer(9));
  EXPECT_EQ(ConnectionFactory::Open(relay), nullptr);
  EXPECT_TRUE(log.Contains("UDP relay to unresolved address is not implemented"));

  // An unresolved in-process address, and one nobody listens at.
  ConnectionFactory::Request unresolved = NewRequest();
  unresolved.SetTarget(ConfigAddress("peer:1"), TRANSPORT::INPROC, &own);
  EXPECT_EQ(ConnectionFactory::Open(unresolved), nullptr);
  ConnectionFactory::Request nobody = NewRequest();
  nobody.SetTarget(ConfigAddress(SockAddr(0x7F000001, 1)), TRANSPORT::INPROC, &own);
  EXPECT_EQ(ConnectionFactory::Open(nobody), nullptr);
}

TEST_F(ConnectionFactoryTest, TcpOpensOnTheManagerAtTheRequestsIndexAndResolvesLater) {
  TcpTestPool first;
  TcpTestPool second;
  ConnectionFactory::SetTcpPools({&first, &second});
  EXPECT_EQ(ConnectionFactory::GetPool(SockAddr(), TRANSPORT::TCP), &first);
  // A host name nobody resolved yet still gives a pipe: it resolves when it
  // starts.
  ConnectionFactory::Request request = NewRequest();
  request.SetTarget(ConfigAddress("peer.invalid:3000"), TRANSPORT::TCP, nullptr);
  // The index counts from 0, so 1 picks the second pool.
  request.tcpPoolIndex = 1;
  DataPipe* top = ConnectionFactory::Open(request);
  ASSERT_NE(top, nullptr);
  EXPECT_NE(dynamic_cast<TcpSocketPipe*>(top->GetLower()), nullptr);
  EXPECT_EQ(top->GetLower()->GetPool(), &second);
  // The request carries no handler, so the encryption pipe just passes data through.
  EXPECT_TRUE(dynamic_cast<EncryptHandlerPipe*>(top)->IsBypassed());
  top->DeletePipePtr();

  // A pool of its own, and an index past the managers.
  ConnectionFactory::Request own = NewRequest();
  own.SetTarget(ConfigAddress(SockAddr(0x7F000001, 1)), TRANSPORT::TCP, nullptr);
  // A pool named in the request wins over the index, which would have chosen the second one.
  own.pool = &first;
  own.tcpPoolIndex = 1;
  top = ConnectionFactory::Open(own);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->GetLower()->GetPool(), &first);
  top->DeletePipePtr();
  ConnectionFactory::Request beyond = NewRequest();
  beyond.SetTarget(ConfigAddress(SockAddr(0x7F000001, 1)), TRANSPORT::TCP, nullptr);
  // With two pools the valid indexes are 0 and 1. An index of 2 gives null and does not fall back
  // to another pool.
  beyond.tcpPoolIndex = 2;
  EXPECT_EQ(ConnectionFactory::Open(beyond), nullptr);
  // The threads start only now, after the released pipes have been checked. Both pools must let go
  // of their pipes before the pause can succeed.
  first.StartThreads();
  second.StartThreads();
  EXPECT_TRUE(WaitFor([] { return ConnectionFactory::PauseAllPools(); }));
  // The pools are locals of this test, so the factory has to forget them before they are
  // destroyed.
  ConnectionFactory::SetTcpPools({});
  EXPECT_EQ(ConnectionFactory::GetPool(SockAddr(), TRANSPORT::TCP), nullptr);
}

TEST_F(ConnectionFactoryTest, AfterTheNetworkStopsInProcessRequestsGiveNullAndMakeNoPool) {
  ConnectionFactory::DestroyInProcPool();
  ConnectionFactory::SetNetworkStarted(false);
  const PeerID own = Peer(1);
  ConnectionFactory::Request request = NewRequest();
  request.SetTarget(ConfigAddress(SockAddr(0x7F000001, 1)), TRANSPORT::INPROC, &own);
  EXPECT_EQ(ConnectionFactory::Open(request), nullptr);
  // Asking for the pool must not create a new one once the network has stopped.
  EXPECT_EQ(ConnectionFactory::GetInProcPool(), nullptr);
  // With no pool left there is nothing to wait for, so the pause succeeds at once.
  EXPECT_TRUE(ConnectionFactory::PauseAllPools());
}

}  // namespace
