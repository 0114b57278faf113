// 1 GiB through a pair of direct TLS-PSK handlers in memory, as two pipes
// run them: written in 64 KiB pieces at one end, decrypted at the other into
// a 64 KiB receive buffer armed again each time it fills. The encrypting and
// the decrypting side are timed apart, by this thread's CPU time around each
// side's calls. Run by bench/tlspsk-vs-openssl against `openssl speed -evp
// aes-128-gcm` (the suite the default tunnel_ciphers negotiate).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "BenchRatio.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "net/DataPipe.h"
#include "net/DiscoverySettings.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "net/PSKEncryptHandler.h"
#include "net/SyncDiscovery.h"
#include "util/ByteVector.h"

namespace {

constexpr size_t kPieceSize = 65536;
// 1 GiB (QM_BENCH_SCALE divides it), whole pieces.
const size_t kTotal = BenchRatio::Scaled(size_t{1} << 30, kPieceSize) / kPieceSize * kPieceSize;

// One end: its wire bytes collect in wire; plaintext fills buffer through
// the receive continuation, counted in received.
class BenchEnd : public EncryptHandlerReturnPipe {
 public:
  explicit BenchEnd(std::unique_ptr<PSKEncryptHandler> handler) : buffer_(kPieceSize) {
    handler_.reset(static_cast<PSKEncryptHandler*>(handler->CreateDirect(this).release()));
    Arm(&next_);
    receiveContinuation = &next_;
  }

  bool WriteDown(const void* data, size_t length) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    wire.insert(wire.end(), bytes, bytes + length);
    return true;
  }
  void DeliverUp(const void*, size_t length) override { received += length; }
  void OnError() override { failed = true; }

  // Bytes from the peer, through the handshake first as the pipe does.
  void Arrive(ByteVector& bytes) {
    if (ready_) {
      handler_->Decrypt(bytes.data(), bytes.size(), this);
      bytes.clear();
      return;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    bytes.clear();
    if (!handler_->Process(pending_, this, true)) return;
    ready_ = true;
    handler_->Decrypt(pending_.data(), pending_.size(), this);
    pending_.clear();
  }

  PSKEncryptHandler& Handler() { return *handler_; }
  bool Ready() const { return ready_; }

  ByteVector wire;
  uint64_t received = 0;
  bool failed = false;

 private:
  void Arm(SocketPipe::WriteContinue* next) {
    *next = SocketPipe::WriteContinue::Calling<BenchEnd, &BenchEnd::OnFull>(
        std::span<uint8_t>(buffer_.data(), buffer_.size()), this);
  }
  void OnFull(SocketPipe::WriteContinue* record) {
    received += buffer_.size();
    Arm(record);
  }

  std::unique_ptr<PSKEncryptHandler> handler_;
  std::vector<uint8_t> buffer_;
  SocketPipe::WriteContinue next_;
  ByteVector pending_;
  bool ready_ = false;
};

struct SideSeconds {
  double encrypt = 0;
  double decrypt = 0;
  bool ok = false;
};

// One 1 GiB run over a fresh pair of handlers.
SideSeconds RunPair() {
  SideSeconds seconds;
  const auto context = std::make_shared<RunContext>();
  auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  key->SetAllowLegacyPsk(true);
  // The server side finds the key through the folder's registered
  // discovery.
  DiscoverySettings settings(context->settings.Get(), nullptr, 3);
  const auto discovery =
      SyncDiscovery::Create(context, key, nullptr, &settings, false, std::nullopt);
  auto clientHandler = std::make_unique<PSKEncryptHandler>(context, key, PeerID());
  clientHandler->SetServerMode(false);
  auto serverHandler = std::make_unique<PSKEncryptHandler>(context);
  serverHandler->SetServerMode(true);
  BenchEnd client(std::move(clientHandler));
  BenchEnd server(std::move(serverHandler));
  ByteVector none;
  client.Arrive(none);
  for (int round = 0; round < 20 && !(client.Ready() && server.Ready()); ++round) {
    server.Arrive(client.wire);
    client.Arrive(server.wire);
  }
  if (!client.Ready() || !server.Ready()) return seconds;

  const std::vector<uint8_t> piece(kPieceSize, 'p');
  for (size_t sent = 0; sent < kTotal && !client.failed && !server.failed; sent += kPieceSize) {
    const double start = BenchRatio::ThreadCpuSeconds();
    client.Handler().Encrypt(piece.data(), piece.size(), &client);
    const double encrypted = BenchRatio::ThreadCpuSeconds();
    server.Arrive(client.wire);
    seconds.encrypt += encrypted - start;
    seconds.decrypt += BenchRatio::ThreadCpuSeconds() - encrypted;
  }
  seconds.ok = !client.failed && !server.failed && server.received == kTotal;
  return seconds;
}

void BM_TlsPskPair(benchmark::State& state) {
  for (auto _ : state) {
    const SideSeconds seconds = RunPair();
    if (!seconds.ok) {
      state.SkipWithError("the link failed or lost bytes");
      return;
    }
    state.counters["encrypt_bytes_per_second"] = static_cast<double>(kTotal) / seconds.encrypt;
    state.counters["decrypt_bytes_per_second"] = static_cast<double>(kTotal) / seconds.decrypt;
  }
}
BENCHMARK(BM_TlsPskPair)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
