#include "net/util/SocketOptions.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "util/linux/SocketCalls.h"

namespace {

int Option(int descriptor, int name) {
  int value = -1;
  EXPECT_EQ(GetSocketCalls().GetIntOption(descriptor, SOL_SOCKET, name, &value), 0);
  return value;
}

// A blocking socket of the system's own, to see what the options change.
class PlainSocket {
 public:
  PlainSocket() : descriptor_(socket(AF_INET, SOCK_STREAM, 0)) {}
  ~PlainSocket() { close(descriptor_); }
  int Get() const { return descriptor_; }

 private:
  const int descriptor_;
};

TEST(SocketOptions, NonBlockingAddsTheFlag) {
  PlainSocket plain;
  ASSERT_EQ(fcntl(plain.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(SetNonBlocking(plain.Get()), -1);
  EXPECT_NE(fcntl(plain.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(SetNonBlocking(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SocketOptions, ReuseAddressSharesThePortOnlyWhenAsked) {
  PlainSocket alone;
  int error = 0;
  // A listener's: address reuse without port sharing.
  ASSERT_TRUE(SetReuseAddr(alone.Get(), &error, true));
  EXPECT_NE(Option(alone.Get(), SO_REUSEADDR), 0);
  EXPECT_EQ(Option(alone.Get(), SO_REUSEPORT), 0);
  // Off again turns address reuse off.
  ASSERT_TRUE(SetReuseAddr(alone.Get(), &error, false));
  EXPECT_EQ(Option(alone.Get(), SO_REUSEADDR), 0);
  EXPECT_EQ(Option(alone.Get(), SO_REUSEPORT), 0);
  PlainSocket shared;
  ASSERT_TRUE(SetReuseAddr(shared.Get(), &error, true, true));
  EXPECT_NE(Option(shared.Get(), SO_REUSEADDR), 0);
  EXPECT_NE(Option(shared.Get(), SO_REUSEPORT), 0);
  EXPECT_EQ(error, 0);

  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_FALSE(SetReuseAddr(pipeEnds[0], &error, true));
  EXPECT_EQ(error, ENOTSOCK);
  EXPECT_FALSE(SetReuseAddr(pipeEnds[0], nullptr, false));
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  // A closed descriptor.
  EXPECT_FALSE(SetReuseAddr(pipeEnds[0], &error, true));
  EXPECT_EQ(error, EBADF);
}

// A kernel without SO_REUSEPORT.
class NoReusePort final : public SocketCalls {
 public:
  int SetIntOption(int descriptor, int level, int name, int value) override {
    if (name == SO_REUSEPORT) {
      errno = failure;
      return -1;
    }
    return SocketCalls::SetIntOption(descriptor, level, name, value);
  }
  int failure = ENOPROTOOPT;
};

TEST(SocketOptions, AKernelWithoutReusePortStillShares) {
  NoReusePort calls;
  SetSocketCallsForTesting(&calls);
  PlainSocket plain;
  int error = 0;
  EXPECT_TRUE(SetReuseAddr(plain.Get(), &error, true, true));
  calls.failure = EINVAL;
  EXPECT_FALSE(SetReuseAddr(plain.Get(), &error, true, true));
  EXPECT_EQ(error, EINVAL);
  SetSocketCallsForTesting(nullptr);
}

}  // namespace
