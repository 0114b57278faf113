#include <memory>
#include <string>

#include "orx/ManagedClient.h"
#include "orx/McWitness.h"
#include "orx/actions/MCActionsHandler.h"
#include "util/BencodedDict.h"

bool MCActionsHandler::ActionElectedClusterLeader(const std::string&, const BencodedDict& message) {
  const std::shared_ptr<ManagedClient> client = client_.lock();
  if (client == nullptr) return false;
  McWitness::ProcessElectedClusterLeader(message);
  return true;
}
