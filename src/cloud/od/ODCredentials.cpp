#include "cloud/od/ODCredentials.h"

#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudUtil.h"
#include "cloud/util/CredentialsRecord.h"
#include "core/CoreClock.h"
#include "logging/LogSecrets.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

using namespace CredentialsRecord;

ODCredentials::ODCredentials() : endpoint(CloudEndpoints::kMicrosoftGraph) {}

ODCredentials::ODCredentials(const BencodedDict& json) : ODCredentials() {
  FromJson(json);
}

void ODCredentials::FromJson(const BencodedDict& json) {
  tenant_id = ReadText(json, "tenantId");
  root_name = ReadText(json, "root");
  drive_name = ReadText(json, "drive");
  if (ReadText(json, "authType") == "secret") auth_type = kAuthSecret;
  ReadSecret(json, "accessToken", access_token);
  client_id = ReadText(json, "clientId");
  ReadSecret(json, "clientSecret", client_secret);
  if (json.Find("endpoint") != nullptr) endpoint = ReadText(json, "endpoint");
  ReadUseSsl(json, proto);
}

void ODCredentials::Serialize(BencodedDict& record) const {
  EnsureSettingsKey();
  record.InsertString("endpoint", endpoint);
  record.InsertString("proto", proto);
  record.InsertString("tenant_id", tenant_id);
  record.InsertString("root", root);
  record.InsertString("root_name", root_name);
  record.InsertString("drive_name", drive_name);
  record.InsertInt("auth_type", auth_type);
  WriteSecret(record, "access_token", access_token);
  record.InsertString("client_id", client_id);
  WriteSecret(record, "client_secret", client_secret);
  record.InsertInt64("expiration", expiration);
  BencEntity stored(BENC_DICT);
  BencodedDict& fields = stored.AsDict();
  // A service's words quoting a credential stay out of the file.
  std::string message = error.message;
  LogSecrets::Instance().Mask(message);
  fields.InsertString("message", message);
  fields.InsertInt64("sync_error", static_cast<int64_t>(error.sync_error));
  fields.InsertInt("system_error", error.system_error);
  fields.InsertInt("http_code", error.http_code);
  record.InsertByteVector("error", fields.Serialize());
}

void ODCredentials::Deserialize(const BencodedDict& record) {
  endpoint = ReadText(record, "endpoint");
  proto = ReadText(record, "proto");
  tenant_id = ReadText(record, "tenant_id");
  root = ReadText(record, "root");
  root_name = ReadText(record, "root_name");
  drive_name = ReadText(record, "drive_name");
  client_id = ReadText(record, "client_id");
  auth_type = record.GetInt("auth_type", 0);
  expiration = record.GetInt64("expiration", 0);
  ReadSecret(record, "access_token", access_token);
  ReadSecret(record, "client_secret", client_secret);
  const std::string bytes = ReadText(record, "error");
  bool parsed = false;
  const BencEntity stored =
      bytes.empty() ? BencEntity() : BencodedDict::Parse(bytes.data(), bytes.size(), &parsed);
  if (parsed && stored.IsDict()) {
    const BencodedDict& fields = stored.AsDict();
    error.message = ReadText(fields, "message");
    error.sync_error = static_cast<SYNC_ERROR>(fields.GetInt64("sync_error", 0));
    error.system_error = fields.GetInt("system_error", 0);
    error.http_code = fields.GetInt("http_code", 0);
  } else {
    // Unknown: a failure until a renewal writes a new one.
    error = ErrorInfo();
    error.sync_error = static_cast<SYNC_ERROR>(-1);
    error.system_error = -1;
    error.http_code = -1;
  }
}

bool ODCredentials::HasAuth() const {
  return auth_type == kAuthSecret &&
         (!access_token.empty() || (!client_id.empty() && !client_secret.empty()));
}

bool ODCredentials::IsValid(bool requireNames) const {
  if (!CloudUtil::IsSafeName(tenant_id)) return false;
  if (requireNames && (root_name.empty() || drive_name.empty())) return false;
  if (proto.empty() || !CloudUtil::IsEndpoint(endpoint, true)) return false;
  return HasAuth();
}

std::string ODCredentials::GetKey() const {
  return tenant_id + "/" + root_name + "/" + drive_name;
}

bool ODCredentials::IsTokenExpired() const {
  return access_token.empty() || expiration <= CachedWallClockSeconds();
}

bool ODCredentials::AreIdsStale() const {
  const bool expired = ids_expiration <= CachedWallClockSeconds();
  if (!root_name.empty()) {
    if (site_id.empty() || (!drive_name.empty() && drive_id.empty())) return true;
    return expired;
  }
  if (!drive_name.empty()) return drive_id.empty() || expired;
  if (site_id.empty() && drive_id.empty()) return false;
  return expired;
}

bool ODCredentials::IsExpired() const {
  return (auth_type == kAuthSecret && IsTokenExpired()) || AreIdsStale();
}

bool ODCredentials::operator==(const ODCredentials& other) const {
  if (tenant_id != other.tenant_id || root_name != other.root_name || root != other.root ||
      drive_name != other.drive_name || endpoint != other.endpoint || proto != other.proto ||
      auth_type != other.auth_type || client_id != other.client_id) {
    return false;
  }
  return auth_type != kAuthSecret || client_secret == other.client_secret;
}

const std::vector<std::string>& ODCredentials::GetSecretKeys() {
  static const std::vector<std::string> kKeys = {"access_token", "client_secret", "accessToken",
                                                 "clientSecret"};
  return kKeys;
}

ODCredentials ODCredentials::ForPath(const ODCredentials& base, std::string_view path) {
  ODCredentials copy(base);
  const std::string_view tenant = base.tenant_id;
  if (path.size() <= tenant.size() || path.substr(0, tenant.size()) != tenant ||
      path[tenant.size()] != '/') {
    return copy;
  }
  const std::vector<std::string_view> pieces = SplitToViews(path.substr(tenant.size() + 1), '/', 2);
  if (pieces.size() == 2) {
    copy.root_name = pieces[0];
    copy.drive_name = pieces[1];
  }
  return copy;
}

std::vector<std::string_view> SplitToViews(std::string_view text, char separator, size_t most) {
  std::vector<std::string_view> pieces;
  if (text.empty() || most == 0) return pieces;
  size_t start = 0;
  while (pieces.size() < most) {
    const size_t found = text.find(separator, start);
    if (found == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, found - start));
    if (found + 1 == text.size()) break;
    start = found + 1;
  }
  return pieces;
}
