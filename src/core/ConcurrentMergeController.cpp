#include "core/ConcurrentMergeController.h"

#include <string>
#include <utility>
#include <vector>

#include "core/PeerMessageConnection.h"
#include "core/PeerMessageConnectionCallback.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

ConcurrentMergeController::ConcurrentMergeController(std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)) {}

ConcurrentMergeController::~ConcurrentMergeController() {
  Clear();
  settings_.reset();
}

uint64_t ConcurrentMergeController::MaxConcurrent() const {
  const TransferSettings& settings = settings_ != nullptr ? *settings_ : TransferSettings::Global();
  // Compared unsigned: a negative setting reads as a very large limit.
  return static_cast<uint32_t>(settings.GetInt(TransferSettings::kMergeMaxConcurrent));
}

bool ConcurrentMergeController::CanStartMerge() const {
  if (exclusiveConnection_ != nullptr) return false;
  return activeCount_ < MaxConcurrent();
}

void ConcurrentMergeController::AddActive(std::shared_ptr<PeerMessageConnection> connection) {
  active_.push_back(Item{BencEntity(BENC_DICT), std::move(connection)});
  ++activeCount_;
}

void ConcurrentMergeController::Enqueue(const BencodedDict& message,
                                        std::shared_ptr<PeerMessageConnection> connection) {
  // The message may view the packet it was read from: the copy owns its
  // bytes.
  BencEntity copy(message.AsEntity());
  copy.MakeOwned();
  queue_.push_back(Item{std::move(copy), std::move(connection)});
  ++queueCount_;
}

bool ConcurrentMergeController::TryTakeExclusive(
    const std::shared_ptr<PeerMessageConnection>& connection) {
  if (exclusiveConnection_ != nullptr && exclusiveConnection_ != connection) return false;
  exclusiveConnection_ = connection;
  return true;
}

bool ConcurrentMergeController::IsExclusive(const PeerMessageConnection* connection) const {
  return exclusiveConnection_ != nullptr && exclusiveConnection_.get() == connection;
}

namespace {

// Removes the first item of the list whose connection it is; whether one was.
template <class List>
bool ConcurrentMergeEraseFirst(List& items, const PeerMessageConnection* connection) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->connection.get() == connection) {
      items.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

void ConcurrentMergeController::FinishMerge(
    const std::shared_ptr<PeerMessageConnection>& connection) {
  // The caller's pointer may be the exclusive member itself.
  const std::shared_ptr<PeerMessageConnection> finished = connection;
  if (finished != nullptr && exclusiveConnection_ == finished) {
    exclusiveConnection_.reset();
    heldMessage_ = BencEntity();
    held_ = false;
  }
  if (ConcurrentMergeEraseFirst(active_, finished.get())) --activeCount_;
  if (ConcurrentMergeEraseFirst(queue_, finished.get())) --queueCount_;
  if (exclusiveConnection_ == nullptr && activeCount_ < MaxConcurrent()) StartNextQueued();
}

void ConcurrentMergeController::StartNextQueued() {
  if (queue_.empty()) return;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  --queueCount_;
  PeerMessageConnectionCallback* listener =
      item.connection != nullptr ? item.connection->GetCallback() : nullptr;
  if (listener != nullptr) listener->OnPeerMessage(item.connection.get(), item.message.AsDict());
}

void ConcurrentMergeController::HoldMessage(BencEntity&& message) {
  if (exclusiveConnection_ == nullptr || held_) ASSERT_FATAL();
  heldMessage_ = std::move(message);
  held_ = true;
}

bool ConcurrentMergeController::SendHeldMessage() {
  if (exclusiveConnection_ == nullptr || !held_) return false;
  exclusiveConnection_->Send(heldMessage_.AsDict());
  heldMessage_ = BencEntity();
  held_ = false;
  return true;
}

bool ConcurrentMergeController::IsIdle() const {
  return exclusiveConnection_ == nullptr && active_.empty() && queue_.empty();
}

void ConcurrentMergeController::CheckExpiredRequests() {
  std::vector<std::shared_ptr<PeerMessageConnection>> connections;
  connections.reserve(active_.size() + queue_.size() + 1);
  for (const Item& item : active_) connections.push_back(item.connection);
  for (const Item& item : queue_) connections.push_back(item.connection);
  if (exclusiveConnection_ != nullptr) connections.push_back(exclusiveConnection_);
  for (const std::shared_ptr<PeerMessageConnection>& connection : connections) {
    if (connection == nullptr || connection->GetCallback() != nullptr) continue;
    LogDebug(LogCategory::kMergeController, "%s - request[%p] is closed", "CheckExpiredRequests",
             static_cast<const void*>(connection.get()));
    FinishMerge(connection);
  }
}

void ConcurrentMergeController::Clear() {
  // Closing may call back into the transfer; the lists are taken first.
  std::list<Item> active = std::move(active_);
  std::list<Item> queue = std::move(queue_);
  active_.clear();
  queue_.clear();
  activeCount_ = 0;
  queueCount_ = 0;
  exclusiveConnection_.reset();
  heldMessage_ = BencEntity();
  held_ = false;
  for (Item& item : active) {
    if (item.connection != nullptr) item.connection->Close();
  }
  for (Item& item : queue) {
    if (item.connection != nullptr) item.connection->Close();
  }
}

void ConcurrentMergeController::GetDebugInfo(BencodedDict& out) const {
  out.InsertInt64("active_size", static_cast<int64_t>(activeCount_));
  out.InsertInt64("queue_size", static_cast<int64_t>(queueCount_));
  std::string address;
  FormatString(address, "%p", static_cast<const void*>(exclusiveConnection_.get()));
  out.InsertString("exclusive_merge_connection", address);
}
