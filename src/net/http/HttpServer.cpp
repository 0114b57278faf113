#include "net/http/HttpServer.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/SettingsRecords.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "crypto/Secrets.h"
#include "util/Base64.h"
#include "util/IpAddressParse.h"
#include "util/posix/RandomSource.h"
#include "util/string/StringUtil.h"

namespace {

constexpr size_t kSaltBytes = 32;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A dotted IPv4 mask of 2 to 32 leading one bits and nothing else.
bool IsAcceptedMask(uint32_t mask) {
  for (int shift = 0; shift <= 30; ++shift) {
    if (mask == static_cast<uint32_t>(0xFFFFFFFFu << shift)) return true;
  }
  return false;
}

int ValidateRestrictEntry(std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  bool ok = false;
  const uint32_t ipv4 = ParseIPv4(address.c_str(), &ok);
  if (!ok) {
    ParseIPv6(address.c_str(), &ok);
    return ok ? 0 : 1;
  }
  if (ipv4 == 0) return 2;
  if (slash == std::string_view::npos) return 0;
  const std::string suffix(entry.substr(slash + 1));
  const uint32_t mask = ParseIPv4(suffix.c_str(), &ok);
  if (ok) return IsAcceptedMask(mask) ? 0 : 2;
  const int bits = atoi(suffix.c_str());
  return bits >= 1 && bits <= 31 ? 0 : 1;
}

}  // namespace

namespace HttpServer {

bool HashWebUIPassword(const char* password, std::string* salt, Secrets::Blob* hash) {
  unsigned char random[kSaltBytes];
  bool made = SecureRandomBytes(random, sizeof(random));
  std::string text = made ? Base64EncodeString(random, sizeof(random)) : std::string();
  Secrets::WipeMemory(random, sizeof(random));
  if (!made || text.empty()) return false;

  Secrets::String salted(text);
  salted.Append(password != nullptr ? password : "");
  std::unique_ptr<BaseHash> sha1 = CreateSha1();
  Secrets::Blob digest;
  digest.Resize(sha1->GetDigestSize());
  if (!sha1->Update(salted.Text().data(), salted.size()).Final(digest.data(), digest.size())) {
    return false;
  }
  *salt = std::move(text);
  *hash = std::move(digest);
  return true;
}

bool SetWebUIPassword(const char* password) {
  WebUISettingsRecord& webui = WebUISettings();
  std::string salt;
  Secrets::Blob hash;
  const bool made = HashWebUIPassword(password, &salt, &hash);

  {
    std::lock_guard<std::mutex> lock(SettingValueLock());
    if (made) {
      webui.webui_salt.Locked() = salt;
      webui.webui_hashword.Locked() = std::move(hash);
    }
    std::string& stored = webui.webui_password.Locked();
    Secrets::WipeMemory(stored.data(), stored.size());
    stored.clear();
  }
  if (made) {
    HoldWebUIPasswordForLog(password);
    HoldStoredWebUIPasswordForLog();
  }
  return made;
}

void HoldWebUIPasswordForLog(const char* password) {
  static std::mutex mutex;
  // Never destroyed: lines may quote them while the process exits.
  static auto* held = new Secrets::String();
  // The one the last change replaced: a caller, a script or a saved page
  // may still quote the old password for a while.
  static auto* previous = new Secrets::String();
  const std::string_view text = password != nullptr ? password : "";
  std::lock_guard<std::mutex> lock(mutex);
  // Checked on every request that gives it: the same one again costs no new
  // registration, and keeps the one before. A removal keeps the removed one
  // held: the next password replaces it, not the absence between them.
  if (text.empty() || held->Text() == text) return;
  *previous = std::move(*held);
  *held = Secrets::String(text.data(), text.size());
}

void HoldStoredWebUIPasswordForLog() {
  std::string salt;
  Secrets::String digest;
  {
    WebUISettingsRecord& webui = WebUISettings();
    std::lock_guard<std::mutex> lock(SettingValueLock());
    salt = webui.webui_salt.Locked();
    const Secrets::Blob& hash = webui.webui_hashword.Locked();
    digest = Secrets::String(reinterpret_cast<const char*>(hash.data()), hash.size());
  }
  static std::mutex mutex;
  // Never destroyed: lines may quote them while the process exits.
  static auto* held = new std::pair<Secrets::String, Secrets::String>();
  static auto* previous = new std::pair<Secrets::String, Secrets::String>();
  std::lock_guard<std::mutex> lock(mutex);
  if (held->first.Text() == salt && held->second.Text() == digest.Text()) {
    Secrets::WipeMemory(salt.data(), salt.size());
    return;
  }
  *previous = std::move(*held);
  held->first = Secrets::String(salt.data(), salt.size());
  held->second = std::move(digest);
  Secrets::WipeMemory(salt.data(), salt.size());
}

int ValidateWebUIUsername(const char* text) {
  return text == nullptr || *text == '\0' ? 2 : 0;
}

int ValidateWebUIRestrict(const char* text) {
  if (text == nullptr) return 0;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view entry = TrimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    const int code = ValidateRestrictEntry(entry);
    if (code != 0) return code;
  }
  return 0;
}

}  // namespace HttpServer
