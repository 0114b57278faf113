/*
 * Sends a given e-mail address to the update service and remembers that one was given. SetEmail
 * stores the flag, sends the URL from SubscribeUrl and keeps the handle in connection_, from where
 * the completion or Cancel takes it out under mutex_.
 */
#include "gui/desktop/EmailCollection.h"

#include <utility>

#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "logging/DebugOptions.h"
#include "net/http/HttpClientConnection.h"
#include "util/Base64.h"
#include "util/UrlUtil.h"

EmailCollection& EmailCollection::Instance() {
  // Never destroyed: a connection must not be touched once its network is
  // gone at exit.
  static auto* collection = new EmailCollection();
  return *collection;
}

void EmailCollection::Cancel() {
  std::shared_ptr<HttpClientConnection> connection;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    connection = std::move(connection_);
  }
  HttpClientConnection::ForceCloseOnCoreThread(std::move(connection));
}

bool EmailCollection::IsEmailSet() {
  return CoreSettings().is_email_set.load();
}

std::string EmailCollection::SubscribeUrl(const std::string& email, const std::string& target) {
  // Base64 may end in "=", which has a meaning of its own in a query, hence the second encoding:
  // "a@bc" becomes "YUBiYw==" and then "YUBiYw%3D%3D".
  const std::string encoded = Base64EncodeString(email.data(), email.size());
  std::string url = GetUpdateServerUrl() + "/subscribe.php?email=" + UrlEncode(encoded) +
                    "&target=" + UrlEncode(target);
  CoreSettingsRecord& core = CoreSettings();
  if (core.send_statistics.load()) url += "&id=" + UrlEncode(core.computer_id.Get());
  return url;
}

void EmailCollection::SetEmail(const std::string& email, const std::string& target) {
  // Stored and saved before sending, so the flag stays set even when the request fails.
  CoreSettings().is_email_set.store(true);
  Settings::Save();
  std::shared_ptr<HttpClientConnection> connection = HttpClientConnection::SendRequest(
      HttpRequest(HttpRequestType::GET, SubscribeUrl(email, target)),
      [this](HttpClientConnection* done) {
        done->ForceClose();
        std::lock_guard<std::mutex> hold(mutex_);
        // A later SetEmail may have put its own connection here; only the finished one is dropped.
        if (connection_.get() == done) connection_.reset();
      },
      false);
  std::lock_guard<std::mutex> hold(mutex_);
  connection_ = std::move(connection);
}
