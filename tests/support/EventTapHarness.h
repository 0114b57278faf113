#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFolder.h"

// The test side of the event tap (util/Interceptor): makes the two FIFOs in
// the folder (which must be private to the user), opens the tap, and answers
// every line the agent writes with an empty dictionary, after the optional
// hook has seen it (on the harness's thread). The tap is closed on
// destruction.
class EventTapHarness {
 public:
  explicit EventTapHarness(const TempFolder& folder,
                           std::function<void(const std::string&)> onLine = nullptr);
  // The harness of an agent process of its own, whose configuration names
  // the tap "tap" in folder (its storage folder): the FIFOs are made there
  // and the tap of this process stays closed.
  EventTapHarness(const std::string& folder, std::function<void(const std::string&)> onLine);
  ~EventTapHarness();
  EventTapHarness(const EventTapHarness&) = delete;
  EventTapHarness& operator=(const EventTapHarness&) = delete;

  // The lines received so far, in their order.
  std::vector<std::string> Lines();

 private:
  void Serve();

  std::function<void(const std::string&)> onLine_;
  bool inProcess_ = true;
  int fromAgent_ = -1;
  int toAgent_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};
