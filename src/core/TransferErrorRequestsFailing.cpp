#include "core/TransferErrorRequestsFailing.h"

#include <set>

#include "core/FolderState.h"

TransferErrorRequestsFailing::TransferErrorRequestsFailing()
    : TransferError(kScopeNotCritical, SE_NET_TIMEOUT, std::string()) {}

int32_t TransferErrorRequestsFailing::Refresh(BaseTransfer*, bool) {
  return requests_.empty() ? kRefreshDrop : kRefreshUnchanged;
}

bool TransferErrorRequestsFailing::IsSame(const std::shared_ptr<BaseTransferError>& other) const {
  return other.get() == this;
}

int32_t TransferErrorRequestsFailing::MergeFrom(const std::shared_ptr<BaseTransferError>& other) {
  return other.get() == this ? kNothingToTake : kNotMerged;
}

bool TransferErrorRequestsFailing::Add(uint64_t request, const std::string& name,
                                       const std::string& cause) {
  const Failing failing{name, cause};
  const auto [at, added] = requests_.emplace(request, failing);
  if (!added && at->second == failing) return false;
  at->second = failing;
  UpdateText();
  return true;
}

bool TransferErrorRequestsFailing::Remove(uint64_t request) {
  if (requests_.erase(request) == 0) return false;
  UpdateText();
  return true;
}

void TransferErrorRequestsFailing::UpdateText() {
  // Parts of one file are one name; each cause is said once.
  std::set<std::string> names;
  std::set<std::string> causes;
  for (const auto& [request, failing] : requests_) {
    names.insert(failing.name);
    causes.insert(failing.cause);
  }
  std::string joined;
  size_t written = 0;
  for (const std::string& name : names) {
    if (written == kNamesShown) break;
    if (written != 0) joined += ", ";
    joined += "'" + name + "'";
    ++written;
  }
  const size_t more = names.size() - written;
  std::string said;
  for (const std::string& cause : causes) said += (said.empty() ? "" : "; ") + cause;
  text_ = "Requests for " + joined + (more != 0 ? " and " + std::to_string(more) + " more" : "") +
          " keep failing (" + said + "), trying again";
}

namespace {

std::shared_ptr<TransferErrorRequestsFailing> FindListed(const FolderState& state) {
  for (const std::shared_ptr<BaseTransferError>& error : state.GetErrorList()) {
    if (auto listed = std::dynamic_pointer_cast<TransferErrorRequestsFailing>(error)) {
      return listed;
    }
  }
  return nullptr;
}

}  // namespace

void ReportRequestFailing(FolderState& state, uint64_t request, const std::string& name,
                          const std::string& cause) {
  if (auto listed = FindListed(state)) {
    if (listed->Add(request, name, cause)) state.UpdateError(listed);
    return;
  }
  // Filled before it is added, so that its announcement names the file.
  auto error = std::make_shared<TransferErrorRequestsFailing>();
  error->Add(request, name, cause);
  state.AddError(error);
}

void ClearRequestFailing(FolderState& state, uint64_t request) {
  const std::shared_ptr<TransferErrorRequestsFailing> listed = FindListed(state);
  if (listed == nullptr || !listed->Remove(request)) return;
  if (listed->IsActive()) {
    state.UpdateError(listed);
    return;
  }
  state.RemoveErrorsIf(
      [&listed](const BaseTransferError& error) { return &error == listed.get(); });
}
