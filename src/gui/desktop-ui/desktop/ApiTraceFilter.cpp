#include "gui/desktop-ui/desktop/ApiTraceFilter.h"

#include "core/CoreClock.h"
#include "gui/webui/ApiLogMasking.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"
#include "util/FormatArgs.h"
#include "util/ParseUtil.h"

namespace {

constexpr const char* kAsyncIdText = "<async message id>";

// Gives every asynchronous reply ({"id":"...","response":...}) the same id
// text, so that replies differing only in their call ids compare equal.
void HideAsyncIds(std::string& text) {
  static const std::string kOpening = "{\"id\":\"";
  static const std::string kFollower = "\",\"response\"";
  size_t position = 0;
  while ((position = text.find(kOpening, position)) != std::string::npos) {
    const size_t idStart = position + kOpening.size();
    const size_t idEnd = text.find(kFollower, idStart);
    if (idEnd == std::string::npos) {
      text.replace(idStart, std::string::npos, std::string(kAsyncIdText) + "\"");
      return;
    }
    text.replace(idStart, idEnd - idStart, kAsyncIdText);
    position = idStart + std::char_traits<char>::length(kAsyncIdText);
  }
}

// Writes every unsigned integer value of key as a quoted size.
void RewriteSizes(std::string& text, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  size_t position = 0;
  while ((position = text.find(pattern, position)) != std::string::npos) {
    const size_t valueStart = position + pattern.size();
    const size_t valueEnd = text.find_first_of(",}", valueStart);
    if (valueEnd == std::string::npos) return;
    const std::string value = text.substr(valueStart, valueEnd - valueStart);
    uint64_t number = 0;
    if (!value.empty() && ParseUInt64(value.c_str(), &number) == kParseNumberOk) {
      std::string size;
      FormatString(size, "\"%Z\"", number);
      text.replace(valueStart, value.size(), size);
      position = valueStart + size.size();
    } else {
      position = valueEnd;
    }
  }
}

}  // namespace

ApiTraceFilter::ApiTraceFilter() {
  struct Entry {
    const char* action;
    bool traceResult;
    int64_t interval;  // -1: no throttle entry
  };
  static const Entry kEntries[] = {
      {"getsyncfolders", true, 0},   {"getsyncjobs", true, 0},        {"getstatuses", true, 30},
      {"getsessionstats", true, 30}, {"getdisksinfo", true, 30},      {"getchartdata", false, -1},
      {"getpeersstat", false, -1},   {"getdiskchartdata", false, -1},
  };
  for (const Entry& entry : kEntries) {
    noCallTrace_.insert(entry.action);
    if (!entry.traceResult) noResultTrace_.insert(entry.action);
    if (entry.interval >= 0) throttle_[entry.action].interval = entry.interval;
  }
}

bool ApiTraceFilter::IsCallTraceSuppressed(const std::string& action) const {
  return noCallTrace_.count(action) != 0;
}

bool ApiTraceFilter::IsResultTraceSuppressed(const std::string& action) const {
  return noResultTrace_.count(action) != 0;
}

void ApiTraceFilter::TraceCall(const std::string& action, const BencodedDict& params) {
  if (!IsLogEnabled(LogCategory::kLocalApi) || IsCallTraceSuppressed(action)) return;
  TraceCall(action, params.AsEntity().ToJson());
}

void ApiTraceFilter::TraceCall(const std::string& action, const std::string& params) {
  if (!IsLogEnabled(LogCategory::kLocalApi) || IsCallTraceSuppressed(action)) return;
  if (params.empty()) {
    LogDebug(LogCategory::kLocalApi, "API: --> %s", action.c_str());
    return;
  }
  std::string safe = params;
  if (safe.front() == '{') {
    MaskSensitiveJson(safe);
  } else {
    MaskSensitiveQuery(safe);
  }
  LogDebug(LogCategory::kLocalApi, "API: --> %s(%s)", action.c_str(), safe.c_str());
}

bool ApiTraceFilter::ShouldWrite(const std::string& action, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = throttle_.find(action);
  if (found == throttle_.end()) {
    if (text == lastResult_) return false;
    lastResult_ = text;
    return true;
  }
  ResultThrottle& state = found->second;
  const int64_t now = CachedMonotonicSeconds();
  if (now < state.lastTime + state.interval) return false;
  state.lastTime = now;
  if (text == state.lastText) return false;
  state.lastText = text;
  return true;
}

void ApiTraceFilter::TraceResult(const std::string& action, const std::string& result,
                                 bool asyncReply) {
  if (!IsLogEnabled(LogCategory::kLocalApi) || IsResultTraceSuppressed(action)) return;
  if (result.empty()) {
    LogDebug(LogCategory::kLocalApi, "API: <-- %s", action.c_str());
    return;
  }
  std::string text = result;
  if (asyncReply) HideAsyncIds(text);
  if (action == "getsyncfolders") RewriteSizes(text, "available_space");
  if (action == "getstatuses") RewriteSizes(text, "mem");
  if (!ShouldWrite(action, text)) return;
  MaskSensitiveJson(text);
  LogDebug(LogCategory::kLocalApi, "API: <-- %s(%s)", action.c_str(), text.c_str());
}
