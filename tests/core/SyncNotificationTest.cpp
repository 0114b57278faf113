#include "core/SyncNotification.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

size_t CountAssertsFrom(const LogCapture& capture, const std::string& file) {
  size_t count = 0;
  for (const std::string& line : capture.Lines()) {
    if (line.rfind("assert failed ", 0) == 0 && line.find(file) != std::string::npos) ++count;
  }
  return count;
}

struct ActionCase {
  const char* name;
  std::function<std::shared_ptr<SyncNotification>()> make;
  // Non-fatal assertions of one run: the notification's own, the platform stub's.
  size_t ownAsserts;
  size_t platformAsserts;
};

// The window and script actions do not exist on a headless agent; the opening
// actions reach the platform, which only reports; an empty target is reported
// before the platform is still called.
TEST(SyncNotificationTest, ActionsReportWhatTheHeadlessPlatformCannotDo) {
  const std::vector<ActionCase> cases = {
      {"base", [] { return std::make_shared<SyncNotification>("Info", "t", "m", 1); }, 0, 0},
      {"do nothing",
       [] { return std::make_shared<SyncNotificationDoNothing>("Offer", "t", "m", 1); }, 0, 0},
      {"url",
       [] {
         return std::make_shared<SyncNotificationOpenUrl>("Offer", "t", "m", "https://offer.test/",
                                                          1);
       },
       0, 1},
      {"empty url",
       [] { return std::make_shared<SyncNotificationOpenUrl>("Offer", "t", "m", "", 1); }, 1, 1},
      {"path",
       [] {
         return std::make_shared<SyncNotificationOpenPath>(
             "File received", "t", "m", "/srv/data/a.txt", std::vector<std::string>{"a.txt"}, 0);
       },
       0, 1},
      {"empty path",
       [] {
         return std::make_shared<SyncNotificationOpenPath>("File received", "t", "m", "",
                                                           std::vector<std::string>{}, 0);
       },
       1, 1},
      {"main window",
       [] {
         return std::make_shared<SyncNotificationOpenMainWindow>("Error", "t", "m", "MY_SYNC", 0);
       },
       1, 0},
      {"window",
       [] {
         return std::make_shared<SyncNotificationOpenWindow>("Action notifications", "t", "m",
                                                             "settings", 0);
       },
       1, 0},
      {"script callback",
       [] {
         return std::make_shared<SyncNotificationJSCallback>("Action notifications", "t", "m", 7,
                                                             "arg", 0);
       },
       1, 0},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<const SyncNotification> notification = c.make();
    LogCapture capture;
    // An action may run any number of times; nothing remembers the last run.
    for (int run = 1; run <= 2; ++run) {
      notification->Execute();
      EXPECT_EQ(CountAssertsFrom(capture, "SyncNotification.cpp"), c.ownAsserts * run);
      EXPECT_EQ(CountAssertsFrom(capture, "SyncPlatformAPI.cpp"), c.platformAsserts * run);
    }
    EXPECT_EQ(capture.Count(), (c.ownAsserts + c.platformAsserts) * 2);
  }
}

TEST(SyncNotificationTest, KeepsCopiesOfWhatItWasMadeWith) {
  std::string category = "Action notifications";
  std::string title = "Title";
  std::string message = "Message";
  std::string argument = "/srv/data";
  std::vector<std::string> items = {"a.txt", "b.txt"};
  const auto path =
      std::make_shared<SyncNotificationOpenPath>(category, title, message, argument, items, 0);
  const auto callback =
      std::make_shared<SyncNotificationJSCallback>(category, title, message, -3, argument, 1);
  category.clear();
  title.clear();
  message.clear();
  argument.clear();
  items.clear();

  for (const SyncNotification* n : {static_cast<const SyncNotification*>(path.get()),
                                    static_cast<const SyncNotification*>(callback.get())}) {
    EXPECT_EQ(n->GetCategory(), "Action notifications");
    EXPECT_EQ(n->GetTitle(), "Title");
    EXPECT_EQ(n->GetMessage(), "Message");
    EXPECT_EQ(n->GetArgument(), "/srv/data");
  }
  EXPECT_EQ(path->GetItems(), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(path->GetFlag(), 0);
  EXPECT_EQ(callback->GetCallback(), -3);
  EXPECT_EQ(callback->GetFlag(), 1);

  const SyncNotificationDoNothing offer("Offer", "t", "m", 1);
  EXPECT_TRUE(offer.GetArgument().empty());
  EXPECT_EQ(offer.GetFlag(), 1);
}

}  // namespace
