#include "cloud/azure-files/AfCredentials.h"

#include "cloud/util/CloudEndpoints.h"

AfCredentials::AfCredentials() : AzureAccountCredentials(CloudEndpoints::kAzureFiles) {}

AfCredentials::AfCredentials(const BencodedDict& console) : AfCredentials() {
  ReadConsole(console);
}

AfCredentials AfCredentials::Extend(const AfCredentials& account, const std::string& shareKey) {
  AfCredentials copy(account);
  copy.ExtendTo(shareKey);
  return copy;
}
