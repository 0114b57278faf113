#include "cloud/gs/GSCredentials.h"

#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "cloud/util/CredentialsRecord.h"
#include "util/BencodedDict.h"

using namespace CredentialsRecord;

GSCredentials::GSCredentials() : endpoint(CloudEndpoints::kGoogleCloudStorage) {}

GSCredentials::GSCredentials(const BencodedDict& console) : GSCredentials() {
  ReadConsoleDict(console);
}

void GSCredentials::ReadConsoleDict(const BencodedDict& console) {
  bucket = ReadText(console, "bucket");
  project = ReadText(console, "project");
  ReadSecret(console, "accessID", access_id);
  ReadSecret(console, "accessSecret", access_secret);
  if (ReadText(console, "authType") == "key") auth_type = kAuthHmacKey;
  if (console.Find("endpoint") != nullptr) endpoint = ReadText(console, "endpoint");
  ReadUseSsl(console, proto);
}

void GSCredentials::Load(const BencodedDict& record, const std::string& /*name*/) {
  bucket = ReadText(record, "bucket");
  project = ReadText(record, "project");
  endpoint = ReadText(record, "endpoint");
  proto = ReadText(record, "proto");
  auth_type = record.GetInt("auth_type", 0);
  ReadSecret(record, "access_id", access_id);
  ReadSecret(record, "access_secret", access_secret);
}

void GSCredentials::Save(BencodedDict& record) const {
  EnsureSettingsKey();
  record.InsertString("bucket", bucket);
  record.InsertString("project", project);
  record.InsertString("endpoint", endpoint);
  record.InsertString("proto", proto);
  record.InsertInt("auth_type", auth_type);
  WriteSecret(record, "access_id", access_id);
  WriteSecret(record, "access_secret", access_secret);
}

bool GSCredentials::IsValid(bool requireBucket) const {
  if (bucket.empty() ? requireBucket : !CloudUtil::IsSafeName(bucket)) return false;
  if (project.empty() || proto.empty() || !CloudUtil::IsEndpoint(endpoint, false)) return false;
  return auth_type == kAuthHmacKey && !access_id.empty() && !access_secret.empty();
}

bool GSCredentials::operator==(const GSCredentials& other) const {
  return bucket == other.bucket && project == other.project && endpoint == other.endpoint &&
         proto == other.proto && auth_type == other.auth_type && access_id == other.access_id &&
         access_secret == other.access_secret;
}

const std::vector<std::string>& GSCredentials::GetSecretKeys() {
  static const std::vector<std::string> kKeys = {"access_id", "access_secret", "accessID",
                                                 "accessSecret"};
  return kKeys;
}

std::string GSCredentials::KeyFromPath(const CloudPath& path) {
  return path.GetSecondRootComponent();
}

std::string_view GSCredentials::KeyFromPathView(const CloudPathView& path) {
  return path.GetSecondRootComponent();
}

GSCredentials GSCredentials::ForBucket(const GSCredentials& credentials,
                                       const std::string& bucket) {
  GSCredentials copy(credentials);
  copy.bucket = bucket;
  return copy;
}
