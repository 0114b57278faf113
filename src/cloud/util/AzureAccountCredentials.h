#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "crypto/Secrets.h"

class BencodedDict;
class CloudPath;
class CloudPathView;

// What the credentials of the two Azure storage services hold: an account,
// a container (empty for the whole account), the endpoint, and the account
// key or a shared access signature token. Stored under "<account>/<container>".
// Never expire. A value: copied into every connection; the store's copies
// under the store's mutex.
struct AzureAccountCredentials {
  static constexpr int32_t kAuthNone = 0;
  static constexpr int32_t kAuthAccountKey = 1;
  static constexpr int32_t kAuthSasToken = 2;

  // Every field from the stored record; name is not used.
  void Load(const BencodedDict& record, const std::string& name);
  // Both secrets, always, in stored form under the settings key.
  void Save(BencodedDict& record) const;

  // A safe account, a safe container (required when requireContainer),
  // endpoint (host[:port]) and proto, and the secret auth_type selects.
  bool IsValid(bool requireContainer) const;
  bool IsExpired() const { return false; }
  ErrorInfo GetError() const { return ErrorInfo(); }
  std::string GetKey() const { return account + "/" + container; }

  static const std::vector<std::string>& GetSecretKeys();
  // "<account>/<container>" of a path's root components, "/" without them.
  static std::string GetKeyForPath(const CloudPath& path);
  static std::string GetKeyForPath(const CloudPathView& path);
  // "<account>/" of a path.
  static std::string GetAccountKeyForPath(const CloudPath& path);
  static std::string GetAccountKeyForPath(const CloudPathView& path);

  std::string account;
  std::string container;
  std::string endpoint;
  std::string proto = "https";
  int32_t auth_type = kAuthNone;
  Secrets::String key;
  Secrets::String sas_token;
  // The signature of sas_token, as it stands there and decoded: secrets a
  // service may quote alone, held so that the log masks them.
  Secrets::String sas_signature;
  Secrets::String sas_signature_decoded;

 protected:
  explicit AzureAccountCredentials(const char* defaultEndpoint) : endpoint(defaultEndpoint) {}
  // "account", "container", "key" and "sasToken" (stored form), "authType"
  // ("key" or "sas") and "endpoint" when present; proto stays "https".
  void ReadConsole(const BencodedDict& console);
  // Takes sas_signature and sas_signature_decoded from sas_token.
  void HoldSasSignature();
  // Configuration, then the secret auth_type selects.
  bool Equals(const AzureAccountCredentials& other) const;
  // The copy with the container that containerKey names after "<account>/".
  void ExtendTo(const std::string& containerKey);
};
