/*
 * Builds the update query from settings and system facts, sends it, and keeps the parsed answer
 * for the getters. CheckNewVersion marks the state pending and sends; OnResponse unpacks the reply
 * and passes it to TakeAnswer, which stores the dictionaries and settles the state. The getters
 * then read through HasUpdateInfoLocked. All of them share mutex_, which is released while a
 * request is being sent or a connection closed.
 */
#include "gui/desktop/AutoUpdater.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "lang/Languages.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/http/HttpClientConnection.h"
#include "statistics/Stat.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"
#include "util/UrlUtil.h"
#include "util/Version.h"
#include "util/posix/OSInfo.h"

namespace {

constexpr size_t kMaxUrlLength = 2047;

std::atomic<bool>& AutomaticChecksSwitch() {
  static std::atomic<bool> on{false};
  return on;
}

// major, minor and patch in bits 24-31, 16-23 and 0-15.
int64_t NumericVersion() {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  // Parts that sscanf does not find stay 0. For 2.3.4 the result is 2 * 16777216 + 3 * 65536 + 4 =
  // 33751044.
  sscanf(Version::Current().ToString(3).c_str(), "%u.%u.%u", &major, &minor, &patch);
  return static_cast<int64_t>(major & 0xFF) << 24 | (minor & 0xFF) << 16 | (patch & 0xFFFF);
}

}  // namespace

AutoUpdater::AutoUpdater() : updateInfo_(BENC_DICT), offerInfo_(BENC_DICT) {
  environment_.coreStarted = [] { return SyncManager::IsStarted(); };
  environment_.send = [](HttpRequest&& request, std::function<void(HttpClientConnection*)> done) {
    return HttpClientConnection::SendRequest(std::move(request), std::move(done), false);
  };
}

void AutoUpdater::SetEnvironment(Environment environment) {
  std::lock_guard<std::mutex> hold(mutex_);
  environment_ = std::move(environment);
}

AutoUpdater& AutoUpdater::Instance() {
  static auto* updater = new AutoUpdater();
  return *updater;
}

void AutoUpdater::SetAutomaticChecks(bool on) {
  AutomaticChecksSwitch().store(on);
}

bool AutoUpdater::AutomaticChecks() {
  return AutomaticChecksSwitch().load();
}

std::string GetUpdateCheckUrl() {
  return GetUpdateServerUrl() + "/cfu.php";
}

std::string GetUpdateHost() {
  const std::string base = GetUpdateServerUrl();
  const size_t scheme = base.find("://");
  if (scheme == std::string::npos) {
    ASSERT_FAILED();
    return std::string();
  }
  // With the separator at index 4, copying starts at 7; a port or path stays in the result.
  return base.substr(scheme + 3);
}

void GetUpdateParams(std::map<std::string, std::string>& params) {
  CoreSettingsRecord& core = CoreSettings();
  std::string lang = LanguageCodeFromId(core.language.load());
  if (lang.empty()) lang = "en";
  const std::string vendor = core.vendor.Get();
  params["arch"] = GetOSInfo().Machine();
  params["b"] = "it";
  params["lang"] = lang;
  params["pl"] = "linux";
  params["rn"] = std::to_string(Stat::Instance().randomNumber.load());
  params["sysver"] = vendor.empty() ? "linux" : vendor + "_linux";
  params["v"] = std::to_string(NumericVersion());
}

std::string BuildUpdateCheckUrl(uint32_t flags) {
  std::string url = GetUpdateCheckUrl();
  std::map<std::string, std::string> params;
  GetUpdateParams(params);
  std::string query;
  for (const auto& [key, value] : params) {
    query += query.empty() ? "?" : "&";
    query += EscapeSpaces(key) + "=" + EscapeSpaces(value);
  }
  // Appended after the map's entries, so it comes last whatever the key order. The other flag bits
  // do not change the URL.
  if ((flags & UPDATE_CHECK_FORCED) != 0)
    query += std::string(query.empty() ? "?" : "&") + "forced=1";
  url += query;
  if (url.size() > kMaxUrlLength) {
    ASSERT_FAILED();
    url.resize(kMaxUrlLength);
  }
  return url;
}

bool AutoUpdater::CheckNewVersion(uint32_t flags) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (state_ == UPDATE_PENDING) return false;
  const std::string url = BuildUpdateCheckUrl(flags);
  state_ = UPDATE_PENDING;
  // Called with mutex_ held, so coreStarted must not call back into the updater: the mutex is not
  // recursive.
  if (!environment_.coreStarted()) {
    offerInfo_ = BencEntity(BENC_DICT);
    BencEntity parsed;
    const char answer[] = "de";
    // The two bytes are an empty bencoded dictionary; it takes the place of an answer, so the
    // check ends at once without a request.
    const bool parsedOk = Bencoding::ParseAll(answer, 2, parsed);
    updateInfo_ = parsedOk ? std::move(parsed) : BencEntity(BENC_DICT);
    state_ = parsedOk ? UPDATE_DONE : UPDATE_FAILED;
    return true;
  }
  // Copied while locked, because SetEnvironment may replace environment_ once the lock is
  // released. It has to be released: an answer taken before send returns would otherwise wait on
  // mutex_.
  const auto send = environment_.send;
  hold.unlock();
  // The connection is made on the core thread, which also takes the answer.
  std::shared_ptr<HttpClientConnection> connection =
      send(HttpRequest(HttpRequestType::GET, url),
           [this](HttpClientConnection* done) { OnResponse(done); });
  hold.lock();
  if (connection == nullptr) {
    // No request went out: nothing would ever answer it.
    state_ = UPDATE_FAILED;
    noUpdateInfo_ = false;
    return true;
  }
  // TakeAnswer may already have run while the lock was open; then the state is settled, and
  // storing the handle would keep a finished connection.
  if (state_ == UPDATE_PENDING) connection_ = std::move(connection);
  return true;
}

void AutoUpdater::OnResponse(HttpClientConnection* connection) {
  std::shared_ptr<HttpServerResponse> response = connection->TakeResponse();
  connection->ForceClose();
  const int32_t status = response != nullptr ? response->GetStatusCode() : 0;
  TakeAnswer(status, response != nullptr ? response->GetBodyString() : std::string());
}

void AutoUpdater::TakeAnswer(int32_t status, const std::string& body) {
  std::lock_guard<std::mutex> hold(mutex_);
  offerInfo_ = BencEntity(BENC_DICT);
  BencEntity parsed;
  if (status != 200 ||
      !Bencoding::ParseAll(body.data(), body.size(), parsed, ParseBounds::kHttpBody.treeBytes)) {
    state_ = UPDATE_FAILED;
    noUpdateInfo_ = false;
    connection_.reset();
    return;
  }
  // Two shapes are accepted: a root with a nested update dictionary and an optional offer, or a
  // root that is itself the update. Either way u.ver is looked up directly in updateInfo_.
  const BencEntity* update = parsed.FindKey("update");
  if (parsed.IsDict() && update != nullptr && update->IsDict()) {
    const BencEntity* offer = parsed.FindKey("offer");
    if (offer != nullptr && offer->IsDict()) offerInfo_ = BencEntity(*offer);
    updateInfo_ = BencEntity(*update);
  } else {
    updateInfo_ = std::move(parsed);
  }
  state_ = UPDATE_DONE;
  // The type is tested first because the map may only be read from a dictionary. An empty
  // dictionary is a completed check without news.
  noUpdateInfo_ = !updateInfo_.IsDict() || updateInfo_.GetMapUnchecked().size() == 0;
  connection_.reset();
}

// Call with mutex_ held. A pending state passes, so after a successful check the getters keep
// answering from its dictionary while a new one runs; during the very first check noUpdateInfo_ is
// still true and holds them back.
bool AutoUpdater::HasUpdateInfoLocked() const {
  return state_ != UPDATE_IDLE && state_ != UPDATE_FAILED && !noUpdateInfo_;
}

int AutoUpdater::GetNewVersion() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!HasUpdateInfoLocked()) return 0;
  const BencEntity* version = updateInfo_.FindKey("u.ver");
  return version != nullptr ? version->GetInt(0) : 0;
}

std::string AutoUpdater::GetDownloadUrl() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!HasUpdateInfoLocked()) return GetUpdateCheckUrl();
  const BencEntity* url = updateInfo_.FindKey("u.url");
  return url != nullptr ? url->GetString() : std::string();
}

std::string AutoUpdater::GetUpdateMessage() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!HasUpdateInfoLocked()) return std::string();
  const BencEntity* message = updateInfo_.FindKey("u.msg");
  return message != nullptr ? message->GetString() : std::string();
}

void AutoUpdater::Cancel() {
  std::shared_ptr<HttpClientConnection> connection;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Moving empties connection_, so a later Cancel does not find this handle again. The close
    // follows outside the lock.
    connection = std::move(connection_);
  }
  HttpClientConnection::ForceCloseOnCoreThread(std::move(connection));
}

UpdateCheckState AutoUpdater::GetState() {
  std::lock_guard<std::mutex> hold(mutex_);
  return state_;
}
