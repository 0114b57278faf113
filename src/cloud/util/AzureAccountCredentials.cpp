#include "cloud/util/AzureAccountCredentials.h"

#include <algorithm>

#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "cloud/util/CredentialsRecord.h"
#include "util/BencodedDict.h"
#include "util/UrlUtil.h"

using namespace CredentialsRecord;

void AzureAccountCredentials::ReadConsole(const BencodedDict& console) {
  account = ReadText(console, "account");
  container = ReadText(console, "container");
  ReadSecret(console, "key", key);
  ReadSecret(console, "sasToken", sas_token);
  HoldSasSignature();
  const std::string authType = ReadText(console, "authType");
  if (authType == "key") {
    auth_type = kAuthAccountKey;
  } else if (authType == "sas") {
    auth_type = kAuthSasToken;
  }
  if (console.Find("endpoint") != nullptr) endpoint = ReadText(console, "endpoint");
}

void AzureAccountCredentials::Load(const BencodedDict& record, const std::string& /*name*/) {
  account = ReadText(record, "account");
  container = ReadText(record, "container");
  endpoint = ReadText(record, "endpoint");
  proto = ReadText(record, "proto");
  auth_type = record.GetInt("auth_type", 0);
  ReadSecret(record, "key", key);
  ReadSecret(record, "sas_token", sas_token);
  HoldSasSignature();
}

void AzureAccountCredentials::HoldSasSignature() {
  const std::string& token = sas_token.Text();
  size_t at = 0;
  std::string_view signature;
  while (at < token.size()) {
    const size_t end = std::min(token.find('&', at), token.size());
    std::string_view part(token.data() + at, end - at);
    if (!part.empty() && part.front() == '?') part.remove_prefix(1);
    if (part.starts_with("sig=")) signature = part.substr(4);
    at = end + 1;
  }
  sas_signature.Assign(std::string(signature));
  sas_signature_decoded.Assign(UrlDecode(signature));
}

void AzureAccountCredentials::Save(BencodedDict& record) const {
  EnsureSettingsKey();
  record.InsertString("account", account);
  record.InsertString("container", container);
  record.InsertString("endpoint", endpoint);
  record.InsertString("proto", proto);
  record.InsertInt("auth_type", auth_type);
  WriteSecret(record, "key", key);
  WriteSecret(record, "sas_token", sas_token);
}

bool AzureAccountCredentials::IsValid(bool requireContainer) const {
  if (!CloudUtil::IsSafeName(account)) return false;
  if (container.empty() ? requireContainer : !CloudUtil::IsSafeName(container)) return false;
  if (proto.empty() || !CloudUtil::IsEndpoint(endpoint, false)) return false;
  if (auth_type == kAuthAccountKey) return !key.empty();
  return auth_type == kAuthSasToken && !sas_token.empty();
}

bool AzureAccountCredentials::Equals(const AzureAccountCredentials& other) const {
  if (account != other.account || container != other.container || endpoint != other.endpoint ||
      proto != other.proto || auth_type != other.auth_type) {
    return false;
  }
  // Credentials of another kind are invalid and never compared by the store
  // for replacement; their fields decide.
  if (auth_type == kAuthAccountKey) return key == other.key;
  if (auth_type == kAuthSasToken) return sas_token == other.sas_token;
  return true;
}

void AzureAccountCredentials::ExtendTo(const std::string& containerKey) {
  if (containerKey.size() > account.size() &&
      containerKey.compare(0, account.size(), account) == 0 &&
      containerKey[account.size()] == '/') {
    container = containerKey.substr(account.size() + 1);
  }
}

const std::vector<std::string>& AzureAccountCredentials::GetSecretKeys() {
  static const std::vector<std::string> kKeys = {"key", "sas_token", "sasToken"};
  return kKeys;
}

std::string AzureAccountCredentials::GetKeyForPath(const CloudPath& path) {
  return path.GetFirstRootComponent() + "/" + path.GetSecondRootComponent();
}

std::string AzureAccountCredentials::GetKeyForPath(const CloudPathView& path) {
  std::string key(path.GetFirstRootComponent());
  key += '/';
  key += path.GetSecondRootComponent();
  return key;
}

std::string AzureAccountCredentials::GetAccountKeyForPath(const CloudPath& path) {
  return path.GetFirstRootComponent() + "/";
}

std::string AzureAccountCredentials::GetAccountKeyForPath(const CloudPathView& path) {
  std::string key(path.GetFirstRootComponent());
  key += '/';
  return key;
}
