#include "gui/desktop/AutoUpdater.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/HttpClientConnection.h"
#include "support/HttpResponder.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"

namespace {

// The keys of a URL's query, in order, and its last parameter.
std::vector<std::string> QueryKeys(const std::string& url, std::string* last) {
  std::vector<std::string> keys;
  const std::string query = url.substr(url.find('?') + 1);
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string parameter = query.substr(at, end - at);
    keys.push_back(parameter.substr(0, parameter.find('=')));
    *last = parameter;
    at = end + 1;
  }
  return keys;
}

TEST(AutoUpdaterTest, TheQueryListsItsKeysInOrderWithSpacesEscaped) {
  CoreSettings().vendor.Set("my vendor");
  std::string last;
  const std::string automatic = BuildUpdateCheckUrl(UPDATE_CHECK_AUTOMATIC);
  EXPECT_EQ(automatic.rfind(GetUpdateCheckUrl() + "?arch=", 0), 0u) << automatic;
  EXPECT_EQ(QueryKeys(automatic, &last),
            (std::vector<std::string>{"arch", "b", "lang", "pl", "rn", "sysver", "v"}));
  EXPECT_NE(automatic.find("&b=it&"), std::string::npos);
  EXPECT_NE(automatic.find("&pl=linux&"), std::string::npos);
  EXPECT_NE(automatic.find("&sysver=my%20vendor_linux&"), std::string::npos) << automatic;
  EXPECT_EQ(automatic.find(' '), std::string::npos);
  const std::string forced = BuildUpdateCheckUrl(UPDATE_CHECK_FORCED | UPDATE_CHECK_AUTO_DISABLED);
  QueryKeys(forced, &last);
  EXPECT_EQ(last, "forced=1");
  EXPECT_EQ(forced.substr(forced.size() - 9), "&forced=1");
  CoreSettings().vendor.Set("");
  EXPECT_EQ(GetUpdateCheckUrl().substr(GetUpdateCheckUrl().size() - 8), "/cfu.php");
}

// Checks sent over a real connection to a python3 responder, their answers
// taken on the core thread.
class AutoUpdaterCheckTest : public ::testing::Test {
 protected:
  AutoUpdaterCheckTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    manager_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return manager_.IsLoopRunning(); }));
  }
  ~AutoUpdaterCheckTest() override {
    EXPECT_TRUE(WaitFor([&] { return AutoUpdater::Instance().GetState() != UPDATE_PENDING; }));
    AutoUpdater::Instance().SetEnvironment(AutoUpdater::Environment{
        [] { return false; }, [](HttpRequest&&, std::function<void(HttpClientConnection*)>) {
          return std::shared_ptr<HttpClientConnection>();
        }});
    EXPECT_TRUE(WaitFor([&] { return manager_.PipeCount() == 0; }, std::chrono::seconds(20)));
    core_.Stop();
    manager_.Stop();
  }
  // Requests go to responder, with the path and query of the check's URL.
  void SendTo(HttpResponder& responder) {
    AutoUpdater::Environment environment;
    environment.coreStarted = [] { return true; };
    environment.send = [this, &responder](HttpRequest&& request,
                                          std::function<void(HttpClientConnection*)> done) {
      auto target = std::make_shared<HttpRequest>(HttpRequestType::GET,
                                                  responder.Url(request.GetUrl().PathAndQuery()));
      std::shared_ptr<HttpClientConnection> connection;
      EXPECT_TRUE(core_.RunAndWait([&] {
        connection.reset(
            new HttpClientConnection(&manager_, false, DataPipeMessageThreadConfig::Default()),
            DataPipe::Delete);
        connection->SendRequestOrConnect(std::move(*target), std::move(done));
      }));
      return connection;
    };
    AutoUpdater::Instance().SetEnvironment(std::move(environment));
  }
  bool Check(uint32_t flags) {
    const bool started = AutoUpdater::Instance().CheckNewVersion(flags);
    EXPECT_TRUE(WaitFor([&] { return AutoUpdater::Instance().GetState() != UPDATE_PENDING; }));
    return started;
  }

  ServiceConnectionManager manager_{"ServiceConnectionManager", 0};
  RunningMessageThread core_;
};

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(AutoUpdaterCheckTest, AnswersGiveTheGettersResults) {
  const struct {
    const char* name;
    std::string reply;
    UpdateCheckState state;
    int version;
    std::string url;  // "" for the check page
  } kCases[] = {
      {"empty dictionary", Reply(200, "de"), UPDATE_DONE, 0, ""},
      {"update dictionary",
       Reply(200, "d5:offerd1:ai1ee6:updated5:u.url14:http://x/page/5:u.veri67174402eee"),
       UPDATE_DONE, 67174402, "http://x/page/"},
      {"top-level version", Reply(200, "d5:u.veri9ee"), UPDATE_DONE, 9, "<none>"},
      {"not found", Reply(404, "de"), UPDATE_FAILED, 0, ""},
      {"not bencoding", Reply(200, "{}"), UPDATE_FAILED, 0, ""},
  };
  for (const auto& each : kCases) {
    SCOPED_TRACE(each.name);
    HttpResponder responder("answer", each.reply);
    SendTo(responder);
    EXPECT_TRUE(Check(UPDATE_CHECK_FORCED));
    AutoUpdater& updater = AutoUpdater::Instance();
    EXPECT_EQ(updater.GetState(), each.state);
    EXPECT_EQ(updater.GetNewVersion(), each.version);
    const std::string expectedUrl =
        each.url.empty() ? GetUpdateCheckUrl() : (each.url == "<none>" ? "" : each.url);
    EXPECT_EQ(updater.GetDownloadUrl(), expectedUrl);
    const std::string wire = responder.Requests();
    EXPECT_NE(wire.find("/cfu.php?arch="), std::string::npos) << wire;
    EXPECT_NE(wire.find("&forced=1 HTTP/1.1\r\n"), std::string::npos) << wire;
  }
}

TEST_F(AutoUpdaterCheckTest, OneCheckAtATimeAndAFailedConnectionEndsTheCheck) {
  HttpResponder responder("hold", Reply(200, "de"));
  SendTo(responder);
  AutoUpdater& updater = AutoUpdater::Instance();
  ASSERT_TRUE(updater.CheckNewVersion(UPDATE_CHECK_AUTOMATIC));
  ASSERT_TRUE(WaitFor([&] { return responder.Held() == 1; }));
  EXPECT_EQ(updater.GetState(), UPDATE_PENDING);
  EXPECT_FALSE(updater.CheckNewVersion(UPDATE_CHECK_FORCED));
  responder.Release();
  EXPECT_TRUE(WaitFor([&] { return updater.GetState() == UPDATE_DONE; }));

  // A paused pool gives no connection: the check fails at once and the next
  // one may start.
  updater.SetEnvironment(AutoUpdater::Environment{
      [] { return true; }, [](HttpRequest&&, std::function<void(HttpClientConnection*)>) {
        return std::shared_ptr<HttpClientConnection>();
      }});
  EXPECT_TRUE(updater.CheckNewVersion(UPDATE_CHECK_AUTOMATIC));
  EXPECT_EQ(updater.GetState(), UPDATE_FAILED);
  EXPECT_EQ(updater.GetNewVersion(), 0);
  EXPECT_TRUE(updater.CheckNewVersion(UPDATE_CHECK_AUTOMATIC));
  // Without a started core manager the check completes at once.
  updater.SetEnvironment(AutoUpdater::Environment{
      [] { return false; }, [](HttpRequest&&, std::function<void(HttpClientConnection*)>) {
        return std::shared_ptr<HttpClientConnection>();
      }});
  EXPECT_TRUE(updater.CheckNewVersion(UPDATE_CHECK_AUTOMATIC));
  EXPECT_EQ(updater.GetState(), UPDATE_DONE);
  EXPECT_EQ(updater.GetNewVersion(), 0);
}

}  // namespace
