#include "cloud/azure/AzCredentials.h"

#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudUtil.h"

AzCredentials::AzCredentials() : AzureAccountCredentials(CloudEndpoints::kAzureBlob) {}

AzCredentials::AzCredentials(const BencodedDict& console) : AzCredentials() {
  ReadConsole(console);
  // The host itself, not a prefix: "127.0.0.1.example.org" is somebody
  // else's machine and must not get the published key over plain http.
  if (account == CloudEndpoints::kEmulatorAccount &&
      key.Text() == CloudEndpoints::kEmulatorAccountKey && CloudUtil::IsEndpoint(endpoint, false) &&
      CloudUtil::EndpointHost(endpoint) == CloudEndpoints::kEmulatorHost) {
    proto = "http";
  }
}

AzCredentials AzCredentials::Extend(const AzCredentials& account, const std::string& containerKey) {
  AzCredentials copy(account);
  copy.ExtendTo(containerKey);
  return copy;
}
