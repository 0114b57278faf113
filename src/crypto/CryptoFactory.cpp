#include "crypto/CryptoFactory.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "core/ErrorInfo.h"
#include "core/Settings.h"
#include "crypto/Aes.h"
#include "crypto/Sha1.h"
#include "crypto/Sha2.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/posix/PosixUtil.h"

std::unique_ptr<BaseAes> CreateAes() {
  return std::make_unique<Aes>();
}
std::unique_ptr<BaseHash> CreateSha1() {
  return std::make_unique<Sha1>();
}
std::unique_ptr<BaseHash> CreateSha2() {
  return std::make_unique<Sha2>();
}

std::string JoinDirAndName(std::string_view directory, const std::string& name) {
  if (directory.empty()) return "/" + name;
  const char separator = directory.front() == '\\' ? '\\' : '/';
  if (directory.size() == 1 && directory.front() == separator) return separator + name;
  std::string path(directory);
  path += separator;
  path += name;
  return path;
}

namespace {

// Debian's bundle and folder first, then those of the other Linux and BSD
// families.
constexpr TrustedCaLocation kBuiltInCaLocations[] = {
    {"/etc/ssl/certs/ca-certificates.crt", false},
    {"/etc/pki/tls/certs/ca-bundle.crt", false},
    {"/usr/share/ssl/certs/ca-bundle.crt", false},
    {"/usr/local/share/certs/ca-root.crt", false},
    {"/etc/ssl/cert.pem", false},
    {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false},
    {"/etc/ssl/ca-bundle.pem", false},
    {"/etc/ssl/certs/", true},
};

std::span<const TrustedCaLocation> g_caLocations = kBuiltInCaLocations;

void LoadVerifyLocation(SSL_CTX* context, const std::string& path, bool directory) {
  ERR_clear_error();
  const int loaded = directory ? SSL_CTX_load_verify_locations(context, nullptr, path.c_str())
                               : SSL_CTX_load_verify_locations(context, path.c_str(), nullptr);
  if (loaded == 1) {
    LogMessage(LogCategory::kTls, "OpenSSL: Loaded X509 trusted CA from \"%s\"", path.c_str());
    return;
  }
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  LogMessage(LogCategory::kTls, "Failed to load verify locations for %s: %u %S", path.c_str(),
             static_cast<unsigned>(code), ERR_reason_error_string(code));
}

void LoadConfiguredLocation(SSL_CTX* context, const std::string& location) {
  const std::string path = IsAbsolutePath(location.c_str())
                               ? location
                               : JoinDirAndName(Settings::GetStoragePath(), location);
  errno = 0;
  const OsFile::EntryKind kind = OsFile::GetEntryKind(path.c_str());
  if (kind == OsFile::EntryKind::kFile || kind == OsFile::EntryKind::kDirectory) {
    LoadVerifyLocation(context, path, kind == OsFile::EntryKind::kDirectory);
    return;
  }
  const ErrorInfo error = ErrorInfo::FromSystemError(kind == OsFile::EntryKind::kNone ? errno : 0);
  LogMessage(LogCategory::kTls, "Failed to load verify locations for %s: %s", path.c_str(),
             error.Format(false).c_str());
}

bool HasKind(const TrustedCaLocation& location) {
  const OsFile::EntryKind kind = OsFile::GetEntryKind(location.path);
  if (kind == OsFile::EntryKind::kLink) return true;
  return kind == (location.directory ? OsFile::EntryKind::kDirectory : OsFile::EntryKind::kFile);
}

}  // namespace

void LoadTrustedCaCertificates(SSL_CTX* context, const std::string& location) {
  if (!location.empty()) {
    LoadConfiguredLocation(context, location);
    return;
  }
  for (const TrustedCaLocation& candidate : g_caLocations) {
    if (HasKind(candidate)) {
      LoadVerifyLocation(context, candidate.path, candidate.directory);
      return;
    }
  }
  LogMessage(LogCategory::kTls, "OpenSSL: can't find suitable trusted CA location");
}

std::string TrustedCaPath(const std::string& location) {
  if (!location.empty()) {
    return IsAbsolutePath(location.c_str()) ? location
                                            : JoinDirAndName(Settings::GetStoragePath(), location);
  }
  for (const TrustedCaLocation& candidate : g_caLocations) {
    if (HasKind(candidate)) return candidate.path;
  }
  return std::string();
}

void SetTrustedCaLocations(std::span<const TrustedCaLocation> locations) {
  g_caLocations =
      locations.empty() ? std::span<const TrustedCaLocation>(kBuiltInCaLocations) : locations;
}
