/*
 * A background thread ticks the upload and download buckets, pausing 2 ms between rounds, until
 * the destructor sets stop_ and joins it.
 */
#include "QuotaTicker.h"

#include <chrono>

#include "net/NetQuota.h"

// stop_ is declared before thread_, so it is initialised before the thread first reads it.
QuotaTicker::QuotaTicker()
    : thread_([this] {
        while (!stop_.load()) {
          NetQuota::Instance().UploadBucket().TickPrecise(Quota::Bucket::kNoLimit,
                                                          Quota::Bucket::kNoLimit);
          NetQuota::Instance().DownloadBucket().TickPrecise(Quota::Bucket::kNoLimit,
                                                            Quota::Bucket::kNoLimit);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }) {}

QuotaTicker::~QuotaTicker() {
  stop_.store(true);
  thread_.join();
}
