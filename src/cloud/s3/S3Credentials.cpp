#include "cloud/s3/S3Credentials.h"

#include <algorithm>
#include <cctype>

#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "cloud/util/CredentialsRecord.h"
#include "core/CoreClock.h"
#include "util/BencodedDict.h"

using namespace CredentialsRecord;

S3Credentials::S3Credentials() : endpoint(CloudEndpoints::kS3) {}

S3Credentials::S3Credentials(const BencodedDict& console) : S3Credentials() {
  bucket = ReadText(console, "bucket");
  region = ReadText(console, "region");
  ReadSecret(console, "accessID", access_id);
  ReadSecret(console, "accessSecret", access_secret);
  const std::string authType = ReadText(console, "authType");
  if (authType == "key") {
    auth_type = kAuthAccessKey;
  } else if (authType == "iam") {
    auth_type = kAuthInstanceRole;
  }
  if (console.Find("endpoint") != nullptr) endpoint = ReadText(console, "endpoint");
  ReadUseSsl(console, proto);
}

S3Credentials::S3Credentials(const S3Credentials& other, const std::string& otherBucket)
    : S3Credentials(other) {
  bucket = otherBucket;
}

void S3Credentials::Load(const BencodedDict& record, const std::string& name) {
  bucket = ReadText(record, "bucket");
  region = ReadText(record, "region");
  endpoint = ReadText(record, "endpoint");
  proto = ReadText(record, "proto");
  auth_type = record.GetInt("auth_type", 0);
  ReadSecret(record, "access_id", access_id);
  ReadSecret(record, "access_secret", access_secret);
  if (bucket.empty()) bucket = name;
}

void S3Credentials::Save(BencodedDict& record) const {
  record.InsertString("bucket", bucket);
  record.InsertString("region", region);
  record.InsertString("endpoint", endpoint);
  record.InsertString("proto", proto);
  record.InsertInt("auth_type", auth_type);
  if (auth_type != kAuthAccessKey) return;
  EnsureSettingsKey();
  WriteSecret(record, "access_id", access_id);
  WriteSecret(record, "access_secret", access_secret);
}

// A region names the host of the public endpoint and the signing scope:
// letters, digits and "-" only, as every published region is.
bool S3Credentials::IsRegionName(std::string_view region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
}

bool S3Credentials::IsValid(bool requireBucket) const {
  if (bucket.empty() ? requireBucket : !CloudUtil::IsSafeName(bucket)) return false;
  if (!IsRegionName(region) || proto.empty() || !CloudUtil::IsEndpoint(endpoint, false)) {
    return false;
  }
  if (auth_type == kAuthAccessKey) return !access_id.empty() && !access_secret.empty();
  return auth_type == kAuthInstanceRole;
}

bool S3Credentials::IsExpired() const {
  if (auth_type != kAuthInstanceRole) return false;
  return token.empty() || expiration <= CachedWallClockSeconds();
}

bool S3Credentials::operator==(const S3Credentials& other) const {
  if (bucket != other.bucket || region != other.region || endpoint != other.endpoint ||
      proto != other.proto || auth_type != other.auth_type) {
    return false;
  }
  if (auth_type != kAuthAccessKey) return true;
  return access_id == other.access_id && access_secret == other.access_secret &&
         token == other.token;
}

const std::vector<std::string>& S3Credentials::GetSecretKeys() {
  static const std::vector<std::string> kKeys = {"access_id", "access_secret", "accessID",
                                                 "accessSecret"};
  return kKeys;
}

std::string S3Credentials::KeyFromPath(const CloudPath& path) {
  return path.GetSecondRootComponent();
}

std::string_view S3Credentials::KeyFromPath(const CloudPathView& path) {
  return path.GetSecondRootComponent();
}
