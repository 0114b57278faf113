#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/ByteVector.h"

class BaseTransfer;
class BencEntity;

namespace SyncApi {

// How an APIv1 call names one folder or transfer job: by id, by a secret or
// a Base32 share id, or by the console's job and job run ids (optionally
// with a path whose end must be the folder's name). The first rule that
// applies decides. Found transfers are borrowed for the handler's call.
//
// Threads: the core thread, under the core lock.
class TransferLocator {
 public:
  enum class Kind { kNone, kId, kShareId, kJob };

  static TransferLocator FromParams(const BencEntity& params);

  // The first match among the core manager's sync folders, or its jobs.
  BaseTransfer* FindFolder() const;
  BaseTransfer* FindJob() const;
  BaseTransfer* FindIn(const std::vector<BaseTransfer*>& transfers) const;
  bool Matches(const BaseTransfer& transfer) const;

  Kind GetKind() const { return kind_; }

 private:
  Kind kind_ = Kind::kNone;
  int64_t id_ = 0;
  ByteVector shareId_;
  int64_t jobId_ = 0;
  int64_t jobRunId_ = 0;
  bool hasSuffix_ = false;
  std::string suffix_;
};

// FromParams, then FindFolder.
BaseTransfer* FindFolderByParams(const BencEntity& params);
// FromParams, then FindFolder, then FindJob.
BaseTransfer* FindTransferByParams(const BencEntity& params);

}  // namespace SyncApi
