#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "orx/HistoryEventHandler.h"

// A history handler that keeps every record it is given, with its transfer
// id, for tests to read back.
class HistoryRecorder : public HistoryEventHandler {
 public:
  struct Heard {
    HistoryEventPtr event;
    uint64_t transferId = 0;
    std::string Data() const {
      return std::string(reinterpret_cast<const char*>(event->data.data()), event->data.size());
    }
  };

  void OnHistoryEvent(const HistoryEventPtr& event, uint64_t transferId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back({event, transferId});
  }
  std::vector<Heard> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(heard_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Heard> heard_;
};
