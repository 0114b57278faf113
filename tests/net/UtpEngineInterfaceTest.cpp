/*
 * Calls the engines' operations directly, with no connection made and no datagram fed in. The
 * first test takes each engine through create, set, read back, close and destroy, with refused
 * calls in between. The second builds a fresh context and socket per congestion option and
 * inspects the controller the socket ends up with.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "net/ConstCongestion.h"
#include "net/CubicCongestion.h"
#include "net/UTP2Socket.h"
#include "net/Utp2Engine.h"
#include "net/UtpEngine.h"

// The operations the UDP socket managers call answer as the engines define
// them for null and unknown arguments.
TEST(UtpEngineInterface, ContextOptionsAndOwnersRoundTrip) {
  // Declared ahead of both contexts, which get its address, so it is still alive when they are
  // destroyed.
  std::atomic<uint32_t> packetSize{1400};
  UtpContext* context = UtpEngine::CreateContext(&packetSize);
  int owner = 0;
  UtpEngine::SetContextOwner(context, &owner);
  EXPECT_EQ(UtpEngine::GetContextOwner(context), &owner);
  EXPECT_EQ(UtpEngine::SetContextOption(context, UTP_SNDBUF, 65536), 0);
  EXPECT_EQ(UtpEngine::GetContextOption(context, UTP_SNDBUF), 65536);
  EXPECT_EQ(UtpEngine::SetContextOption(context, 22, 1), -1);
  EXPECT_EQ(UtpEngine::SetContextOption(nullptr, UTP_SNDBUF, 1), -1);
  EXPECT_EQ(UtpEngine::CreateSocket(nullptr), nullptr);
  UtpSocket* socket = UtpEngine::CreateSocket(context);
  ASSERT_NE(socket, nullptr);
  // The socket was never given a size itself: 65536 was set on its context, so this checks that a
  // new socket starts from the context's value.
  EXPECT_EQ(UtpEngine::GetSocketOption(socket, UTP_SNDBUF), 65536);
  UtpEngine::SetSocketOwner(socket, &owner);
  EXPECT_EQ(UtpEngine::GetSocketOwner(socket), &owner);
  EXPECT_EQ(UtpEngine::Write(nullptr, "x", 1), -1);
  UtpEngine::Close(socket);
  UtpEngine::DestroyContext(context);

  struct_utp2_context* context2 = Utp2Engine::CreateContext(&packetSize);
  Utp2Engine::SetContextOwner(context2, &owner);
  EXPECT_EQ(Utp2Engine::GetContextOwner(context2), &owner);
  EXPECT_EQ(Utp2Engine::SetContextOption(context2, UTP2_CONGESTION, 1), 0);
  EXPECT_EQ(Utp2Engine::SetContextOption(context2, 29, 1), -1);
  EXPECT_EQ(Utp2Engine::GetPendingCount(nullptr), 0u);
  UTP2Socket* socket2 = Utp2Engine::CreateSocket(context2);
  ASSERT_NE(socket2, nullptr);
  Utp2Engine::SetSocketOwner(socket2, &owner);
  EXPECT_EQ(Utp2Engine::GetSocketOwner(socket2), &owner);
  Utp2Engine::Close(socket2);
  Utp2Engine::DestroyContext(context2);
}

TEST(UtpEngineInterface, CongestionOptionPicksTheController) {
  struct Case {
    int option;
    // True only for option 1; 2, 3 and 7 must all give the cubic controller.
    bool constant;
  } cases[] = {{1, true}, {2, false}, {3, false}, {7, false}};
  for (const Case& c : cases) {
    struct_utp2_context* context = Utp2Engine::CreateContext(nullptr);
    // Set before the socket is created, because the controller is examined straight after
    // creation. The result is not checked, so for 7 the test fixes only which controller results,
    // not whether the option is accepted.
    Utp2Engine::SetContextOption(context, UTP2_CONGESTION, c.option);
    UTP2Socket* socket = Utp2Engine::CreateSocket(context);
    // The cast yields null for another type. With option 7 this one must be null and the next
    // non-null, so a third kind of controller would fail too.
    EXPECT_EQ(dynamic_cast<ConstCongestion*>(socket->congestion.get()) != nullptr, c.constant)
        << c.option;
    EXPECT_EQ(dynamic_cast<CubicCongestion*>(socket->congestion.get()) != nullptr, !c.constant)
        << c.option;
    Utp2Engine::Close(socket);
    Utp2Engine::DestroyContext(context);
  }
}
