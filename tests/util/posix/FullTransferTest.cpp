#include "util/posix/FullTransfer.h"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// A pipe whose ends close with the test.
struct Pipe {
  Pipe() { EXPECT_EQ(pipe(ends), 0); }
  ~Pipe() {
    close(ends[0]);
    close(ends[1]);
  }
  std::string ReadAvailable(size_t length) {
    std::string text(length, '\0');
    size_t count = 0;
    EXPECT_TRUE(ReadFullyAt(ends[0], text.data(), length, &count));
    text.resize(count);
    return text;
  }
  int ends[2] = {-1, -1};
};

TEST(FullTransferTest, VectorWriteSendsEveryPieceInOrder) {
  Pipe channel;
  char first[] = "one";
  char empty[] = "";
  char last[] = "three";
  const iovec pieces[] = {{first, 3}, {empty, 0}, {last, 5}};
  ASSERT_TRUE(WriteVectorFully(channel.ends[1], pieces, 3));
  EXPECT_EQ(channel.ReadAvailable(8), "onethree");
  EXPECT_TRUE(WriteVectorFully(channel.ends[1], pieces, 0));
}

TEST(FullTransferTest, VectorWriteOfNothingAndToABadDescriptorFail) {
  Pipe channel;
  char empty[] = "";
  const iovec nothing[] = {{empty, 0}};
  errno = 0;
  EXPECT_FALSE(WriteVectorFully(channel.ends[1], nothing, 1));
  EXPECT_EQ(errno, EIO);

  char text[] = "x";
  const iovec piece[] = {{text, 1}};
  EXPECT_FALSE(WriteVectorFully(-1, piece, 1));
  EXPECT_EQ(errno, EBADF);
}

TEST(FullTransferTest, PlainWriteAndReadAtAnOffsetCount) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  const int descriptor = fileno(file);
  size_t count = 0;
  ASSERT_TRUE(WriteFullyAt(descriptor, "abcdef", 6, &count));
  EXPECT_EQ(count, 6u);
  ASSERT_TRUE(WriteFullyAt(descriptor, "XY", 2, &count, 2));
  char back[8] = {};
  ASSERT_TRUE(ReadFullyAt(descriptor, back, sizeof(back), &count, 0));
  EXPECT_EQ(std::string(back, count), "abXYef");
  fclose(file);
}

}  // namespace
