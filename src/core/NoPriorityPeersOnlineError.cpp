#include "core/NoPriorityPeersOnlineError.h"

#include "util/BencodedDict.h"

NoPriorityPeersOnlineError::NoPriorityPeersOnlineError(bool severalServers)
    : CoreError(kCode, std::string(), kDelaySeconds), severalServers_(severalServers) {
  SetPriority(kPriority);
}

std::string NoPriorityPeersOnlineError::GetMessage() const {
  return severalServers_ ? "The Agent cannot reach the configured main servers"
                         : "The Agent cannot reach the configured main server";
}

void NoPriorityPeersOnlineError::WriteExtraInfo(BencodedDict& dict) const {
  dict.InsertString("url", kHelpUrl);
}
