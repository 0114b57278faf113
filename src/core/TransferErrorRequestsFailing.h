#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/TransferError.h"

class FolderState;

// Requests of the folder that failed and are being tried again, each under
// the name of the file it is for and with the cause of its last failure (a
// time-out, the service's refusal, a reset, an answer cut short or too
// long): shown from a request's first failure until it ends, so that a
// service that stalls or refuses one object is seen at once, not only after
// the request's last try. Not critical: the folder goes on with everything
// else. Core thread only.
class TransferErrorRequestsFailing : public TransferError {
 public:
  // The names the text quotes; the others are counted.
  static constexpr size_t kNamesShown = 3;

  TransferErrorRequestsFailing();

  bool IsActive() const override { return !requests_.empty() && TransferError::IsActive(); }
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  bool IsSame(const std::shared_ptr<BaseTransferError>& other) const override;
  // Nothing merges into it: its requests come and go one by one.
  int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other) override;
  // Never saved: a request does not outlive the agent.
  bool IsPersistent() const override { return false; }

  // True when the request is new here or its name or cause changed.
  bool Add(uint64_t request, const std::string& name, const std::string& cause);
  // True when the request was listed.
  bool Remove(uint64_t request);

 private:
  struct Failing {
    std::string name;
    std::string cause;
    bool operator==(const Failing&) const = default;
  };

  void UpdateText();

  std::map<uint64_t, Failing> requests_;
};

// The request (a mark unique in the agent) failed for cause and is tried
// again: the folder's status names it.
void ReportRequestFailing(FolderState& state, uint64_t request, const std::string& name,
                          const std::string& cause);
// The request ended, however: the folder's status no longer names it.
void ClearRequestFailing(FolderState& state, uint64_t request);
