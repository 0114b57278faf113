/*
 * Measures how fast a TLS-PSK handler encrypts in memory. Setup builds a client and a server over
 * one throwaway key and one shared storage pipe, then starts a thread. That thread completes the
 * handshake through the pipe and times the client alone encrypting blocks. The rate reaches the
 * core thread through result_, guarded by the done_ flag.
 */
#include <chrono>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/EncryptHandler.h"
#include "net/EncryptHandlerStoragePipe.h"
#include "net/NetSpeedTest.h"
#include "util/TimeBase.h"

NetSpeedTest::EncryptHandlerTest::EncryptHandlerTest() = default;

NetSpeedTest::EncryptHandlerTest::~EncryptHandlerTest() {
  // Destroying a running thread would end the process: the owner stops it.
  if (thread_.joinable()) ASSERT_FATAL();
}

bool NetSpeedTest::EncryptHandlerTest::Setup(const std::shared_ptr<RunContext>& context) {
  // An earlier run must be joined first, because its thread uses the handlers and the pipe
  // replaced below.
  Stop();
  std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  if (key == nullptr) return false;
  // Nobody issues console tokens for a key made here.
  key->SetAllowLegacyPsk(true);
  storage_ = std::make_unique<EncryptHandlerStoragePipe>();
  auto direct = [&](bool server) -> std::unique_ptr<EncryptHandler> {
    std::unique_ptr<EncryptHandler> handler =
        EncryptHandler::Create(context, key, PeerID::GetCurrent(), TRANSPORT::TCP, true, server);
    return handler != nullptr ? handler->CreateDirect(storage_.get()) : nullptr;
  };
  client_ = direct(false);
  server_ = direct(true);
  if (client_ == nullptr || server_ == nullptr) {
    LogDebug(LogCategory::kFiles, "NET_SPEED: no direct TLS-PSK handler for the benchmark");
    client_.reset();
    server_.reset();
    return false;
  }
  // Stop above left stop_ set, so it is reset before the thread starts; clearing done_ drops an
  // earlier result that was not taken.
  stop_.store(stopAtStart_);
  done_.store(false);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void NetSpeedTest::EncryptHandlerTest::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::optional<uint64_t> NetSpeedTest::EncryptHandlerTest::TakeResult() {
  // The exchange hands a result out once, and its acquire pairs with the release store in Run,
  // making the plain result_ visible here.
  if (!done_.exchange(false, std::memory_order_acquire)) return std::nullopt;
  return result_;
}

bool NetSpeedTest::EncryptHandlerTest::StorageFailed() const {
  return storage_ != nullptr && storage_->HasFailed();
}

bool NetSpeedTest::EncryptHandlerTest::Handshake() {
  ByteVector none;
  // The client speaks first: processing empty input makes it put its opening bytes into the pipe
  // for the server.
  client_->Process(none, storage_.get(), true);
  bool clientDone = false;
  bool serverDone = false;
  while (!stop_.load() && !(clientDone && serverDone)) {
    if (storage_->HasFailed()) return false;
    bool moved = false;
    if (!serverDone) {
      ByteVector fromClient = storage_->TakeStored();
      moved = !fromClient.empty();
      serverDone = server_->Process(fromClient, storage_.get(), true);
      // With the client finished, only the server is still waiting, so a round that brings it no
      // bytes cannot get further.
      if (clientDone) {
        if (!moved) return false;
        continue;
      }
    }
    ByteVector fromServer = storage_->TakeStored();
    moved = moved || !fromServer.empty();
    clientDone = client_->Process(fromServer, storage_.get(), true);
    // Neither side had anything for the other: the handshake is stuck.
    if (!moved && !(clientDone && serverDone)) return false;
  }
  return !stop_.load() && !storage_->HasFailed();
}

void NetSpeedTest::EncryptHandlerTest::Run() {
  const bool shaken = Handshake();
  // Nothing empties the pipe in the timed loop, so it is told to stop storing before the bulk
  // encryption.
  storage_->SetStoring(false);
  if (!shaken) return;
  const int64_t start = GetMonotonicNanoseconds();
  std::vector<uint8_t> buffer(kBlockSize * kBlocks, 0x5A);
  uint64_t blocks = 0;
  int64_t elapsed = 0;
  while (!stop_.load()) {
    elapsed = GetMonotonicNanoseconds() - start;
    if (elapsed > kRunNanoseconds) break;
    // The blocks cycle through the buffer: with ten blocks, block 12 is read at offset 2 *
    // 1048576.
    client_->Encrypt(buffer.data() + (blocks % kBlocks) * kBlockSize, kBlockSize, storage_.get());
    ++blocks;
  }
  if (stop_.load() || elapsed <= 0) return;
  // Dividing by the real elapsed time allows for the last block overrunning the limit: 500 blocks
  // in 1.25 s give 419430400 bytes per second.
  result_ = static_cast<uint64_t>(static_cast<double>(blocks * kBlockSize) * 1e9 /
                                  static_cast<double>(elapsed));
  done_.store(true, std::memory_order_release);
}
