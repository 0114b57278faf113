#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "net/util/SockAddr.h"
#include "util/ByteVector.h"

// The record that the pipes of one chain share (by shared pointer): the
// connection's addresses, its share id once the encryption layer knows it,
// and its rates, measured once a second by the socket end.
//
// Threads: written on the network thread of the chain's pool. The core
// thread reads the three rates without a lock (relaxed atomics); the share
// id is written once, before anything on the core thread reads it.
class DataPipeInfo {
 public:
  static constexpr uint64_t kUnknown = UINT64_MAX;

  DataPipeInfo() = default;
  // Each address is kept only when it is not the any-address.
  DataPipeInfo(const SockAddr& local, const SockAddr& remote);
  DataPipeInfo(const DataPipeInfo&) = delete;
  DataPipeInfo& operator=(const DataPipeInfo&) = delete;

  // Each address is stored when none is yet and it is not the any-address.
  void SetAddresses(const SockAddr& local, const SockAddr& remote);
  // The stored address, or the empty value.
  static const SockAddr& AddressOrEmpty(const std::optional<SockAddr>& address);
  const std::optional<SockAddr>& GetLocalAddress() const { return localAddress_; }
  const std::optional<SockAddr>& GetRemoteAddress() const { return remoteAddress_; }

  // A second call is fatal.
  void SetShareId(const ByteVector& shareId);
  bool HasShareId() const { return hasShareId_; }
  const ByteVector& GetShareId() const { return shareId_; }
  // The constant name of the chain's encryption handler ("" until one is
  // installed).
  void SetEncryptionName(const char* name) { encryptionName_.store(name); }
  const char* GetEncryptionName() const { return encryptionName_.load(); }

  // From the socket end's once-a-second work: measures when at least a
  // second has passed since the last measurement, then sets the averages,
  // the peak and the rate flag.
  void UpdateRates(uint64_t downloadTotal, uint64_t uploadTotal, uint64_t rateFlag);
  // The same at nowUs of the monotonic clock.
  void UpdateRatesAt(uint64_t downloadTotal, uint64_t uploadTotal, uint64_t rateFlag,
                     uint64_t nowUs);

  // Bytes per second; kUnknown until the first measurement.
  uint64_t GetAverageUploadRate() const { return averageUpload_.load(std::memory_order_relaxed); }
  uint64_t GetAverageDownloadRate() const {
    return averageDownload_.load(std::memory_order_relaxed);
  }
  uint64_t GetPeakDownloadRate() const { return peakDownload_.load(std::memory_order_relaxed); }
  uint64_t GetRateFlag() const { return rateFlag_.load(std::memory_order_relaxed); }

 private:
  struct Meter {
    uint64_t lastTotal = 0;
    uint64_t rates[3] = {0, 0, 0};  // newest first

    void Update(uint64_t total, uint64_t elapsedUs);
    // The mean of the rates up to the first zero.
    uint64_t Average() const;
  };
  static constexpr int kPeakSlots = 10;

  std::atomic<uint64_t> averageUpload_{kUnknown};
  std::atomic<uint64_t> averageDownload_{kUnknown};
  std::atomic<uint64_t> peakDownload_{kUnknown};
  std::optional<SockAddr> localAddress_;
  std::optional<SockAddr> remoteAddress_;
  std::atomic<uint64_t> rateFlag_{kUnknown};
  bool hasShareId_ = false;
  std::atomic<const char*> encryptionName_{""};
  uint64_t lastMeasurementUs_ = 0;
  Meter upload_;
  Meter download_;
  uint64_t peakRing_[kPeakSlots] = {};
  int peakIndex_ = 0;
  ByteVector shareId_;
};
