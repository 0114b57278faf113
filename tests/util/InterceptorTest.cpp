#include "util/Interceptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/EventTapHarness.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"
#include "util/JsonSerializer.h"

namespace {

// The file-operations debug bit, under which the tap logs.
constexpr uint32_t kTapLogMask = 0x2;

// A harness in the test's own thread: it opens its ends of the FIFOs without
// waiting (a2t for reading without blocking; t2a read-write, which Linux
// opens at once), so that Interceptor::Open finds both ends taken. Replies
// are written before the exchange that reads them.
class InterceptorTest : public testing::Test {
 protected:
  void TearDown() override {
    Interceptor::Close();
    CloseHarness();
  }

  std::string PathOf(const std::string& suffix) const { return folder_ / ("tap-" + suffix); }

  void MakeFifo(const std::string& suffix) {
    ASSERT_EQ(mkfifo(PathOf(suffix).c_str(), 0600), 0) << PathOf(suffix);
  }
  void OpenHarnessReader() {
    fromAgent_ = open(PathOf("a2t").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fromAgent_, 0);
  }
  void OpenHarnessWriter() {
    toAgent_ = open(PathOf("t2a").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(toAgent_, 0);
  }
  void StartTap() {
    MakeFifo("a2t");
    MakeFifo("t2a");
    OpenHarnessReader();
    OpenHarnessWriter();
    ASSERT_TRUE(Interceptor::Open("tap", folder_.Path()));
    ASSERT_TRUE(Interceptor::IsOpen());
  }
  void CloseHarness() {
    if (fromAgent_ >= 0) close(fromAgent_);
    if (toAgent_ >= 0) close(toAgent_);
    fromAgent_ = toAgent_ = -1;
  }

  void Reply(const std::string& text) {
    ASSERT_EQ(write(toAgent_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Everything the agent wrote since the last call.
  std::string TakeEvents() {
    std::string events;
    char buffer[4096];
    for (ssize_t got; (got = read(fromAgent_, buffer, sizeof(buffer))) > 0;) {
      events.append(buffer, static_cast<size_t>(got));
    }
    return events;
  }

  static BencEntity Send(const std::string& message) {
    return Interceptor::Exchange(message.data(), message.size());
  }

  TempFolder folder_;
  int fromAgent_ = -1;
  int toAgent_ = -1;
};

TEST_F(InterceptorTest, NoNameOpensNothingAndEventsGoOnAtOnce) {
  LogCapture capture(kTapLogMask);
  EXPECT_FALSE(Interceptor::Open("", folder_.Path()));
  EXPECT_FALSE(Interceptor::IsOpen());
  const BencEntity reply = Send("{\"id\":3}");
  EXPECT_TRUE(reply.IsDict());
  EXPECT_EQ(reply.ToJson(), "{}");
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(InterceptorTest, OneJsonLinePerEventAndOneReplyEachWay) {
  StartTap();
  LogCapture capture(kTapLogMask);

  ByteVector startEvent;
  JsonSerializer writer(std::move(startEvent));
  writer.BeginObject().WriteString("id").WriteInt(1).WriteString("time").WriteInt64(1700000000);
  writer.EndObject();
  Reply("{}\n");
  EXPECT_EQ(Interceptor::Exchange(writer.Text().data(), writer.Text().size()).ToJson(), "{}");
  EXPECT_EQ(TakeEvents(), "{\"id\":1,\"time\":1700000000}\n");

  Reply("{\"abort\":true}");
  const BencEntity reply = Send("{\"id\":8,\"path\":\"/data/a.txt\"}");
  EXPECT_TRUE(reply.AsDict().GetBool("abort", false));
  EXPECT_EQ(TakeEvents(), "{\"id\":8,\"path\":\"/data/a.txt\"}\n");

  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INTERCEPTOR: got response: {}");
  EXPECT_EQ(lines[1], "INTERCEPTOR: got response: {\"abort\":true}");
}

struct ReplyCase {
  const char* label;
  std::string reply;
  std::string expectedJson;
  std::string expectedLog;
};

std::vector<ReplyCase> ReplyCases() {
  const std::string longValue(200, 'x');
  return {
      {"a list", "[1]", "{}", "INTERCEPTOR: got response: [1]"},
      {"null", "null", "{}", "INTERCEPTOR: got response: null"},
      {"not JSON", "no!", "{}", "INTERCEPTOR: cannot parse response: 6E6F21"},
      {"longer than a read, one burst", "{\"k\":\"" + longValue + "\"}",
       "{\"k\":\"" + longValue + "\"}", "INTERCEPTOR: got response: {\"k\":\"" + longValue + "\"}"},
      {"cut at a pause", "{\"abort\":", "{}",
       "INTERCEPTOR: cannot parse response: 7B2261626F7274223A"},
      {"nested too deep", std::string(600, '[') + std::string(600, ']'), "{}",
       "INTERCEPTOR: cannot parse response: 5B5B"},
  };
}

TEST_F(InterceptorTest, EveryReplyThatIsNotADictionaryReadsAsAnEmptyOne) {
  StartTap();
  for (const ReplyCase& test : ReplyCases()) {
    SCOPED_TRACE(test.label);
    LogCapture capture(kTapLogMask);
    Reply(test.reply);
    EXPECT_EQ(Send("{\"id\":3}").ToJson(), test.expectedJson);
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, test.expectedLog.size()), test.expectedLog);
    EXPECT_EQ(TakeEvents(), "{\"id\":3}\n");
  }
  EXPECT_TRUE(Interceptor::IsOpen());
}

TEST_F(InterceptorTest, AnOverlongReplyIsDroppedWhole) {
  StartTap();
  ASSERT_GE(fcntl(toAgent_, F_SETPIPE_SZ, 1 << 20), static_cast<int>(Interceptor::kMaxReplySize));
  LogCapture capture(kTapLogMask);
  Reply("[\"" + std::string(Interceptor::kMaxReplySize, 'y') + "\"]");
  EXPECT_EQ(Send("{\"id\":3}").ToJson(), "{}");
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_TRUE(capture.Contains("INTERCEPTOR: cannot parse response: 5B22797979"));

  // Nothing of it is left to be taken for the next reply.
  Reply("{\"next\":1}");
  EXPECT_EQ(Send("{\"id\":3}").ToJson(), "{\"next\":1}");
}

TEST_F(InterceptorTest, AHarnessThatHangsUpLosesItsReply) {
  StartTap();
  LogCapture capture(kTapLogMask);
  Reply("{\"abort\":true}");
  close(toAgent_);
  toAgent_ = -1;
  EXPECT_EQ(Send("{\"id\":8,\"path\":\"p\"}").ToJson(), "{}");
  EXPECT_EQ(capture.Count(), 0u);
}

// A harness that went away must not end the agent with SIGPIPE: the write
// fails, and the tap is off from then on.
TEST_F(InterceptorTest, AFailedWriteTurnsTheTapOff) {
  StartTap();
  LogCapture capture(kTapLogMask);
  close(fromAgent_);
  fromAgent_ = -1;
  EXPECT_EQ(Send("{\"id\":3}").ToJson(), "{}");
  EXPECT_FALSE(Interceptor::IsOpen());
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"INTERCEPTOR: Failed to write to pipe (" +
                                                      std::to_string(EPIPE) + ")"});
  EXPECT_EQ(Send("{\"id\":3}").ToJson(), "{}");
  EXPECT_EQ(capture.Count(), 1u);
}

struct RefusedOpen {
  const char* label;
  const char* name;
  // Prepares the folder; the harness's ends are opened where FIFOs exist.
  void (*prepare)(const std::string& folder);
  int error;
};

void MakeFifoAt(const std::string& path) {
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
}
void MakeFileAt(const std::string& path) {
  ASSERT_TRUE(WriteFileText(path, "{}\n"));
}
void MakeLinkToFifo(const std::string& path) {
  MakeFifoAt(path + "-target");
  ASSERT_EQ(symlink((path + "-target").c_str(), path.c_str()), 0);
}

const RefusedOpen kRefusedOpens[] = {
    {"name with a slash", "sub/tap", [](const std::string&) {}, EINVAL},
    {"no FIFOs", "tap", [](const std::string&) {}, ENOENT},
    {"file as a2t", "tap",
     [](const std::string& folder) {
       MakeFileAt(folder + "/tap-a2t");
       MakeFifoAt(folder + "/tap-t2a");
     },
     EINVAL},
    {"link as a2t", "tap",
     [](const std::string& folder) {
       MakeLinkToFifo(folder + "/tap-a2t");
       MakeFifoAt(folder + "/tap-t2a");
     },
     ELOOP},
    {"file as t2a", "tap",
     [](const std::string& folder) {
       MakeFifoAt(folder + "/tap-a2t");
       MakeFileAt(folder + "/tap-t2a");
     },
     EINVAL},
    {"link as t2a", "tap",
     [](const std::string& folder) {
       MakeFifoAt(folder + "/tap-a2t");
       MakeLinkToFifo(folder + "/tap-t2a");
     },
     ELOOP},
    {"folder open to others", "tap",
     [](const std::string& folder) {
       MakeFifoAt(folder + "/tap-a2t");
       MakeFifoAt(folder + "/tap-t2a");
       ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
     },
     EPERM},
};

TEST_F(InterceptorTest, OpenRefusesAnythingButPrivateFifos) {
  for (const RefusedOpen& test : kRefusedOpens) {
    SCOPED_TRACE(test.label);
    TempFolder folder;
    test.prepare(folder.Path());
    // The harness's ends, so that a FIFO the tap may open does not block it.
    const int fromAgent = open((folder / "tap-a2t").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int toAgent = open((folder / "tap-t2a").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    LogCapture capture(kTapLogMask);
    EXPECT_FALSE(Interceptor::Open(test.name, folder.Path()));
    EXPECT_FALSE(Interceptor::IsOpen());
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"INTERCEPTOR: Failed to open pipe (" +
                                                        std::to_string(test.error) + ")"});
    if (fromAgent >= 0) close(fromAgent);
    if (toAgent >= 0) close(toAgent);
  }
}

TEST_F(InterceptorTest, OpenRefusesAFolderReachedThroughALink) {
  MakeFifo("a2t");
  MakeFifo("t2a");
  OpenHarnessReader();
  OpenHarnessWriter();
  TempFolder other;
  const std::string link = other / "link";
  ASSERT_EQ(symlink(folder_.Path().c_str(), link.c_str()), 0);
  EXPECT_FALSE(Interceptor::Open("tap", link));
  EXPECT_TRUE(Interceptor::Open("tap", folder_.Path()));
}

// Only root can give a FIFO to another user.
TEST_F(InterceptorTest, OpenRefusesAFifoOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a FIFO away";
  MakeFifo("a2t");
  MakeFifo("t2a");
  ASSERT_EQ(chown(PathOf("t2a").c_str(), 65534, 65534), 0);
  OpenHarnessReader();
  OpenHarnessWriter();
  LogCapture capture(kTapLogMask);
  EXPECT_FALSE(Interceptor::Open("tap", folder_.Path()));
  EXPECT_TRUE(capture.Contains("INTERCEPTOR: Failed to open pipe (" + std::to_string(EPERM) + ")"));
}

// The test harness going away while one event waits in its hook and another
// waits for the tap: both still get their replies, and the harness's end
// never waits on a thread that holds the tap for a reply nobody will read.
// Run in a child so that a hang fails the test instead of holding the suite.
TEST(EventTapHarnessTest, GoingAwayWhileEventsWaitAnswersThemFirst) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TempFolder folder;
    if (chmod(folder.Path().c_str(), 0700) != 0) _exit(2);
    std::mutex mutex;
    std::condition_variable changed;
    bool inHook = false;
    bool release = false;
    auto harness = std::make_unique<EventTapHarness>(folder, [&](const std::string& line) {
      if (line.find("\"first\"") == std::string::npos) return;
      std::unique_lock<std::mutex> lock(mutex);
      inHook = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
    std::thread first([] { Interceptor::Exchange("{\"first\":1}", 11); });
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return inHook; });
    }
    std::thread second([] { Interceptor::Exchange("{\"second\":1}", 12); });
    std::thread ending([&] { harness.reset(); });
    // Gives the second event and the harness's end time to reach their
    // waits, which is where the fault lay; the outcome does not hang on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
      const std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    changed.notify_all();
    ending.join();
    first.join();
    second.join();
    _exit(Interceptor::IsOpen() ? 3 : 0);
  }
  int status = 0;
  const bool ended = WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; },
                             std::chrono::seconds(60));
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended) << "the harness's end waited on an event's reply";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
