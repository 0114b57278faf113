#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <span>
#include <string>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/SocketConfig.h"

namespace Utp3 {

// Which of the peer's sequence numbers have arrived, one bit each in a fixed
// ring of 64-bit words: the source of every acknowledgement a socket sends.
// Bit i of the window stands for base + i; word F is the oldest. The reader
// slides F over words in which everything arrived; writers reuse words the
// reader has passed.
//
// Threads: writers (BitmapWriter) run on the context's receive thread, one
// at a time, and once on the accepting thread before the socket is shared;
// the reader (Slide, CopyBitsetToSack) on the acknowledgement thread. Only
// writers set bits and move E and the writers' view; only the reader moves F
// and its base. Words are atomics touched with relaxed loads and stores (one
// writer), F and E are published with release and read with acquire.
//
// The words are made when the run of packets received in a row from the
// base breaks or outgrows one word: until then its length stands for them,
// so that a connection that finished its handshake (two packets in a row)
// and got no data yet holds no window.
class IncomingPacketBitmap {
 public:
  // What the window says is to be acknowledged.
  struct Choice {
    enum Kind { kNothing, kCumulative, kSelective } kind = kNothing;
    uint32_t leading = 0;  // cumulative: received packets from the base
    uint32_t base = 0;
    uint32_t top = 0;         // selective: the highest received
    uint32_t firstWord = 0;   // selective: F
    uint32_t newestWord = 0;  // selective: W
  };
  using Output = std::function<void(PktType type, const ReportRecords* reports,
                                    std::span<const uint8_t> lossMap, uint32_t high, uint32_t low)>;

  // The arrivals of the peer's data packets stamped with one period id.
  struct PeriodRecord {
    uint32_t id = 0;
    int64_t first = 0;  // µs
    int64_t last = 0;
    uint32_t count = 0;
  };
  static constexpr size_t kPeriods = 20;

  IncomingPacketBitmap(const SocketConfig& config, uint16_t packetSize,
                       std::function<void()> wakeAckThread);

  // Reader: acknowledges what is due at nowUs through output (a cumulative
  // 0xC2, or a set of selective ones), at once after new arrivals and then
  // ackRepeatTimes more times, intervalUs apart. Returns when to ask again,
  // 0 when nothing is pending.
  int64_t GenerateAcks(int64_t nowUs, int64_t intervalUs, const Output& output);
  // The report records of the newest period and the three before it.
  ReportRecords BuildReports();

  void SetPacketSizeLimit(const std::atomic<uint32_t>* limit) { packetSizeLimit_ = limit; }
  void SetName(const std::string& name) { name_ = name; }

  // The loss-map budget of one acknowledgement: (packet size − 64) rounded
  // down to 8 bytes, 0 below 64.
  size_t SackBudget() const;
  // Reader: slides over complete words and says what to acknowledge.
  Choice Slide();
  // Reader: encodes the missing packets from top down to word firstWord as
  // run-length loss maps of at most budget bytes each: 0xC6 packets, the
  // last one 0xC8; reports go into the first. False, nothing written, when
  // nothing is missing (or no pair fits the budget).
  bool CopyBitsetToSack(size_t budget, uint32_t top, uint32_t firstWord, uint32_t newestWord,
                        const ReportRecords& reports, const Output& output);
  bool WriteStats(std::ostream& out);

  bool AckDue() const { return ackDue_.load(std::memory_order_acquire); }
  void ClearAckDue() { ackDue_.store(false, std::memory_order_release); }
  size_t WordCount() const { return wordCount_; }
  // Reader or writer: whether the words were made.
  bool HasWords() const { return words_.load(std::memory_order_acquire) != nullptr; }

 private:
  friend class BitmapWriter;

  uint64_t Word(size_t index) const {
    return words_.load(std::memory_order_relaxed)[index].load(std::memory_order_relaxed);
  }
  // Writer: makes the words (once).
  std::atomic<uint64_t>* MakeWords();

  void FlushPeriod(uint32_t id, uint32_t count, int64_t arrival);

  std::atomic<uint64_t> holes_{0};
  int64_t lastAck_ = 0;
  uint8_t repeatsLeft_ = 0;
  std::mutex periodMutex_;  // the receive thread counts, the acknowledgement thread reports
  std::array<PeriodRecord, kPeriods> periods_{};
  uint32_t currentPeriodId_ = 0xFFFFFFFF;
  size_t currentPeriodIndex_ = 0;
  std::atomic<uint32_t> base_{0};
  std::atomic<bool> baseSet_{false};
  uint32_t writerBase_ = 0;
  bool writerBaseSet_ = false;
  uint32_t writerFirst_ = 0;
  std::atomic<uint32_t> first_{0};  // F
  std::atomic<uint32_t> end_{0};    // E
  std::atomic<bool> ackDue_{false};
  std::function<void()> wakeAckThread_;
  // Before the words exist: the packets received in a row from the base
  // (the writers' count, and the one published to the reader).
  uint32_t writerRun_ = 0;
  std::atomic<uint32_t> run_{0};
  size_t wordCount_;
  std::unique_ptr<std::atomic<uint64_t>[]> wordStorage_;
  std::atomic<std::atomic<uint64_t>*> words_{nullptr};
  SocketConfig config_;
  uint16_t packetSize_;
  const std::atomic<uint32_t>* packetSizeLimit_ = nullptr;
  std::string name_;
};

// A receive thread's view of one bitmap for a run of packets.
class BitmapWriter {
 public:
  // arrivalUs: when the receive batch arrived.
  explicit BitmapWriter(IncomingPacketBitmap& bitmap, int64_t arrivalUs = 0);
  ~BitmapWriter() { Close(); }
  BitmapWriter(const BitmapWriter&) = delete;
  BitmapWriter& operator=(const BitmapWriter&) = delete;

  // Fixes the base at the connection's first handshake packet (once).
  void SetBase(uint32_t sequence);
  // Notes that sequence arrived; false when it lies before the base or
  // beyond the window.
  bool Record(uint32_t sequence);
  // Counts one data or FIN packet for its period id.
  void CountPeriod(uint32_t periodId);
  // Publishes the writer's view, marks an acknowledgement due and wakes the
  // acknowledgement thread. Later calls do nothing.
  void Close();

 private:
  bool SetBit(uint32_t offset);
  void CatchUp();

  IncomingPacketBitmap* bitmap_;
  uint32_t first_;
  uint32_t end_;
  uint32_t base_;
  bool baseSet_;
  int64_t arrival_;
  uint32_t periodId_ = 0;
  uint32_t periodCount_ = 0;
};

}  // namespace Utp3
