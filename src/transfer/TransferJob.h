#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "transfer/BaseTransfer.h"

class BencodedDict;
class DiskIO;
class FolderKey;
class RunContext;
class ScriptLauncher;

// A transfer job of the management console. So far what the core manager
// reads of one (its expiration) and the creation entry point, which does not
// make jobs yet.
class TransferJob : public BaseTransfer {
 public:
  enum Type : int32_t {
    kMaster = 0,
    kContinuousMaster = 1,
    kSlave = 2,
    kScriptOnly = 3,
  };

  // What a new job is made from.
  struct Params {
    std::shared_ptr<RunContext> runContext;
    int32_t type = kMaster;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<DiskIO> diskIO;
    std::string path;
    std::shared_ptr<ScriptLauncher> scriptLauncher;
    // The job's settings; may be null.
    const BencodedDict* settings = nullptr;
  };

  // A new, unregistered job of the type. So far none: the reason goes to
  // error (SE_SM_NOT_INITIALIZED) and to the log.
  static std::unique_ptr<TransferJob> Create(const Params& params, ErrorInfo& error);

  // When the job expires (its "expiration").
  int64_t GetExpiration() const { return expiration_; }

 protected:
  explicit TransferJob(int64_t expiration) : BaseTransfer(kTransferJob), expiration_(expiration) {}

 private:
  int64_t expiration_;
};
