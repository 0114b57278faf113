#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/UnexpectedErrors.h"
#include "logging/Log.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"

// Carries many virtual sockets over one pipe chain: every packet on the
// chain names its connection by a key (Traits::Key), and the template keeps
// the table from key to socket, reads headers, steers each data packet's
// payload straight into the read target of its socket, and spreads state
// changes and errors between the chain and the sockets.
//
// Derived supplies the header parser (OnHeader, called with a whole header in
// HeaderBytes()), which dispatches to the generic handlers below, the writer
// of close packets (SendClose) and the log line of a packet for an unknown
// connection (LogUnknownConnection). Traits supplies the header size, the
// key and the socket class (a VirtualSocketDataPipe with GetKey()).
//
// Threads: the socket table, the receive engine and the state handling run on
// the pool's network thread; the id set is touched on any thread, only under
// idLock_, which is held around nothing else.
template <typename Base, typename Traits, typename Derived>
class MultiplexorConnection : public Base {
 public:
  using Key = typename Traits::Key;
  using Socket = typename Traits::Socket;
  using State = DataPipe::State;
  static constexpr size_t kHeaderSize = Traits::kHeaderSize;
  // A payload nobody takes is skipped; a larger one is a broken stream.
  static constexpr uint64_t kMaxSkippedPayload = 33554432;
  // Traits with kSocketTakesPayload hand each payload piece to the socket's
  // own DataPipeOnDataStart instead of into its read target.
  static constexpr bool kSocketTakesPayload = requires { Traits::kSocketTakesPayload; };

  template <typename... Args>
  explicit MultiplexorConnection(Args&&... args) : Base(std::forward<Args>(args)...) {
    // The sockets inside close with the multiplexor at once.
    this->SetGracefulClosing(false);
  }

  // The receive engine: consumes the whole offer. The lower pipe's read
  // target stays empty: headers are collected here and payload is copied
  // from the offer into its socket's target, so the lower pipe always comes
  // back here.
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override {
    *next = SocketPipe::WriteContinue();
    if (this->GetState() >= DataPipe::kError) step_ = Step::kDrain;
    while (!received->empty()) {
      switch (step_) {
        case Step::kHeader:
        case Step::kCollect:
          Collect(received);
          break;
        case Step::kPayload:
          DeliverPayload(received);
          break;
        case Step::kSkip: {
          const size_t count =
              static_cast<size_t>(std::min<uint64_t>(remaining_, received->size()));
          *received = received->subspan(count);
          remaining_ -= count;
          if (remaining_ == 0) ReadNextHeader();
          break;
        }
        case Step::kDrain:
          *received = std::span<uint8_t>();
          break;
      }
    }
  }

  // From a socket (caller): past ready, the socket leaves the table and the
  // remote is told once. Without a caller: the multiplexor's own state.
  void SetState(DataPipe* caller, State state, const DataPipeError& error) override {
    if (caller != nullptr && caller != this) {
      if (state <= DataPipe::kReady) return;
      auto* socket = static_cast<Socket*>(caller);
      const Key key = socket->GetKey();
      if (DetachSocket(socket)) Self()->SendClose(key);
      return;
    }
    if (state == DataPipe::kClosing)
      CloseAllSockets(DataPipe::kError, DataPipeError(SE_CONNECTION_EOF));
    Base::SetState(caller, state, error);
  }

  void Close() override {
    if (this->GetError().code == SE_NO_ERROR)
      this->MutableError() = DataPipeError(SE_CONNECTION_EOF);
    CloseAllSockets(DataPipe::kError, this->GetError());
    Base::Close();
  }

  // The chain's state. A chain that reports closed with sockets left closes
  // them with the error first: a peer's disconnect reaches every socket.
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override {
    if (state == DataPipe::kClosed) {
      if (!table_.empty()) {
        DataPipeError closing = error.code != SE_NO_ERROR ? error : this->GetError();
        if (closing.code == SE_NO_ERROR) closing = DataPipeError(SE_CONNECTION_EOF);
        CloseAllSockets(DataPipe::kError, closing);
      }
      this->ResetTimeoutNT();
      return Base::DataPipeOnState(reporter, state, error);
    }
    const State old = Base::DataPipeOnState(reporter, state, error);
    if (state <= std::max(old, DataPipe::kConnected)) return old;
    if (state == DataPipe::kReady) {
      for (Socket* socket : Sockets()) socket->DataPipeOnState(this, DataPipe::kReady, error);
      return old;
    }
    // Error or closing below: every socket fails with the chain's error (the
    // sockets' owners close them).
    CloseAllSockets(DataPipe::kError, this->GetError());
    if (step_ != Step::kPayload) step_ = Step::kDrain;
    return old;
  }

  // ---- Network thread.
  size_t SocketCount() const { return table_.size(); }
  Socket* FindSocket(Key key) {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : it->second;
  }

  // ---- Any thread, under the id mutex.
  bool IsIdInUse(Key key) {
    std::lock_guard<std::mutex> hold(idLock_);
    return ids_.count(key) != 0;
  }

 protected:
  const uint8_t* HeaderBytes() const { return header_; }
  // The second of the pool, for the sockets' activity.
  int64_t PoolSecondNow() const { return this->GetPool()->CurrentSecond(); }

  // ---- The generic handling of a parsed header (Derived's parser).
  void OnDataHeader(Key key, uint64_t length, uint8_t type) {
    receiver_ = nullptr;
    Socket* socket = Find(key, type);
    if (socket == nullptr || socket->GetState() > DataPipe::kReady) {
      SkipPayload(length);
      return;
    }
    socket->SetActivityTime(PoolSecondNow());
    if (length == 0) {
      ReadNextHeader();
      return;
    }
    receiver_ = socket;
    remaining_ = length;
    step_ = Step::kPayload;
  }

  void OnAcceptHeader(Key key, uint64_t length, uint8_t type) {
    // The accept counts as the connection's first activity.
    if (Socket* socket = Find(key, type); socket != nullptr) {
      socket->SetActivityTime(PoolSecondNow());
      socket->DataPipeOnState(this, DataPipe::kConnected, DataPipeError());
    }
    SkipPayload(length);
  }

  void OnCloseHeader(Key key, uint64_t length, uint8_t type) {
    if (Socket* socket = Find(key, type); socket != nullptr) {
      DetachSocket(socket);
      socket->DataPipeOnState(this, DataPipe::kError, DataPipeError(SE_CONNECTION_EOF));
    }
    SkipPayload(length);
  }

  // Payload nobody takes is dropped unread, then the next header follows.
  void SkipPayload(uint64_t length) {
    if (length > kMaxSkippedPayload) {
      RaiseStreamError(SE_NET_STREAM_ERROR, "MultiplexorConnection", "Packet too large");
      return;
    }
    if (length == 0) {
      ReadNextHeader();
      return;
    }
    remaining_ = length;
    step_ = Step::kSkip;
  }

  // The next bytes (target's size) go into target; then Derived's
  // OnCollected runs.
  void CollectInto(std::span<uint8_t> target) {
    collectTarget_ = target;
    collected_ = 0;
    step_ = Step::kCollect;
  }

  // In error the rest of the stream is drained so that the chain below
  // never stalls; none of it reaches a socket.
  void ReadNextHeader() {
    collected_ = 0;
    step_ = this->GetState() >= DataPipe::kError ? Step::kDrain : Step::kHeader;
  }

  // Every protocol error: the fault-injection point, then the error raised
  // on the multiplexor; the stream drains from here.
  void RaiseStreamError(SYNC_ERROR code, const char* component, const char* message) {
    UnexpectedErrors::Check(UnexpectedErrors::kTunnel);
    step_ = Step::kDrain;
    this->DataPipeRaiseError(DataPipeError::WithText(code, component, message));
  }

  // ---- The socket table (network thread).
  void InsertSocket(Key key, Socket* socket) { table_[key] = socket; }
  std::vector<Socket*> Sockets() const {
    std::vector<Socket*> sockets;
    sockets.reserve(table_.size());
    for (const auto& [key, socket] : table_) sockets.push_back(socket);
    return sockets;
  }

  // Unlinks the socket: a payload still coming for it is skipped, it leaves
  // the table (true when it was there) and its id is free again.
  bool DetachSocket(Socket* socket) {
    if (socket == receiver_) {
      receiver_ = nullptr;
      if (step_ == Step::kPayload) step_ = Step::kSkip;
    }
    if (socket == cached_) cached_ = nullptr;
    socket->ClearNext();
    const Key key = socket->GetKey();
    bool inTable = false;
    if (auto it = table_.find(key); it != table_.end() && it->second == socket) {
      table_.erase(it);
      inTable = true;
      // Derived may count its sockets: it hears each one leave the table.
      if constexpr (requires { Self()->OnSocketDetached(socket); })
        Self()->OnSocketDetached(socket);
    }
    ReleaseId(key);
    return inTable;
  }

  void CloseAllSockets(State state, const DataPipeError& error) {
    while (!table_.empty()) {
      Socket* socket = table_.begin()->second;
      DetachSocket(socket);
      socket->DataPipeOnState(this, state, error);
    }
  }

  // ---- The id set (any thread).
  // False when the key is in use already.
  bool TryReserveId(Key key) {
    std::lock_guard<std::mutex> hold(idLock_);
    return ids_.insert(key).second;
  }
  void ReleaseId(Key key) {
    std::lock_guard<std::mutex> hold(idLock_);
    ids_.erase(key);
  }
  // Draws keys until one is free and reserves it; a side that has used up
  // its half of the id space is a programming error.
  template <typename Generator>
  Key ReserveNewId(Generator&& generate) {
    std::lock_guard<std::mutex> hold(idLock_);
    for (uint64_t draws = 0; draws < 0x80000000ULL; ++draws) {
      const Key key = generate();
      if (ids_.insert(key).second) return key;
    }
    ASSERT_FATAL();
    return Key();
  }

 private:
  enum class Step : uint8_t { kHeader, kCollect, kPayload, kSkip, kDrain };

  Derived* Self() { return static_cast<Derived*>(this); }

  // The last lookup first: data comes in runs on one connection.
  Socket* Find(Key key, uint8_t type) {
    if (cached_ != nullptr && cachedKey_ == key) return cached_;
    auto it = table_.find(key);
    if (it == table_.end()) {
      Self()->LogUnknownConnection(type, key);
      return nullptr;
    }
    cached_ = it->second;
    cachedKey_ = key;
    return cached_;
  }

  // A header, or the bytes Derived asked for with CollectInto.
  void Collect(std::span<uint8_t>* received) {
    const bool header = step_ == Step::kHeader;
    std::span<uint8_t> target = header ? std::span<uint8_t>(header_, kHeaderSize) : collectTarget_;
    const size_t count = std::min(target.size() - collected_, received->size());
    std::copy_n(received->data(), count, target.data() + collected_);
    collected_ += count;
    *received = received->subspan(count);
    if (collected_ < target.size()) return;
    collected_ = 0;
    if (header) {
      Self()->OnHeader();
    } else {
      Self()->OnCollected();
    }
  }

  // Copies payload into the receiving socket's read target, running its
  // continuation whenever the target is full; without a target the bytes
  // go to the pipe above the socket. A chain that takes nothing has the rest
  // of the payload skipped.
  void DeliverPayload(std::span<uint8_t>* received) {
    while (step_ == Step::kPayload && remaining_ > 0 && !received->empty()) {
      Socket* socket = receiver_;
      if (socket->GetState() > DataPipe::kReady) {
        receiver_ = nullptr;
        step_ = Step::kSkip;
        return;
      }
      const size_t limit = static_cast<size_t>(std::min<uint64_t>(remaining_, received->size()));
      if constexpr (kSocketTakesPayload) {
        // Sockets with a receive budget of their own take every byte (and
        // buffer what they cannot pass up yet).
        std::span<uint8_t> part = received->first(limit);
        socket->DataPipeOnDataStart(this, &part, &socket->NextWrite());
        *received = received->subspan(limit);
        remaining_ -= limit;
        continue;
      }
      SocketPipe::WriteContinue& target = socket->NextWrite();
      if (!target.destination.empty()) {
        const size_t count = std::min(limit, target.destination.size());
        std::copy_n(received->data(), count, target.destination.data());
        target.Advance(count);
        *received = received->subspan(count);
        remaining_ -= count;
        if (target.destination.empty() && target.HasContinuation()) target.Call();
        continue;
      }
      std::span<uint8_t> part = received->first(limit);
      if (DataPipe* upper = socket->GetUpper(); upper != nullptr) {
        upper->DataPipeOnDataStart(socket, &part, &target);
      } else {
        part = std::span<uint8_t>();
      }
      const size_t used = limit - part.size();
      *received = received->subspan(used);
      remaining_ -= used;
      if (used == 0 && socket->NextWrite().destination.empty()) {
        receiver_ = nullptr;
        step_ = Step::kSkip;
        return;
      }
    }
    if (step_ == Step::kPayload && remaining_ == 0) {
      receiver_ = nullptr;
      ReadNextHeader();
    }
  }

  std::unordered_map<Key, Socket*> table_;
  Socket* cached_ = nullptr;
  Key cachedKey_{};
  std::mutex idLock_;
  std::unordered_set<Key> ids_;
  uint8_t header_[kHeaderSize] = {};
  std::span<uint8_t> collectTarget_;
  size_t collected_ = 0;
  Step step_ = Step::kHeader;
  Socket* receiver_ = nullptr;
  uint64_t remaining_ = 0;
};
