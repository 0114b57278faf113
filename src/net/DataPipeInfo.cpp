/*
 * Keeps a connection's addresses and share id, and turns running byte totals into smoothed rates.
 * A due measurement feeds both meters and the ring of download rates; the results are then stored
 * one by one in atomics, so a reader can see values of two updates mixed.
 */
#include "net/DataPipeInfo.h"

#include <algorithm>

#include "logging/Log.h"
#include "util/TimeBase.h"

DataPipeInfo::DataPipeInfo(const SockAddr& local, const SockAddr& remote) {
  SetAddresses(local, remote);
}

void DataPipeInfo::SetAddresses(const SockAddr& local, const SockAddr& remote) {
  if (!localAddress_ && !local.IsAnyAddress()) localAddress_ = local;
  if (!remoteAddress_ && !remote.IsAnyAddress()) remoteAddress_ = remote;
}

const SockAddr& DataPipeInfo::AddressOrEmpty(const std::optional<SockAddr>& address) {
  // Static, so that the returned reference outlives the call.
  static const SockAddr kEmpty;
  return address ? *address : kEmpty;
}

void DataPipeInfo::SetShareId(const ByteVector& shareId) {
  if (hasShareId_) ASSERT_FATAL();
  shareId_ = shareId;
  hasShareId_ = true;
}

void DataPipeInfo::Meter::Update(uint64_t total, uint64_t elapsedUs) {
  if (total <= lastTotal) {
    // A quiet second clears the history; a counter that went back restarts.
    std::fill(std::begin(rates), std::end(rates), 0);
    lastTotal = total;
    return;
  }
  rates[2] = rates[1];
  rates[1] = rates[0];
  // Multiplied before dividing to keep precision: 3000 bytes in 1500000 us give 2000. The caller
  // passes at least 1000000, so the divisor is never zero.
  rates[0] = (total - lastTotal) * 1000000 / elapsedUs;
  lastTotal = total;
}

uint64_t DataPipeInfo::Meter::Average() const {
  uint64_t sum = 0;
  uint64_t count = 0;
  for (uint64_t rate : rates) {
    // Zero ends the history: {300, 100, 0} averages to 200, not 133.
    if (rate == 0) break;
    sum += rate;
    ++count;
  }
  return count == 0 ? 0 : sum / count;
}

void DataPipeInfo::UpdateRates(uint64_t downloadTotal, uint64_t uploadTotal, uint64_t rateFlag) {
  UpdateRatesAt(downloadTotal, uploadTotal, rateFlag, GetMonotonicMicroseconds());
}

void DataPipeInfo::UpdateRatesAt(uint64_t downloadTotal, uint64_t uploadTotal, uint64_t rateFlag,
                                 uint64_t now) {
  // The first test keeps the unsigned subtraction from wrapping when now is earlier.
  if (now >= lastMeasurementUs_ && now - lastMeasurementUs_ > 999999) {
    const uint64_t elapsed = now - lastMeasurementUs_;
    upload_.Update(uploadTotal, elapsed);
    download_.Update(downloadTotal, elapsed);
    // Taken after the update, so a quiet measurement stores 0 and old peaks age out after ten.
    peakRing_[peakIndex_] = download_.rates[0];
    peakIndex_ = (peakIndex_ + 1) % kPeakSlots;
    lastMeasurementUs_ = now;
  }
  averageUpload_.store(upload_.Average(), std::memory_order_relaxed);
  averageDownload_.store(download_.Average(), std::memory_order_relaxed);
  peakDownload_.store(*std::max_element(std::begin(peakRing_), std::end(peakRing_)),
                      std::memory_order_relaxed);
  rateFlag_.store(rateFlag, std::memory_order_relaxed);
}
