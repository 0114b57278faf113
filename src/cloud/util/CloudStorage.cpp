#include "cloud/util/CloudStorage.h"

#include "logging/Log.h"

namespace {

template <typename Credentials>
std::string EndpointOf(const CloudStorage::CredentialsStorage<Credentials>& storage,
                       const std::string& provider, const std::string& key) {
  std::optional<Credentials> stored = storage.Find(key);
  if (stored.has_value()) return stored->endpoint;
  LogDebug(LogCategory::kCore, "No credentials \"%S\" for key \"%s\"", provider.c_str(),
           key.c_str());
  return Credentials().endpoint;
}

}  // namespace

CloudStorage& CloudStorage::Instance() {
  static CloudStorage instance;
  return instance;
}

std::optional<std::string> CloudStorage::GetEndpointHost(const std::string& provider,
                                                         const std::string& key) const {
  if (provider == "s3") return EndpointOf(s3, provider, key);
  if (provider == "azure") return EndpointOf(azure, provider, key);
  if (provider == "af") return EndpointOf(af, provider, key);
  if (provider == "gs") return EndpointOf(gs, provider, key);
  if (provider == "od") return EndpointOf(od, provider, key);
  return std::nullopt;
}
