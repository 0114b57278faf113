#include "core/TransferErrorTimedOut.h"

#include <set>

#include "core/FolderState.h"

TransferErrorRequestsTimedOut::TransferErrorRequestsTimedOut()
    : TransferError(kScopeNotCritical, SE_NET_TIMEOUT, std::string()) {}

int32_t TransferErrorRequestsTimedOut::Refresh(BaseTransfer*, bool) {
  return requests_.empty() ? kRefreshDrop : kRefreshUnchanged;
}

bool TransferErrorRequestsTimedOut::IsSame(const std::shared_ptr<BaseTransferError>& other) const {
  return other.get() == this;
}

int32_t TransferErrorRequestsTimedOut::MergeFrom(const std::shared_ptr<BaseTransferError>& other) {
  return other.get() == this ? kNothingToTake : kNotMerged;
}

bool TransferErrorRequestsTimedOut::Add(uint64_t request, const std::string& name) {
  const auto [at, added] = requests_.emplace(request, name);
  if (!added && at->second == name) return false;
  at->second = name;
  UpdateText();
  return true;
}

bool TransferErrorRequestsTimedOut::Remove(uint64_t request) {
  if (requests_.erase(request) == 0) return false;
  UpdateText();
  return true;
}

void TransferErrorRequestsTimedOut::UpdateText() {
  // Parts of one file are one name.
  std::set<std::string> names;
  for (const auto& [request, name] : requests_) names.insert(name);
  std::string joined;
  size_t written = 0;
  for (const std::string& name : names) {
    if (written == kNamesShown) break;
    if (written != 0) joined += ", ";
    joined += "'" + name + "'";
    ++written;
  }
  const size_t more = names.size() - written;
  text_ = "Requests for " + joined + (more != 0 ? " and " + std::to_string(more) + " more" : "") +
          " timed out, trying again";
}

namespace {

std::shared_ptr<TransferErrorRequestsTimedOut> FindListed(const FolderState& state) {
  for (const std::shared_ptr<BaseTransferError>& error : state.GetErrorList()) {
    if (auto listed = std::dynamic_pointer_cast<TransferErrorRequestsTimedOut>(error)) {
      return listed;
    }
  }
  return nullptr;
}

}  // namespace

void ReportRequestTimedOut(FolderState& state, uint64_t request, const std::string& name) {
  if (auto listed = FindListed(state)) {
    if (listed->Add(request, name)) state.UpdateError(listed);
    return;
  }
  // Filled before it is added, so that its announcement names the file.
  auto error = std::make_shared<TransferErrorRequestsTimedOut>();
  error->Add(request, name);
  state.AddError(error);
}

void ClearRequestTimedOut(FolderState& state, uint64_t request) {
  const std::shared_ptr<TransferErrorRequestsTimedOut> listed = FindListed(state);
  if (listed == nullptr || !listed->Remove(request)) return;
  if (listed->IsActive()) {
    state.UpdateError(listed);
    return;
  }
  state.RemoveErrorsIf(
      [&listed](const BaseTransferError& error) { return &error == listed.get(); });
}
