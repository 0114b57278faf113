#pragma once

#include <cstdint>

#include "util/QuotaBucket.h"

namespace Quota {

// The base of everything whose bytes the buckets count for statistics (the
// folder transfer, the speed test): its address is its owner key, registered
// in both buckets for its lifetime. Connections bind to it through
// Connection::Request.
//
// Created and destroyed on any thread; the buckets lock for it.
class Transfer {
 public:
  explicit Transfer(const Links& links);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

 private:
  Links links_;
};

struct TransferBytes {
  uint64_t download = 0;
  uint64_t upload = 0;
};

// The owner's bytes in each bucket of the links; 0 for an absent bucket or an
// owner it does not know.
TransferBytes GetTransferBytes(const Links& links, const Transfer* owner);

}  // namespace Quota
