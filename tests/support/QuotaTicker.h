#pragma once

#include <atomic>
#include <thread>

// Ticks the global quota buckets without limits, as the network session's
// quota thread will, for the life of the object: in-process ends send only
// what the upload bucket grants.
class QuotaTicker {
 public:
  QuotaTicker();
  ~QuotaTicker();
  QuotaTicker(const QuotaTicker&) = delete;
  QuotaTicker& operator=(const QuotaTicker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
