/*
 * Checks how a DataPipeError is built, printed, copied and compared. The code decides equality and
 * whether AssignIfUnset may act, while component and message only describe the failure. Both ways
 * of taking over another error leave the receiver's own component in place.
 */
#include "net/DataPipeError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(DataPipeErrorTest, PrintsCodeNameComponentAndMessage) {
  EXPECT_EQ(DataPipeError::WithText(SE_ENC_TLS_ERROR, "EncryptHandler", "alert").ToString(),
            "SE_ENC_TLS_ERROR EncryptHandler error: alert");
  const DataPipeError none;
  EXPECT_EQ(none.code, SE_NO_ERROR);
  // The empty component still keeps the spaces around it, hence two in a row; a default error also
  // gets no user message filled in, unlike one made by WithText.
  EXPECT_EQ(none.ToString(), "SE_NO_ERROR  error: ");
  EXPECT_EQ(DataPipeError(SE_CONNECTION_EOF).ToString(), "SE_CONNECTION_EOF  error: ");
}

TEST(DataPipeErrorTest, AnEmptyMessageBecomesTheCodesUserMessage) {
  const DataPipeError error = DataPipeError::WithText(SE_NET_PROTOCOL_DISABLED, "InProcPipe", "");
  EXPECT_EQ(error.message, "Protocol disabled");
  EXPECT_EQ(error.component, "InProcPipe");
}

TEST(DataPipeErrorTest, ASystemErrorEndsWithItsNumber) {
  const DataPipeError error = DataPipeError::FromSystemError(SE_NET_PROTOCOL_DISABLED, ECONNRESET);
  // 104 is the value of ECONNRESET on Linux, so the expected text is tied to that platform.
  EXPECT_EQ(error.message, "Protocol disabled: 104");
  EXPECT_TRUE(error.component.empty());
}

TEST(DataPipeErrorTest, AssignmentTakesCodeAndMessageButKeepsTheComponent) {
  DataPipeError mine = DataPipeError::WithText(SE_NO_ERROR, "Upper", "none");
  const DataPipeError theirs = DataPipeError::WithText(SE_NET_TIMEOUT, "Lower", "late");
  // Not a full copy: code and message change to SE_NET_TIMEOUT and "late", but "Upper" stays.
  mine = theirs;
  EXPECT_EQ(mine.code, SE_NET_TIMEOUT);
  EXPECT_EQ(mine.message, "late");
  EXPECT_EQ(mine.component, "Upper");

  // Only an error without a code takes another one.
  mine.AssignIfUnset(DataPipeError::WithText(SE_CONNECTION_EOF, "Other", "eof"));
  EXPECT_EQ(mine.code, SE_NET_TIMEOUT);
  DataPipeError empty;
  empty.AssignIfUnset(theirs);
  EXPECT_EQ(empty.code, SE_NET_TIMEOUT);
  EXPECT_EQ(empty.message, "late");
  // The component "Lower" is not taken over, even though the receiver had none.
  EXPECT_TRUE(empty.component.empty());
}

TEST(DataPipeErrorTest, ErrorsAreEqualWhenTheirCodesAre) {
  EXPECT_EQ(DataPipeError::WithText(SE_NET_TIMEOUT, "A", "x"),
            DataPipeError::WithText(SE_NET_TIMEOUT, "B", "y"));
  EXPECT_NE(DataPipeError(SE_NET_TIMEOUT), DataPipeError(SE_CONNECTION_EOF));
}

}  // namespace
