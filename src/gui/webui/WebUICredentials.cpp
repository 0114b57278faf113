#include "gui/webui/WebUICredentials.h"

#include <openssl/crypto.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/SettingsRecords.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "crypto/Secrets.h"
#include "util/ByteVector.h"

namespace {

std::atomic<bool> allowEmptyPassword{true};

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

bool CheckWebUIPassword(const char* password, size_t length) {
  WebUISettingsRecord& webui = WebUISettings();
  Secrets::String salted;
  ByteVector stored;
  {
    // One pair: a password change replaces both under this lock.
    std::lock_guard<std::mutex> lock(SettingValueLock());
    const Secrets::Blob& hash = webui.webui_hashword.Locked();
    stored = ByteVector(hash.data(), hash.size());
    salted.Append(webui.webui_salt.Locked());
  }
  if (stored.empty()) return length == 0;
  if (password != nullptr) salted.Append(std::string_view(password, length));
  std::unique_ptr<BaseHash> sha1 = CreateSha1();
  unsigned char digest[64] = {};
  const size_t size = sha1->GetDigestSize();
  if (size > sizeof(digest) ||
      !sha1->Update(salted.Text().data(), salted.size()).Final(digest, size)) {
    return false;
  }
  return stored.size() >= size && CRYPTO_memcmp(stored.data(), digest, size) == 0;
}
