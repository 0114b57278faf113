#include "fs/Worker.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "fs/jobs-monitor/JobActivityInfo.h"
#include "logging/Log.h"

namespace Worker {

const char* Job::GetName() const {
  // The monitor asks from the core thread while the job may run elsewhere:
  // the name is made once, whoever asks first.
  std::call_once(nameOnce_, [this] {
    const char* mangled = typeid(*this).name();
    if (*mangled == '*') ++mangled;
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    name_ = (status == 0 && demangled != nullptr) ? demangled : mangled;
    std::free(demangled);
  });
  return name_.c_str();
}

void Job::SetActivity(int32_t activity, const std::weak_ptr<JobActivityMonitor>& monitor) {
  if (activity == JobActivityInfo::kNone) return;
  if (activity_ == JobActivityInfo::kNone || activity_ == JobActivityInfo::kDetectStuck) {
    activity_ = activity;
    if (monitor_.expired()) monitor_ = monitor;
    return;
  }
  if (activity == JobActivityInfo::kDetectStuck || activity == activity_) return;
  LogAlways("Attempt to change activity from %s(%d) to %s(%d)",
            JobActivityInfo::Get(activity_).name, activity_, JobActivityInfo::Get(activity).name,
            activity);
}

std::shared_ptr<JobActivityMonitor> Job::GetActivityMonitor() const {
  if (activity_ == JobActivityInfo::kNone) return nullptr;
  return monitor_.lock();
}

}  // namespace Worker
