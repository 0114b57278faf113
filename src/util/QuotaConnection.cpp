#include "util/QuotaConnection.h"

namespace Quota {

Connection::Connection(const Links& links, ConnectionClass connectionClass, TransportKind kind)
    : buckets_{links.upload, links.download}, kind_(kind) {
  for (size_t index = 0; index < buckets_.size(); ++index) {
    if (buckets_[index] != nullptr)
      entries_[index] = buckets_[index]->Register(connectionClass, kind);
  }
}

Connection::~Connection() {
  for (size_t index = buckets_.size(); index-- > 0;) {
    if (entries_[index] != nullptr) buckets_[index]->Unregister(entries_[index], kind_);
  }
}

void Connection::Request(const Transfer* owner, bool limited) {
  if (requested_) return;
  requested_ = true;
  for (size_t index = buckets_.size(); index-- > 0;) {
    if (entries_[index] == nullptr) continue;
    if (!limited) buckets_[index]->ExemptUdpCount(entries_[index], kind_);
    buckets_[index]->Request(owner, entries_[index], limited);
  }
}

uint64_t Connection::Available(Direction direction) const {
  const Entry* entry = entries_[Index(direction)];
  return entry == nullptr ? kUnlimited : entry->Available();
}

void Connection::Consume(Direction direction, uint64_t bytes) {
  Entry* entry = entries_[Index(direction)];
  if (entry != nullptr) entry->Consume(bytes);
}

uint64_t Connection::Total(Direction direction) const {
  const Entry* entry = entries_[Index(direction)];
  return entry == nullptr ? 0 : entry->Total();
}

}  // namespace Quota
