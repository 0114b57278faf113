#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "net/NetQuota.h"

// Grants that no transfer reaches, as the quota thread gives without limits,
// for the life of the object: in-process connections move bytes only on
// their grants.
class BenchQuotaTicker {
 public:
  BenchQuotaTicker()
      : thread_([this] {
          while (!stop_.load()) {
            NetQuota::Instance().UploadBucket().TickPrecise(1e12f, 1e12f);
            NetQuota::Instance().DownloadBucket().TickPrecise(1e12f, 1e12f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~BenchQuotaTicker() {
    stop_.store(true);
    thread_.join();
  }
  BenchQuotaTicker(const BenchQuotaTicker&) = delete;
  BenchQuotaTicker& operator=(const BenchQuotaTicker&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
