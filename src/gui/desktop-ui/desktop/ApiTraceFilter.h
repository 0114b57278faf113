#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

class BencodedDict;

// The debug log lines (local API category) of the script-interface calls
// that pass through a desktop page's host object, and of their results. The
// pages poll a few actions every second: those are never traced as calls,
// their results are throttled (one line per interval, and only when the text
// changed) or not traced at all. Every other action's result is written only
// when it differs from the last one written for any such action. Texts are
// masked before they are written; asynchronous replies are compared without
// their call ids.
//
// Threads: any (the page's thread and the bridge's API thread); mutex_
// guards lastResult_ and the throttle states, the sets and intervals are
// fixed at construction.
class ApiTraceFilter {
 public:
  ApiTraceFilter();

  void TraceCall(const std::string& action, const std::string& params);
  // The parameters as JSON text.
  void TraceCall(const std::string& action, const BencodedDict& params);
  void TraceResult(const std::string& action, const std::string& result, bool asyncReply);

  bool IsCallTraceSuppressed(const std::string& action) const;
  bool IsResultTraceSuppressed(const std::string& action) const;

 private:
  struct ResultThrottle {
    std::string lastText;
    int64_t lastTime = 0;
    int64_t interval = 0;
  };

  // Whether text is to be written, remembering it when it is.
  bool ShouldWrite(const std::string& action, const std::string& text);

  std::mutex mutex_;
  std::string lastResult_;
  std::map<std::string, ResultThrottle> throttle_;
  std::set<std::string> noCallTrace_;
  std::set<std::string> noResultTrace_;
};
