#include "TwoAgentStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/SyncMessageThread.h"
#include "logging/Log.h"
#include "util/BigEndian.h"
#include "util/string/HexText.h"

namespace {

void TwoAgentStoreCount(uint8_t* out, uint64_t value) {
  StoreBigEndian32(out, static_cast<uint32_t>(value >> 32));
  StoreBigEndian32(out + 4, static_cast<uint32_t>(value));
}

uint64_t TwoAgentLoadCount(const uint8_t* in) {
  return (uint64_t{LoadBigEndian32(in)} << 32) | LoadBigEndian32(in + 4);
}

// splitmix64's finaliser: a bijection of 64-bit words.
uint64_t TwoAgentMix(uint64_t word) {
  uint64_t z = (word + 1) * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The generated source, as 64-bit words: word w is base word w % kWords of
// a block mixed once, XORed with the mix of its block number w / kWords.
// No word repeats in a pattern, the bytes do not compress, and a piece costs
// one XOR per word: the sender's time stays with the tunnel it measures.
class TwoAgentSource {
 public:
  static constexpr size_t kWords = 8192;

  TwoAgentSource() {
    for (size_t i = 0; i < kWords; ++i) base_[i] = TwoAgentMix(~uint64_t{0} - i);
  }

  uint64_t Word(uint64_t word) const { return base_[word % kWords] ^ TwoAgentMix(word / kWords); }

  // Bytes [offset, offset + length) of the source.
  void Fill(uint8_t* out, size_t length, uint64_t offset) const {
    size_t done = 0;
    while (done < length) {
      const uint64_t word = (offset + done) / 8;
      const auto skip = static_cast<size_t>((offset + done) % 8);
      if (skip != 0 || length - done < 8) {
        const uint64_t value = Word(word);
        const size_t take = std::min<size_t>(8 - skip, length - done);
        std::memcpy(out + done, reinterpret_cast<const uint8_t*>(&value) + skip, take);
        done += take;
        continue;
      }
      // Whole words up to the end of this word's block.
      const uint64_t key = TwoAgentMix(word / kWords);
      const auto first = static_cast<size_t>(word % kWords);
      const size_t count = std::min(kWords - first, (length - done) / 8);
      for (size_t i = 0; i < count; ++i) {
        const uint64_t value = base_[first + i] ^ key;
        std::memcpy(out + done + i * 8, &value, 8);
      }
      done += count * 8;
    }
  }

 private:
  uint64_t base_[kWords];
};

const TwoAgentSource& TwoAgentGenerated() {
  static const TwoAgentSource source;
  return source;
}

uint64_t TwoAgentNowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

TwoAgentStream::TwoAgentStream(ConnectionPool* pool, bool opener, const std::string& savePath,
                               EndReport report)
    : DataPipe(pool), opener_(opener), report_(std::move(report)) {
  if (!savePath.empty()) {
    saveFd_ = open(savePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saveFd_ < 0) LogAlways("TwoAgent: cannot write %s", savePath.c_str());
  }
}

TwoAgentStream* TwoAgentStream::MakeOpener(ConnectionPool* pool, const Source& source, Mode mode,
                                           const std::string& savePath, EndReport report) {
  auto* stream = new TwoAgentStream(pool, true, savePath, std::move(report));
  stream->mode_ = mode;
  if (!source.path.empty()) {
    stream->sourceFd_ = open(source.path.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t size = stream->sourceFd_ >= 0 ? lseek(stream->sourceFd_, 0, SEEK_END) : -1;
    if (size < 0 || lseek(stream->sourceFd_, 0, SEEK_SET) != 0) {
      LogAlways("TwoAgent: cannot read %s", source.path.c_str());
    } else {
      stream->total_ = static_cast<uint64_t>(size);
    }
  } else {
    stream->generated_ = stream->total_ = source.generated;
  }
  return stream;
}

TwoAgentStream* TwoAgentStream::MakeAcceptor(ConnectionPool* pool, const std::string& savePath,
                                             EndReport report) {
  return new TwoAgentStream(pool, false, savePath, std::move(report));
}

TwoAgentStream::~TwoAgentStream() {
  if (sourceFd_ >= 0) close(sourceFd_);
  if (saveFd_ >= 0) close(saveFd_);
}

DataPipe::State TwoAgentStream::DataPipeOnState(DataPipe* reporter, State state,
                                                const DataPipeError& error) {
  // Closed deletes this pipe.
  if (state == kClosed) return DataPipe::DataPipeOnState(reporter, state, error);
  const State old = DataPipe::DataPipeOnState(reporter, state, error);
  if (state == kConnected && opener_ && !headerSent_) SendMore();
  if (state >= kError) {
    if (!finished_) Fail("failed: " + GetError().ToString());
    Release();
  }
  return old;
}

void TwoAgentStream::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                         SocketPipe::WriteContinue*) {
  const std::span<const uint8_t> bytes(received->data(), received->size());
  *received = std::span<uint8_t>();
  if (finished_ || GetState() >= kError) return;
  if (opener_) {
    OnReturned(bytes);
  } else {
    OnArrived(bytes);
  }
}

void TwoAgentStream::SendMore() {
  if (!headerSent_) {
    headerSent_ = true;
    startNs_ = TwoAgentNowNs();
    uint8_t header[kHeaderSize];
    TwoAgentStoreCount(header, total_);
    header[8] = static_cast<uint8_t>(mode_);
    // A write's false only says the bytes wait in a queue below; a chain
    // that cannot take them fails, which its state reports.
    Write(std::span<const uint8_t>(header, kHeaderSize));
    LogAlways("TwoAgent: socket %p sends %Lu bytes", this, total_);
  }
  uint8_t piece[kPiece];
  while (sent_ < total_ && sent_ - confirmed_ < kWindow) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kPiece, total_ - sent_));
    if (!ReadSource(piece, length)) {
      Fail("cannot read its source");
      return;
    }
    Write(std::span<const uint8_t>(piece, length));
    sent_ += length;
  }
  if (total_ == 0 && !finished_) OnReturned({});
}

bool TwoAgentStream::ReadSource(uint8_t* out, size_t length) {
  if (sourceFd_ < 0) {
    TwoAgentGenerated().Fill(out, length, sent_);
    return true;
  }
  size_t done = 0;
  while (done < length) {
    const ssize_t got = read(sourceFd_, out + done, length - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

void TwoAgentStream::OnReturned(std::span<const uint8_t> bytes) {
  if (mode_ == Mode::kEcho) {
    confirmed_ += bytes.size();
    Take(bytes);
  } else {
    pendingCount_.insert(pendingCount_.end(), bytes.begin(), bytes.end());
    size_t used = 0;
    for (; pendingCount_.size() - used >= 8; used += 8) {
      confirmed_ = TwoAgentLoadCount(pendingCount_.data() + used);
    }
    pendingCount_.erase(pendingCount_.begin(), pendingCount_.begin() + static_cast<long>(used));
  }
  if (confirmed_ > total_) {
    Fail("got more back than it sent");
    return;
  }
  if (confirmed_ < total_) {
    SendMore();
    return;
  }
  const double seconds = static_cast<double>(TwoAgentNowNs() - startNs_) / 1e9;
  char line[160];
  snprintf(line, sizeof line, "sent %llu bytes, %llu back, sha1 %s, in %.3f s",
           static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(received_),
           mode_ == Mode::kEcho ? Digest().c_str() : "-", seconds);
  Finish(line);
  Release();
}

void TwoAgentStream::OnArrived(std::span<const uint8_t> bytes) {
  if (header_.size() < kHeaderSize) {
    const size_t take = std::min(bytes.size(), kHeaderSize - header_.size());
    header_.insert(header_.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
    bytes = bytes.subspan(take);
    if (header_.size() < kHeaderSize) return;
    total_ = TwoAgentLoadCount(header_.data());
    mode_ = header_[8] == 1 ? Mode::kAcknowledge : Mode::kEcho;
    LogAlways("TwoAgent: socket %p receives %Lu bytes", this, total_);
  }
  if (bytes.size() > total_ - received_) {
    Fail("got more than announced");
    return;
  }
  Take(bytes);
  if (mode_ == Mode::kEcho) {
    if (!bytes.empty()) Write(bytes);
  } else if (received_ - acknowledged_ >= kAcknowledgeEvery || received_ == total_) {
    Acknowledge();
  }
  // The opener's release closes the socket afterwards.
  if (received_ == total_ && !finished_) {
    Finish("received " + std::to_string(received_) + " bytes, sha1 " +
           (mode_ == Mode::kEcho ? Digest() : "-"));
  }
}

void TwoAgentStream::Take(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  received_ += bytes.size();
  // Acknowledged bytes are the generated ones the benchmark times, which
  // nobody compares: digesting them would time SHA-1 instead of the tunnel.
  if (mode_ == Mode::kEcho) digest_.Update(bytes.data(), bytes.size());
  if (!Save(bytes)) Fail("cannot save what it received");
}

void TwoAgentStream::Acknowledge() {
  acknowledged_ = received_;
  uint8_t count[8];
  TwoAgentStoreCount(count, received_);
  Write(std::span<const uint8_t>(count, sizeof count));
}

bool TwoAgentStream::Save(std::span<const uint8_t> bytes) {
  if (saveFd_ < 0) return true;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(saveFd_, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

std::string TwoAgentStream::Digest() {
  unsigned char out[Sha1::kDigestSize];
  if (!digest_.Final(out, sizeof out)) return "?";
  return LowerHex(out, sizeof out);
}

void TwoAgentStream::Finish(const std::string& line) {
  finished_ = true;
  CloseSave();
  LogAlways("TwoAgent: socket %p %s", this, line.c_str());
  Report(true);
}

void TwoAgentStream::Fail(const std::string& line) {
  if (finished_) return;
  finished_ = true;
  CloseSave();
  LogAlways("TwoAgent: socket %p %s", this, line.c_str());
  Report(false);
  Release();
}

void TwoAgentStream::Report(bool ok) {
  if (!report_) return;
  PostFunctionToMessageThread([report = std::move(report_), ok] { report(ok); });
  report_ = nullptr;
}

void TwoAgentStream::CloseSave() {
  if (saveFd_ >= 0) close(saveFd_);
  saveFd_ = -1;
}

void TwoAgentStream::Release() {
  if (released_) return;
  released_ = true;
  DeletePipePtr();
}
