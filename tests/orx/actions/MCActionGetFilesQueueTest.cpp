#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "support/RecordingConsole.h"

// Each refusal is one final error; ids that name no job of this agent are
// as good as none.
TEST(MCActionGetFilesQueueTest, RefusalsForIdsAndDirection) {
  struct Case {
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("direction":1)", "No transfers specified"},
      {R"("id":[],"direction":1)", "No transfers specified"},
      {R"("id":5,"direction":1)", "No transfers specified"},
      {R"("id":"7")", "Invalid direction"},
      {R"("id":["7"],"direction":0)", "Invalid direction"},
      {R"("id":["7"],"direction":4)", "Invalid direction"},
      {R"("id":["7","x",3],"direction":3,"maxFiles":0)",
       "Can not find transfers with provided ids or all of them are in invalid state"},
  };
  RecordingConsole console;
  ScopedCoreLock lock;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.request);
    console.Clear();
    console.Send(R"({"m":"action","action":"getFilesQueue","token":"q1",)" + item.request + "}");
    EXPECT_EQ(console.Replies(),
              std::vector<std::string>{R"({"error":")" + item.error +
                                       R"(","m":"action","token":"q1"})"});
  }
}
