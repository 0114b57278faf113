/*
 * Remembers which packets arrived and turns that into acknowledgements. A ring of 64-bit words
 * holds one bit per sequence number from a base upwards; an in-order start is kept as a mere run
 * count until a packet falls outside it. A BitmapWriter copies the writing side's state, records a
 * batch and publishes it in Close, which marks an acknowledgement due. GenerateAcks then slides
 * the base over full words and emits a cumulative or selective acknowledgement with the period
 * reports. The acknowledging side moves first_, the writer moves end_, and only one writer may be
 * open at a time.
 */
#include "net/utp3/IncomingPacketBitmap.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "net/utp3/SequenceNumber.h"

namespace Utp3 {

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// Ten percent over the receive buffer plus 128 bits, cut to whole words: 1,000 packets give 1,228
// bits and so 19 words.
size_t BitmapWordCount(uint32_t maxRecvBufPkts) {
  const uint64_t bits = static_cast<uint64_t>(static_cast<double>(maxRecvBufPkts) * 1.1) + 128;
  return static_cast<size_t>((bits / 64 * 64) / 64);
}

// The run-length writer of a loss map: (count, byte) pairs into a budget.
class SackRunLengthEncoder {
 public:
  explicit SackRunLengthEncoder(size_t budget) : buffer_(budget, 0) {}

  // Adds missing offset k (relative to the packet's base b0); false when
  // the pair it needs does not fit (the caller flushes and retries).
  bool Add(uint32_t offset) {
    const uint32_t r = offset - base_;
    const int64_t byte = r / 8;
    const auto mask = static_cast<uint8_t>(1u << (r % 8));
    if (byte == currentByte_) {
      // The current byte shares its pair with equal ones before it, so it is split off first: with
      // bytes 0 and 1 both 0x03 the pair is (2, 0x03), and offset 10 turns it into (1, 0x03), (1,
      // 0x07).
      if (buffer_[pair_] > 1) {
        if (!Fits()) return false;
        const uint8_t value = buffer_[pair_ + 1];
        --buffer_[pair_];
        StartPair(1, value);
      }
      buffer_[pair_ + 1] |= mask;
      // Once the byte equals the one before, the two pairs join: missing offsets 0 to 15 end as
      // the single pair (2, 0xFF). A count stops at 255, the most its byte can hold.
      if (pair_ >= 2 && buffer_[pair_ - 1] == buffer_[pair_ + 1] && buffer_[pair_ - 2] < 255) {
        ++buffer_[pair_ - 2];
        buffer_[pair_] = buffer_[pair_ + 1] = 0;
        pair_ -= 2;
      }
    } else {
      // Bytes without a loss become zero pairs: between byte 0 and byte 300 the gap of 299 is
      // written as (255, 0), (44, 0).
      while (byte > currentByte_ + 1) {
        if (!Fits()) return false;
        const auto gap = static_cast<uint8_t>(std::min<int64_t>(byte - currentByte_ - 1, 255));
        StartPair(gap, 0);
        currentByte_ += gap;
      }
      if (!Fits()) return false;
      StartPair(1, mask);
      currentByte_ = byte;
    }
    ++count_;
    return true;
  }

  std::span<const uint8_t> Map() const { return {buffer_.data(), static_cast<size_t>(pair_ + 2)}; }
  void Restart(uint32_t base) {
    std::fill(buffer_.begin(), buffer_.end(), 0);
    base_ = base;
    currentByte_ = -1;
    pair_ = -2;
  }
  uint32_t Base() const { return base_; }
  uint64_t Count() const { return count_; }
  bool Empty() const { return pair_ < 0; }

 private:
  bool Fits() const { return pair_ + 3 < static_cast<int64_t>(buffer_.size()); }
  void StartPair(uint8_t count, uint8_t value) {
    pair_ += 2;
    buffer_[pair_] = count;
    buffer_[pair_ + 1] = value;
  }

  std::vector<uint8_t> buffer_;
  uint32_t base_ = 0;
  int64_t currentByte_ = -1;
  int64_t pair_ = -2;
  uint64_t count_ = 0;
};

}  // namespace

IncomingPacketBitmap::IncomingPacketBitmap(const SocketConfig& config, uint16_t packetSize,
                                           std::function<void()> wakeAckThread)
    : wakeAckThread_(std::move(wakeAckThread)),
      wordCount_(std::max<size_t>(BitmapWordCount(config.maxRecvBufPkts), 2)),
      config_(config),
      packetSize_(packetSize) {}

std::atomic<uint64_t>* IncomingPacketBitmap::MakeWords() {
  if (std::atomic<uint64_t>* words = words_.load(std::memory_order_relaxed)) return words;
  wordStorage_ = std::make_unique<std::atomic<uint64_t>[]>(wordCount_);
  words_.store(wordStorage_.get(), std::memory_order_release);
  return wordStorage_.get();
}

size_t IncomingPacketBitmap::SackBudget() const {
  size_t size = packetSize_;
  if (packetSizeLimit_ != nullptr)
    size = std::min<size_t>(size, packetSizeLimit_->load(std::memory_order_relaxed));
  // Keeps back 64 bytes and rounds the rest down to a multiple of 8: a size of 1,300 leaves 1,232.
  return size < 64 ? 0 : (size - 64) / 8 * 8;
}

IncomingPacketBitmap::Choice IncomingPacketBitmap::Slide() {
  Choice choice;
  if (!HasWords()) {
    // The handshake's run from the base, as the first word would hold it.
    const uint32_t run = run_.load(std::memory_order_acquire);
    if (run == 0 || !baseSet_.load(std::memory_order_acquire)) return choice;
    choice.kind = Choice::kCumulative;
    choice.base = base_.load(std::memory_order_relaxed);
    choice.leading = run;
    return choice;
  }
  const auto n = static_cast<uint32_t>(wordCount_);
  uint32_t f = first_.load(std::memory_order_relaxed);
  const uint32_t e = end_.load(std::memory_order_acquire);
  if (f == e || !baseSet_.load(std::memory_order_acquire)) return choice;
  uint32_t base = base_.load(std::memory_order_relaxed);
  while (f != e && Word(f) == kAllOnes) {
    f = (f + 1) % n;
    base += 64;
  }
  base_.store(base, std::memory_order_relaxed);
  // The release hands the passed words to the writer, whose CatchUp zeroes them for reuse, so they
  // must not be read here afterwards.
  first_.store(f, std::memory_order_release);
  uint32_t w = f;
  if (f != e) {
    for (uint32_t i = (e + n - 1) % n;; i = (i + n - 1) % n) {
      if (Word(i) != 0 || i == f) {
        w = i;
        break;
      }
    }
  }
  choice.base = base;
  choice.firstWord = f;
  choice.newestWord = w;
  const uint64_t word = Word(f);
  // True when the set bits form an unbroken run from bit 0: 0b0111 & 0b1000 is 0, while 0b1011 &
  // 0b1100 leaves 0b1000 and so shows a gap.
  if (w == f && (word & (word + 1)) == 0) {
    choice.kind = Choice::kCumulative;
    choice.leading = static_cast<uint32_t>(std::popcount(word));
    return choice;
  }
  choice.kind = Choice::kSelective;
  // With base 1000, the newest word one after the first and bit 5 its highest, this is 1000 + 64 +
  // 5 = 1069.
  choice.top =
      base + 64 * ((w + n - f) % n) + (63 - static_cast<uint32_t>(std::countl_zero(Word(w))));
  return choice;
}

bool IncomingPacketBitmap::CopyBitsetToSack(size_t budget, uint32_t top, uint32_t firstWord,
                                            uint32_t newestWord, const ReportRecords& reports,
                                            const Output& output) {
  const auto n = static_cast<uint32_t>(wordCount_);
  const uint32_t base = base_.load(std::memory_order_relaxed);
  SackRunLengthEncoder encoder(budget);
  bool reportsSent = false;
  auto emit = [&](PktType type, uint32_t low) {
    output(type, reportsSent ? nullptr : &reports, encoder.Map(), top - encoder.Base(), low);
    reportsSent = true;
  };
  // No pair fits a budget below 4 bytes (a gap pair and its byte).
  const bool fits = budget >= 4;
  // The distance below top: the walk goes from the newest packet down to the base, so the map runs
  // against the order of the bits.
  uint32_t k = 0;
  bool stuck = false;
  auto add = [&](uint32_t offset) {
    if (!fits) return;
    if (encoder.Add(offset)) return;
    // The packet ends just above the loss that found no room: with top 1069 and offset 20 it
    // reaches down to 1050, and the next one starts at 1049.
    emit(PktType::SackRle, top - offset + 1);
    encoder.Restart(offset);
    if (!encoder.Add(offset)) stuck = true;
  };
  // Skips the bits above top: base 1000 and top 1069 give m = 6, so the newest word is read from
  // bit 5 down.
  const uint32_t m = (top + 1 - base) % 64;
  int startBit = m == 0 ? 63 : static_cast<int>(m) - 1;
  for (uint32_t word = newestWord;; word = (word + n - 1) % n) {
    const uint64_t bits = Word(word);
    if (bits == kAllOnes) {
      k += static_cast<uint32_t>(startBit + 1);
    } else {
      for (int bit = startBit; bit >= 0 && !stuck; --bit, ++k)
        if (((bits >> bit) & 1) == 0) add(k);
    }
    startBit = 63;
    if (word == firstWord || stuck) break;
  }
  holes_.store(encoder.Count(), std::memory_order_relaxed);
  if (encoder.Count() == 0) return false;
  emit(PktType::SackRleLast, 0);
  return true;
}

void IncomingPacketBitmap::FlushPeriod(uint32_t id, uint32_t count, int64_t arrival) {
  std::lock_guard lock(periodMutex_);
  if (id == currentPeriodId_) {
    PeriodRecord& record = periods_[currentPeriodIndex_];
    record.count += count;
    record.last = arrival;
    return;
  }
  if (SequenceNumber::IsBefore(id, currentPeriodId_)) {
    // 20 or more behind, the slot it would land in belongs to another period.
    const uint32_t back = currentPeriodId_ - id;
    if (back >= kPeriods) return;
    PeriodRecord& record = periods_[(currentPeriodIndex_ + kPeriods - back) % kPeriods];
    record.count += count;
    record.last = arrival;
    return;
  }
  // Periods skipped on the way get empty records; at most the ring's worth.
  const uint32_t ahead = std::min<uint32_t>(id - currentPeriodId_, kPeriods);
  // Going from period 5 to 8, this writes empty records for 6 and 7, and 8 follows below; a jump
  // of kPeriods or more overwrites the whole ring.
  for (uint32_t j = ahead; j-- > 1;) {
    currentPeriodIndex_ = (currentPeriodIndex_ + 1) % kPeriods;
    periods_[currentPeriodIndex_] = {id - j, 0, 0, 0};
  }
  currentPeriodIndex_ = (currentPeriodIndex_ + 1) % kPeriods;
  periods_[currentPeriodIndex_] = {id, arrival, arrival, count};
  currentPeriodId_ = id;
}

ReportRecords IncomingPacketBitmap::BuildReports() {
  std::lock_guard lock(periodMutex_);
  ReportRecords reports{};
  reports[0] = {currentPeriodId_, 0, periods_[currentPeriodIndex_].count};
  for (size_t k = 1; k < kReportRecordCount; ++k) {
    const PeriodRecord& record = periods_[(currentPeriodIndex_ + kPeriods - k) % kPeriods];
    // Marks a period without a time span: empty, or with a single arrival time. The clamp below
    // stops one short of it, so no computed rate can be mistaken for it. 50 packets over 10,000 µs
    // give 5,000.
    uint32_t rate = 0xFFFFFFFF;
    if (record.last != record.first) {
      const double perSecond = static_cast<double>(record.count) /
                               (static_cast<double>(record.last - record.first) / 1e6);
      rate = static_cast<uint32_t>(std::clamp(perSecond, 0.0, 4294967294.0));
    }
    reports[k] = {record.id, rate, record.count};
  }
  return reports;
}

// Returns when to call again, or 0 once no repeat is left. With ackRepeatTimes 3, one Close leads
// to an acknowledgement at once and three more, an interval apart, unless a new batch starts the
// count afresh.
int64_t IncomingPacketBitmap::GenerateAcks(int64_t nowUs, int64_t intervalUs,
                                           const Output& output) {
  uint8_t repeats;
  // Cleared before the bits are read: a Close that comes later sets it again and gets a pass of
  // its own, so no batch is missed.
  if (ackDue_.exchange(false, std::memory_order_acq_rel)) {
    repeats = config_.ackRepeatTimes;
  } else {
    if (repeatsLeft_ == 0) return 0;
    if (lastAck_ + intervalUs > nowUs) return lastAck_ + intervalUs;
    repeats = static_cast<uint8_t>(repeatsLeft_ - 1);
  }
  repeatsLeft_ = repeats;
  lastAck_ = nowUs;
  const Choice choice = Slide();
  if (choice.kind == Choice::kNothing) return nowUs + intervalUs;
  const ReportRecords reports = BuildReports();
  if (choice.kind == Choice::kCumulative) {
    output(PktType::Ack, &reports, {}, choice.base + choice.leading - 1, 0);
  } else if (!CopyBitsetToSack(SackBudget(), choice.top, choice.firstWord, choice.newestWord,
                               reports, output)) {
    output(PktType::Ack, &reports, {}, choice.top, 0);
  }
  return nowUs + intervalUs;
}

bool IncomingPacketBitmap::WriteStats(std::ostream& out) {
  const uint64_t holes = holes_.exchange(0, std::memory_order_relaxed);
  if (holes == 0) return false;
  out << " ipb={ hl=" << holes << " }";
  return true;
}

BitmapWriter::BitmapWriter(IncomingPacketBitmap& bitmap, int64_t arrivalUs)
    : bitmap_(&bitmap),
      first_(bitmap.writerFirst_),
      end_(bitmap.end_.load(std::memory_order_relaxed)),
      base_(bitmap.writerBase_),
      baseSet_(bitmap.writerBaseSet_),
      arrival_(arrivalUs) {}

// Gathers a run of packets of one period, so that FlushPeriod takes its mutex once per run and not
// per packet; Close flushes the last run.
void BitmapWriter::CountPeriod(uint32_t periodId) {
  if (bitmap_ == nullptr) return;
  if (periodCount_ > 0 && periodId == periodId_) {
    ++periodCount_;
    return;
  }
  if (periodCount_ > 0) bitmap_->FlushPeriod(periodId_, periodCount_, arrival_);
  periodId_ = periodId;
  periodCount_ = 1;
}

void BitmapWriter::SetBase(uint32_t sequence) {
  if (baseSet_) return;
  base_ = sequence;
  baseSet_ = true;
  bitmap_->writerBase_ = sequence;
  bitmap_->writerBaseSet_ = true;
  bitmap_->base_.store(sequence, std::memory_order_relaxed);
  // Must follow the store of base_: Slide reads the base only after its acquire load has seen this
  // flag.
  bitmap_->baseSet_.store(true, std::memory_order_release);
}

bool BitmapWriter::SetBit(uint32_t offset) {
  const auto n = static_cast<uint32_t>(bitmap_->wordCount_);
  const uint32_t words = (end_ + n - first_) % n;
  if (offset / 64 >= words) return false;
  std::atomic<uint64_t>& word =
      bitmap_->words_.load(std::memory_order_relaxed)[(first_ + offset / 64) % n];
  word.store(word.load(std::memory_order_relaxed) | (uint64_t{1} << (offset % 64)),
             std::memory_order_relaxed);
  return true;
}

// Takes back the words Slide has passed, then stretches the window to n - 1 words. One stays free
// because first_ == end_ means empty; with 19 words there is room for 1,152 packets.
void BitmapWriter::CatchUp() {
  const auto n = static_cast<uint32_t>(bitmap_->wordCount_);
  std::atomic<uint64_t>* words = bitmap_->MakeWords();
  const uint32_t f = bitmap_->first_.load(std::memory_order_acquire);
  for (; first_ != f; first_ = (first_ + 1) % n) {
    words[first_].store(0, std::memory_order_relaxed);
    base_ += 64;
  }
  end_ = (f + n - 1) % n;
}

// True for a duplicate as well; false without a base, for a sequence below it, and for one beyond
// the window even after CatchUp.
bool BitmapWriter::Record(uint32_t sequence) {
  if (bitmap_ == nullptr || !baseSet_ || SequenceNumber::IsBefore(sequence, base_)) return false;
  if (!bitmap_->HasWords()) {
    uint32_t& run = bitmap_->writerRun_;
    const uint32_t offset = sequence - base_;
    if (offset < run) return true;
    if (offset == run && run < 64) {
      ++run;
      return true;
    }
    // Past the run: the words take over what it stood for.
    CatchUp();
    for (uint32_t i = 0; i < run; ++i) SetBit(i);
  }
  if (SetBit(sequence - base_)) return true;
  CatchUp();
  // CatchUp may have moved the base past this sequence.
  if (SequenceNumber::IsBefore(sequence, base_)) return false;
  return SetBit(sequence - base_);
}

void BitmapWriter::Close() {
  if (bitmap_ == nullptr) return;
  IncomingPacketBitmap& bitmap = *bitmap_;
  bitmap_ = nullptr;
  bitmap.writerBase_ = base_;
  bitmap.writerBaseSet_ = baseSet_;
  bitmap.writerFirst_ = first_;
  bitmap.run_.store(bitmap.writerRun_, std::memory_order_release);
  bitmap.end_.store(end_, std::memory_order_release);
  if (periodCount_ > 0) bitmap.FlushPeriod(periodId_, periodCount_, arrival_);
  // Set after run_ and end_, so that the pass it starts finds the batch's bits; the wake-up comes
  // last for the same reason.
  bitmap.ackDue_.store(true, std::memory_order_release);
  if (bitmap.wakeAckThread_) bitmap.wakeAckThread_();
}

}  // namespace Utp3
