#include "util/posix/PrivateFifo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

TEST(PrivateFifo, WriteToAGoneReaderFailsWithoutSigpipe) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  // With SIGPIPE at its default action the process would end here.
  ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
  errno = 0;
  EXPECT_FALSE(WriteAllWithoutSigpipe(ends[1], "x", 1));
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  close(ends[1]);
}

TEST(PrivateFifo, WriteDeliversEveryByteBeyondThePipeBuffer) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string data(1 << 20, 'q');
  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof(buffer))) > 0;) {
      received.append(buffer, static_cast<size_t>(got));
    }
  });
  EXPECT_TRUE(WriteAllWithoutSigpipe(ends[1], data.data(), data.size()));
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(received, data);
}

}  // namespace
