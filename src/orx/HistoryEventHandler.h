#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/ByteVector.h"

// One record of the agent's history: what happened, when, how grave, and
// for which transfer. Made once through std::make_shared (one block with its
// counts), stamped by HistoryReporter::ReportEvent and never changed after;
// handlers share it as a pointer to const.
struct HistoryEvent {
  // Levels.
  static constexpr int32_t kError = 1;
  static constexpr int32_t kWarning = 2;
  static constexpr int32_t kInfo = 3;
  static constexpr int32_t kTrace = 4;
  static constexpr int32_t kFileEvent = 5;

  struct Time {
    int64_t seconds = 0;
    int64_t microseconds = 0;
  };

  // Never 0.
  int32_t type = 0;
  Time time;
  // The event's number within its second; set by ReportEvent.
  int32_t seq = 0;
  int32_t level = 0;
  // Level 1: the problem's SYNC_ERROR code (0 for none); levels 3 to 5: a
  // category bit (1, 2 or 4) that the event filter may mask.
  uint64_t code = 0;
  std::string message;
  // "App" for the agent's own events, else the transfer's display name.
  std::string source;
  // The transfer's metadata text; empty for agent events.
  std::string meta;
  // One JSON object; "{}" when there is no payload.
  ByteVector data;
};

using HistoryEventPtr = std::shared_ptr<const HistoryEvent>;

// Receives the records a HistoryReporter passes on, one at a time, under the
// reporter's mutex.
class HistoryEventHandler {
 public:
  virtual ~HistoryEventHandler() = default;
  virtual void OnHistoryEvent(const HistoryEventPtr& event, uint64_t transferId) = 0;
};

// Three-letter name of a level ("ERR", "WRN", "INF", "TRC", "FEV"), "???"
// for another value.
const char* HistoryLevelName(int32_t level);
