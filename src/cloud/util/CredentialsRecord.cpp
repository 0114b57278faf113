#include "cloud/util/CredentialsRecord.h"

#include "crypto/AppSecrets.h"
#include "util/BencEntity.h"

namespace CredentialsRecord {

void EnsureSettingsKey() {
  AppSecrets::Instance().EnsureKey();
}

void WriteSecret(BencodedDict& record, const char* key, const Secrets::String& secret) {
  std::string stored = secret.ToStored();
  record.InsertString(key, stored);
  Secrets::WipeMemory(stored.data(), stored.size());
}

void ReadSecret(const BencodedDict& record, const char* key, Secrets::String& secret) {
  const BencEntity* value = record.Find(key);
  secret.AssignStored(value != nullptr && value->IsString() ? record.GetStringView(key)
                                                            : std::string_view());
}

std::string ReadText(const BencodedDict& record, const char* key) {
  const BencEntity* value = record.Find(key);
  return value != nullptr && value->IsString() ? std::string(record.GetStringView(key))
                                               : std::string();
}

void ReadUseSsl(const BencodedDict& record, std::string& proto) {
  if (record.Find("useSSL") == nullptr) return;
  proto = record.GetBool("useSSL", true) ? "https" : "http";
}

}  // namespace CredentialsRecord
