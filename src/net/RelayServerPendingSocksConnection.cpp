#include "net/RelayServerPendingSocksConnection.h"

#include <utility>

#include "core/SyncError.h"

namespace RelayServer {

namespace {

constexpr size_t kPendingSocksBlocks = 2;
constexpr uint64_t kPendingSocksBlockSize = 32768;

}  // namespace

PendingSocksConnection::PendingSocksConnection(ConnectionPool* pool, const SockAddr& reply,
                                               McExpectedLocation location, EndFunction end)
    : DataPipe(pool, false),
      queue_("RelayServer/PendingSocksConnection", nullptr, kPendingSocksBlocks,
             kPendingSocksBlockSize),
      location_(location),
      reply_(reply),
      end_(std::move(end)) {
  MutableError().component = "RelayServer::PendingSocksConnection";
}

bool PendingSocksConnection::Write(std::span<const uint8_t> bytes) {
  if (attached_) return GetState() <= kReady && DataPipe::Write(bytes);
  if (GetState() > kReady) return false;
  if (!queue_.Append(bytes.data(), bytes.size())) {
    // The console would get the stream with a gap in it.
    DataPipeRaiseError(DataPipeError::WithText(SE_NOT_ENOUGH_MEMORY, "Out of memory", ""));
    return false;
  }
  return true;
}

bool PendingSocksConnection::Write(PacketSpan&& span) {
  const bool written = Write(std::span<const uint8_t>(span.data, span.length));
  span.owner.Release();
  return written;
}

void PendingSocksConnection::AttachTo(DataPipe* tunnel) {
  attached_ = true;
  const bool connected = tunnel->GetState() == kConnected || tunnel->GetState() == kReady;
  BindWithNextNT(tunnel);
  if (!connected) {
    // Without its start the stream would mean something else to the
    // console: neither side is used.
    queue_.Clear();
    DataPipeRaiseError(DataPipeError::WithText(
        SE_NET_STREAM_ERROR, "RelayServer::PendingSocksConnection", "tunnel not connected"));
    return;
  }
  while (PacketSpan* entry = queue_.Front()) {
    const size_t length = entry->length;
    DataPipe::Write(std::span<const uint8_t>(entry->data, length));
    queue_.Consume(length);
  }
}

void PendingSocksConnection::Ended() {
  queue_.Clear();
  if (end_ == nullptr) return;
  EndFunction end = std::move(end_);
  end_ = nullptr;
  end(this);
}

void PendingSocksConnection::SetState(DataPipe* caller, State state, const DataPipeError& error) {
  if (GetState() <= kReady && state > kReady) Ended();
  DataPipe::SetState(caller, state, error);
}

DataPipe::State PendingSocksConnection::DataPipeOnState(DataPipe* reporter, State state,
                                                        const DataPipeError& error) {
  if (state == kClosed) return DataPipe::DataPipeOnState(reporter, state, error);
  const State old = DataPipe::DataPipeOnState(reporter, state, error);
  if (old <= kReady && state > kReady) Ended();
  return old;
}

}  // namespace RelayServer
