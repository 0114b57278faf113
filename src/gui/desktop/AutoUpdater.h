#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/BencEntity.h"

#include <functional>

class HttpClientConnection;
class HttpRequest;
class HttpServerResponse;

enum UpdateCheckState : uint8_t {
  UPDATE_IDLE = 0,
  UPDATE_PENDING = 1,
  UPDATE_DONE = 2,
  UPDATE_FAILED = 3,
};

constexpr uint32_t UPDATE_CHECK_AUTOMATIC = 0x1;
constexpr uint32_t UPDATE_CHECK_FORCED = 0x2;
constexpr uint32_t UPDATE_CHECK_AUTO_DISABLED = 0x10;

// The update check: a GET of the update service's "/cfu.php" with a few facts
// of the installation in the query, whose bencoded answer names the newest
// version and its page. Nothing is downloaded: the answer is only shown.
// A check whose connection cannot be made fails at once, so the next one
// may start.
//
// Threads: CheckNewVersion on the main thread, the answer and the getters
// on the core thread; every field under mutex_.
class AutoUpdater {
 public:
  static AutoUpdater& Instance();

  // False only while a check is in flight.
  bool CheckNewVersion(uint32_t flags);
  // 0 unless an answer with update information was taken.
  int GetNewVersion();
  // The check page unless an answer with update information was taken.
  std::string GetDownloadUrl();
  std::string GetUpdateMessage();
  // Closes the request in flight; the state stays.
  void Cancel();
  UpdateCheckState GetState();

  // The configuration's check_for_updates: whether the main loop checks once
  // a day. Off unless the file says so.
  static void SetAutomaticChecks(bool on);
  static bool AutomaticChecks();

  // Takes the answer of a check: status and body.
  void TakeAnswer(int32_t status, const std::string& body);

  // What a check needs of the agent: whether the core manager has started,
  // and the sending of its request on the core thread (empty when no
  // connection can be made). Tests put their own in.
  struct Environment {
    std::function<bool()> coreStarted;
    std::function<std::shared_ptr<HttpClientConnection>(
        HttpRequest&&, std::function<void(HttpClientConnection*)>)>
        send;
  };
  void SetEnvironment(Environment environment);

 private:
  AutoUpdater();
  bool HasUpdateInfoLocked() const;
  void OnResponse(HttpClientConnection* connection);

  std::mutex mutex_;
  UpdateCheckState state_ = UPDATE_IDLE;
  bool noUpdateInfo_ = true;
  BencEntity updateInfo_;
  BencEntity offerInfo_;
  std::shared_ptr<HttpClientConnection> connection_;
  Environment environment_;
};

// The update server's base URL and "/cfu.php".
std::string GetUpdateCheckUrl();
// The base URL without its scheme; empty (after a non-fatal assertion)
// without "://".
std::string GetUpdateHost();
// The query's parameters, ordered by key: arch, b, lang, pl, rn, sysver, v.
void GetUpdateParams(std::map<std::string, std::string>& params);
// The check's whole URL: spaces written as "%20", nothing else encoded.
std::string BuildUpdateCheckUrl(uint32_t flags);
