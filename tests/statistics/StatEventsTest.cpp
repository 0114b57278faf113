/*
 * Drives the usage events of Stat from queue to wire and checks their timing, order and JSON. The
 * fixture installs its own request opener, which records the URL of a request in urls_ and then
 * sends the same path and query to a local responder. Tests raise events inside OnCore, call
 * Tick() to let waiting ones go, and read the outcome through Urls() and EventJson(). Time comes
 * from a fake clock that moves only when a test advances it. Stat is one shared instance, so the
 * fixture resets its events before and after each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpRequest.h"
#include "statistics/Stat.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/FeedbackFixture.h"
#include "support/WaitFor.h"
#include "util/Base64.h"
#include "util/BencodedDict.h"
#include "util/TimeBase.h"

namespace {

const char kEventOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Usage events with the switch on, each request's URL recorded as built and
// the request itself sent to the responder (the event hosts resolve nowhere
// here).
class StatEventsTest : public FeedbackFixture {
 protected:
  // Members are built before this body runs, so the fake clock and the responder are in place
  // before the start-up calls below.
  explicit StatEventsTest(const std::string& mode = "answer") : responder_(mode, kEventOk) {
    Stat& stat = Stat::Instance();
    stat.ResetEvents();
    Stat::SetSendingEnabled(true);
    const std::string base = responder_.Url("");
    // The opener captures this, so it must not outlive the fixture; the destructor takes it out
    // again.
    Stat::SetRequestOpener(
        [this, base](HttpRequest&& request, std::function<void(HttpClientConnection*)> done) {
          const parsed_url& parsed = request.GetUrl();
          std::string url = parsed.GetScheme() + "://" + parsed.GetHost() + parsed.GetPath();
          for (const parsed_url::QueryParam& param : parsed.GetQueryParams()) {
            // The first parameter is joined with "?" and later ones with "&", giving for example
            // "/e?i=2000&e=...".
            url += (url.find('?') == std::string::npos ? "?" : "&") + param.key + "=" + param.value;
          }
          {
            // The lock covers only the append, so Urls() can copy the list from another thread
            // without waiting for the send.
            std::lock_guard<std::mutex> hold(mutex_);
            urls_.push_back(url);
          }
          const std::string path = url.substr(url.find('/', url.find("//") + 2));
          // Passing done on means Stat hears of the completion from the real local connection.
          return HttpClientConnection::SendRequest(HttpRequest(HttpRequestType::GET, base + path),
                                                   std::move(done), false);
        });
    OnCore([&] {
      stat.OnStartup();
      const BencEntity empty(BENC_DICT);
      stat.Load(empty.AsDict());
    });
  }
  // Pending requests are cancelled while the opener and the responder still exist, and the static
  // settings are put back because they outlast the fixture.
  ~StatEventsTest() override {
    OnCore([] { Stat::Instance().CancelRequests(); });
    Stat::SetRequestOpener(nullptr);
    Stat::SetSendingEnabled(false);
    Stat::Instance().ResetEvents();
  }

  void Tick() {
    OnCore([] { Stat::Instance().SecondsTick(true); });
  }
  std::vector<std::string> Urls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return urls_;
  }
  // The event of a recorded URL, as its JSON text.
  static std::string EventJson(const std::string& url) {
    // The search starts at "?" so that an "e=" in the host or path is not taken. Everything after
    // it is decoded, so "e" has to be the last parameter.
    const ByteVector bytes = DecodeBase64(url.substr(url.find("e=", url.find('?')) + 2));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // Declared first, so it is built before the responder and destroyed after it.
  FakeMonotonicSeconds clock_{946090000};
  HttpResponder responder_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
};

// OnStartup ran in the fixture before OnInstall, yet the install event must be the first URL
// opened.
TEST_F(StatEventsTest, StartUpEventsWaitForTheFirstTickThenInstallGoesBeforeStartup) {
  OnCore([] { Stat::Instance().OnInstall(""); });
  EXPECT_TRUE(Urls().empty());
  Tick();
  // What was opened and what arrived, where the two did not come (seen once
  // on a loaded machine).
  ASSERT_TRUE(WaitFor([&] { return ParseRequests(responder_.Requests()).size() == 2; }))
      << Urls().size() << " opened, " << ParseRequests(responder_.Requests()).size()
      << " arrived:\n"
      << responder_.Requests();
  // The opener records a URL before the request travels, so both URLs are present once both
  // requests have arrived.
  const std::vector<std::string> urls = Urls();
  ASSERT_EQ(urls.size(), 2u);
  for (const std::string& url : urls) {
    // rfind with position 0 tests for a prefix only.
    EXPECT_EQ(url.rfind("http://i-2000.b-4-1-1.stats.quorvex.com/e?i=2000&e=", 0), 0u) << url;
  }
  const std::string install = EventJson(urls[0]);
  const std::string startup = EventJson(urls[1]);
  EXPECT_NE(install.find(R"("action":"install")"), std::string::npos) << install;
  EXPECT_NE(install.find(R"("type":"regular")"), std::string::npos) << install;
  // Queued events carry no summary.
  EXPECT_EQ(install.find(R"("fol":)"), std::string::npos) << install;
  EXPECT_NE(startup.find(R"("action":"startup")"), std::string::npos) << startup;
  EXPECT_NE(startup.find(R"("fol":)"), std::string::npos) << startup;
  // Keys in byte order.
  const size_t b = startup.find(R"("b":"it")");
  const size_t cv = startup.find(R"("cv":"4.1.1.2449")");
  const size_t pl = startup.find(R"("pl":"linux")");
  // npos is the largest size_t, so without these checks a missing later key would still pass the
  // order comparisons.
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(cv, std::string::npos);
  ASSERT_NE(pl, std::string::npos);
  EXPECT_LT(b, cv);
  EXPECT_LT(cv, pl);
  const std::vector<RecordedRequest> requests = ParseRequests(responder_.Requests());
  EXPECT_EQ(requests[0].method, "GET");
}

// Both limits are tested at their edges. A check-in is not sent at 86400 seconds but is at 86401.
// A file action is dropped at 299 seconds and sent at 300.
TEST_F(StatEventsTest, CheckInsComeAfterMoreThanADayAndFileActionsFiveMinutesApart) {
  Tick();
  ASSERT_EQ(Urls().size(), 1u);  // startup
  clock_.Advance(86400);
  Tick();
  EXPECT_EQ(Urls().size(), 1u);
  clock_.Advance(1);
  Tick();
  ASSERT_EQ(Urls().size(), 2u);
  EXPECT_NE(EventJson(Urls()[1]).find(R"("action":"checkin")"), std::string::npos);
  OnCore([] { Stat::Instance().OnFileAction("select"); });
  clock_.Advance(299);
  OnCore([] { Stat::Instance().OnFileAction("cancel"); });
  EXPECT_EQ(Urls().size(), 3u);
  clock_.Advance(1);
  // This is one second after the dropped "cancel" and 300 after "select", so the interval runs
  // from the last action sent, and a dropped one does not restart it.
  OnCore([] { Stat::Instance().OnFileAction("remove"); });
  ASSERT_EQ(Urls().size(), 4u);
  EXPECT_NE(EventJson(Urls()[2]).find(R"("fa":"select")"), std::string::npos);
  EXPECT_NE(EventJson(Urls()[3]).find(R"("fa":"remove")"), std::string::npos);
}

// Covers the queued, the ticked and the shutdown event; the fixture had turned the switch on.
TEST_F(StatEventsTest, WithTheSwitchOffNothingIsSent) {
  Stat::SetSendingEnabled(false);
  OnCore([] { Stat::Instance().OnInstall(""); });
  Tick();
  OnCore([] { Stat::Instance().OnShutdown(); });
  EXPECT_TRUE(Urls().empty());
}

// Of the events 0 to 1004 the oldest five are dropped, leaving 5 to 1004. The tick adds the
// startup event after them, hence 1001 URLs with n=1004 at index 999.
TEST_F(StatEventsTest, AtMostTheNewestThousandEventsWaitForTheFirstTick) {
  OnCore([] {
    for (int i = 0; i < 1005; ++i) {
      BencEntity data(BENC_DICT);
      data.AsDict().InsertInt("n", i);
      Stat::Instance().SendStatisticEvent("syncSS", "test", &data, false);
    }
    EXPECT_EQ(Stat::Instance().GetQueuedEventCount(), Stat::kMaxQueuedEvents);
  });
  // Recorded only: a thousand connections would prove nothing more.
  Stat::SetRequestOpener([this](HttpRequest&& request, std::function<void(HttpClientConnection*)>) {
    const parsed_url& parsed = request.GetUrl();
    std::lock_guard<std::mutex> hold(mutex_);
    // Keeps the "?e=" form that EventJson() looks for; the event is the last query parameter.
    urls_.push_back(parsed.GetPath() + "?e=" + parsed.GetQueryParams().back().value);
    return std::shared_ptr<HttpClientConnection>();
  });
  Tick();
  const std::vector<std::string> urls = Urls();
  ASSERT_EQ(urls.size(), 1001u);
  EXPECT_NE(EventJson(urls[0]).find(R"("n":5)"), std::string::npos);
  EXPECT_NE(EventJson(urls[999]).find(R"("n":1004)"), std::string::npos);
}

// The start-up times go once, when all six marks and the page's user agent
// are known; the headless agent, which has no window and no page, and an
// agent started minimized send none.
TEST_F(StatEventsTest, StartupTimesGoOnceWhenEveryMarkIsKnown) {
  using Mark = Stat::StartupMark;
  const std::vector<Mark> all = {Mark::kStateLoadStart, Mark::kWindowOpened, Mark::kUiLoaded,
                                 Mark::kStateLoaded, Mark::kUiFirstDraw};
  const struct {
    const char* name;
    std::vector<Mark> marks;  // beside "st", which the start-up set
    std::string userAgent;
    bool minimized;
    bool sent;
  } cases[] = {
      {"all", all, "Page/1", false, true},
      {"no user agent", all, "", false, false},
      {"headless: no window or page",
       {Mark::kStateLoadStart, Mark::kStateLoaded},
       "Page/1",
       false,
       false},
      {"started minimized", all, "Page/1", true, false},
  };
  // The cases share one fixture, so each one resets the events and repeats the start-up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OnCore([&] {
      Stat& stat = Stat::Instance();
      stat.ResetEvents();
      Stat::SetStartedMinimized(c.minimized);
      stat.OnStartup();
      const BencEntity empty(BENC_DICT);
      stat.Load(empty.AsDict());
      stat.SecondsTick(true);  // "startup" goes, and the queue with it
    });
    // Counts the startup events and times sent so far, so that only what the marks trigger is
    // measured.
    const size_t before = Urls().size();
    OnCore([&] {
      Stat& stat = Stat::Instance();
      int64_t second = 1700000000;
      // The increment comes first, so the marks get 1700000001, 1700000002 and so on in list
      // order, which the expected fields below rely on.
      for (Mark mark : c.marks) stat.SetStartupTime(mark, ++second);
      // Leaves only the lambda; the checks after it still run for this case.
      if (c.userAgent.empty()) return;
      stat.SetStartupUserAgent(c.userAgent);
      // Marks set again after the times went send nothing more.
      stat.SetStartupTime(Mark::kUiFirstDraw, 1800000000);
      stat.SetStartupUserAgent("Page/2");
    });
    // Restored before the assertion, which may leave the test early.
    Stat::SetStartedMinimized(false);
    const std::vector<std::string> urls = Urls();
    ASSERT_EQ(urls.size(), before + (c.sent ? 1 : 0));
    if (!c.sent) continue;
    const std::string event = EventJson(urls.back());
    for (const char* part :
         {R"("action":"startup")", R"("eventName":"syncPerformance")", R"("slct":1700000001)",
          R"("wot":1700000002)", R"("uilt":1700000003)", R"("clt":1700000004)",
          R"("uifdt":1700000005)", R"("ua":"Page/1")", R"("fol":)"}) {
      EXPECT_NE(event.find(part), std::string::npos) << part << " in " << event;
    }
    // Only its presence is checked, since OnStartup set this mark and not the loop above.
    EXPECT_NE(event.find(R"("st":)"), std::string::npos) << event;
  }
}

// Runs the same fixture with a responder in "silent" mode, so that a sent event stays pending
// until it is cancelled.
class StatShutdownTest : public StatEventsTest {
 protected:
  StatShutdownTest() : StatEventsTest("silent") {}
};

TEST_F(StatShutdownTest, ThePendingShutdownEventHoldsTheStopForFiveSeconds) {
  Tick();
  // Clears the startup request the tick opened, so the one pending request counted below is the
  // shutdown event.
  OnCore([] { Stat::Instance().CancelRequests(); });
  OnCore([] { Stat::Instance().OnShutdown(); });
  const Stat& stat = Stat::Instance();
  ASSERT_EQ(stat.pendingRequests.load(), 1);
  const int64_t shutdown = stat.shutdownTime.load();
  EXPECT_FALSE(stat.CanStop(shutdown));
  // The fifth second still holds the stop; the sixth releases it even though the request is
  // pending.
  EXPECT_FALSE(stat.CanStop(shutdown + 5));
  EXPECT_TRUE(stat.CanStop(shutdown + 6));
  OnCore([] { Stat::Instance().CancelRequests(); });
  // With nothing pending the stop is allowed at once, without the wait.
  EXPECT_TRUE(stat.CanStop(shutdown));
}

}  // namespace
