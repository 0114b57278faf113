// The APIv1 preference methods.
#include "api/desktop/SyncApi.h"

#include "util/BencEntity.h"

namespace SyncApi {

// Not part of this build yet: answers as an unknown method (the code stays 1).
QM_COROUTINE CoTask::BaseTask<std::suspend_never> SetPrefs(const BencEntity*, std::string&,
                                                           int32_t& error, CoUtil::Scheduler&) {
  error = kInvalidMethod;
  co_return;
}

}  // namespace SyncApi
