#include "net/KnownHosts.h"

#include <utility>

#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

KnownHosts::KnownHosts(std::shared_ptr<RunContext> runContext)
    : runContext_(std::move(runContext)) {}

void KnownHosts::SetHostList(const std::string& text) {
  static constexpr const char* kSeparators = ",;/\\|!% \t\r\n\v\f";
  hosts_.clear();
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of(kSeparators, start);
    const size_t stop = end == std::string::npos ? text.size() : end;
    if (stop > start) hosts_.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
}

void KnownHosts::Serialize(BencStreamWriter& writer) const {
  writer.AddString("use_known_hosts").AddInt(used_ ? 1 : 0);
}

void KnownHosts::Load(const BencodedDict& record) {
  used_ = record.GetIntAsBool("use_known_hosts", false);
}
