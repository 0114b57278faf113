/*
 * Checks web UI logins against the stored salted digest and replaces the stored name and password.
 * A check copies the credentials with ReadStored under the value lock and hashes in Matches after
 * that lock is released. SetWebUICredentials holds the settings lock throughout and takes the
 * value lock inside it, first to check the old password and then to write the new values.
 */
#include "gui/desktop/WebUICredentials.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/SettingValue.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "crypto/Secrets.h"
#include "logging/LogSecrets.h"
#include "net/http/HttpServer.h"

namespace {

// Read and written with relaxed order: the flag stands alone and publishes no other data.
std::atomic<bool> allowEmptyPassword{true};

// One reading of the stored credentials.
struct StoredCredentials {
  std::string userName;
  std::string salt;
  Secrets::Blob hash;
};

StoredCredentials ReadStored() {
  WebUISettingsRecord& webui = WebUISettings();
  StoredCredentials stored;
  std::lock_guard<std::mutex> lock(SettingValueLock());
  stored.userName = webui.webui_username.Locked();
  stored.salt = webui.webui_salt.Locked();
  stored.hash = webui.webui_hashword.Locked();
  return stored;
}

bool Matches(const StoredCredentials& stored, const std::string& password) {
  if (stored.hash.size() == 0) return password.empty();
  std::unique_ptr<BaseHash> sha1 = CreateSha1();
  const size_t size = sha1->GetDigestSize();
  // A digest of any length other than SHA-1's 20 bytes matches nothing; the comparison below reads
  // exactly size bytes from both sides.
  if (stored.hash.size() != size) return false;
  Secrets::Blob digest;
  digest.Resize(size);
  // The salt counts up to its first NUL byte, as a C text.
  sha1->Update(stored.salt.c_str(), strlen(stored.salt.c_str()))
      .Update(password.data(), password.size());
  return sha1->Final(digest.data(), size) &&
         CRYPTO_memcmp(digest.data(), stored.hash.data(), size) == 0;
}

}  // namespace

void SetAllowEmptyPassword(bool allow) {
  allowEmptyPassword.store(allow, std::memory_order_relaxed);
}

bool IsEmptyPasswordAllowed() {
  return allowEmptyPassword.load(std::memory_order_relaxed);
}

bool IsWebUIPasswordSet() {
  std::lock_guard<std::mutex> lock(SettingValueLock());
  return WebUISettings().webui_hashword.Locked().size() != 0;
}

bool CheckWebUIPassword(const std::string& password) {
  return Matches(ReadStored(), password);
}

bool CheckWebUICredentials(const std::string& userName, const std::string& password) {
  const StoredCredentials stored = ReadStored();
  // Both parts are judged before the result, so a wrong name takes as long
  // as a wrong password.
  const bool nameMatches =
      userName.size() == stored.userName.size() &&
      CRYPTO_memcmp(userName.data(), stored.userName.data(), userName.size()) == 0;
  const bool passwordMatches = Matches(stored, password);
  // A password stored before this start is kept only as its digest: the
  // first request that gives it makes it known to the log.
  if (passwordMatches && !password.empty()) HttpServer::HoldWebUIPasswordForLog(password.c_str());
  return nameMatches && passwordMatches;
}

void HoldWebUIPasswordQuoted(const std::vector<std::string>& texts) {
  const auto tried = [](const std::string& text) {
    return text.size() >= LogSecrets::kLeastLength;
  };
  // Spares the lock and the copy of the credentials when no text is long enough.
  if (std::none_of(texts.begin(), texts.end(), tried)) return;
  const StoredCredentials stored = ReadStored();
  if (stored.hash.size() == 0) return;
  for (const std::string& text : texts) {
    if (!tried(text) || !Matches(stored, text)) continue;
    HttpServer::HoldWebUIPasswordForLog(text.c_str());
    return;
  }
}

SYNC_ERROR SetWebUICredentials(const std::string& userName, const std::string& oldPassword,
                               const std::string& newPassword) {
  // An empty name together with an empty new password passes this test.
  if (userName.empty() && !newPassword.empty()) return SE_WU_MISSING_USERNAME;
  if (newPassword.empty() && !IsEmptyPasswordAllowed()) return SE_WU_PASSWORD_EMPTY;

  // Taken before the old password is checked and held through the save, so no other change under
  // this lock comes between check and write. CheckWebUIPassword takes and releases the value lock
  // itself, so it must run outside the block that holds it below: that mutex is not recursive.
  std::lock_guard<std::recursive_mutex> settings(SettingsLock());
  if (!CheckWebUIPassword(oldPassword)) return SE_WU_PASSWORD_MISMATCH;

  std::string salt;
  Secrets::Blob hash;
  // Hashing is finished before the value lock is taken, so checks do not wait for it. For an empty
  // password it is skipped and hash stays empty.
  if (!newPassword.empty() && !HttpServer::HashWebUIPassword(newPassword.c_str(), &salt, &hash)) {
    // Without random bytes or a digest the password cannot be stored; the
    // old pair stays.
    return SE_UNKNOWN_ERROR;
  }
  {
    WebUISettingsRecord& webui = WebUISettings();
    std::lock_guard<std::mutex> lock(SettingValueLock());
    webui.webui_username.Locked() = userName;
    // The old salt may stay: with an empty digest Matches returns before reading it.
    if (!newPassword.empty()) webui.webui_salt.Locked() = std::move(salt);
    webui.webui_hashword.Locked() = std::move(hash);
    std::string& plain = webui.webui_password.Locked();
    // The characters are overwritten first, because clear() alone need not erase them from memory.
    Secrets::WipeMemory(plain.data(), plain.size());
    plain.clear();
  }
  HttpServer::HoldWebUIPasswordForLog(newPassword.c_str());
  HttpServer::HoldStoredWebUIPasswordForLog();
  Settings::Save();
  return SE_NO_ERROR;
}
