#include "core/SyncNotification.h"

#include "logging/Log.h"
#include "util/linux/SyncPlatformAPI.h"

SyncNotification::SyncNotification(const std::string& category, const std::string& title,
                                   const std::string& message, int32_t flag)
    : SyncNotification(category, title, message, std::string(), flag) {}

SyncNotification::SyncNotification(const std::string& category, const std::string& title,
                                   const std::string& message, const std::string& argument,
                                   int32_t flag)
    : category_(category), title_(title), message_(message), argument_(argument), flag_(flag) {}

SyncNotification::~SyncNotification() = default;

void SyncNotification::Execute() const {}

SyncNotificationOpenPath::SyncNotificationOpenPath(
    const std::string& category, const std::string& title, const std::string& message,
    const std::string& path, const std::vector<std::string>& items, int32_t flag)
    : SyncNotification(category, title, message, path, flag), items_(items) {}

void SyncNotificationOpenPath::Execute() const {
  // A creator that lost its path is a fault worth seeing; the platform still
  // gets the call, as it would decide what an empty path opens.
  ASSERT_OR_REPORT(!GetArgument().empty());
  SyncPlatformAPI::OpenPath(GetArgument(), items_);
}

SyncNotificationOpenUrl::SyncNotificationOpenUrl(const std::string& category,
                                                 const std::string& title,
                                                 const std::string& message, const std::string& url,
                                                 int32_t flag)
    : SyncNotification(category, title, message, url, flag) {}

void SyncNotificationOpenUrl::Execute() const {
  ASSERT_OR_REPORT(!GetArgument().empty());
  SyncPlatformAPI::OpenUrl(GetArgument());
}

SyncNotificationOpenMainWindow::SyncNotificationOpenMainWindow(const std::string& category,
                                                               const std::string& title,
                                                               const std::string& message,
                                                               const std::string& view,
                                                               int32_t flag)
    : SyncNotification(category, title, message, view, flag) {}

// A headless agent has no window to open.
void SyncNotificationOpenMainWindow::Execute() const {
  ASSERT_FAILED();
}

SyncNotificationOpenWindow::SyncNotificationOpenWindow(const std::string& category,
                                                       const std::string& title,
                                                       const std::string& message,
                                                       const std::string& window, int32_t flag)
    : SyncNotification(category, title, message, window, flag) {}

void SyncNotificationOpenWindow::Execute() const {
  ASSERT_FAILED();
}

SyncNotificationJSCallback::SyncNotificationJSCallback(const std::string& category,
                                                       const std::string& title,
                                                       const std::string& message, int32_t callback,
                                                       const std::string& argument, int32_t flag)
    : SyncNotification(category, title, message, argument, flag), callback_(callback) {}

// No script engine runs in a headless agent.
void SyncNotificationJSCallback::Execute() const {
  ASSERT_FAILED();
}
