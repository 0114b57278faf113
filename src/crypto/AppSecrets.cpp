#include "crypto/AppSecrets.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/CoreState.h"
#include "core/Settings.h"
#include "crypto/Sha2.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "orx/ClientToken.h"
#include "util/posix/MachineId.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/RandomSource.h"
#include "util/posix/WholeFile.h"

namespace {

constexpr const char* kDecryptFailedText = "The Agent cannot decrypt its settings files.";

// The registry of live secrets. Never destroyed: a holder that ends after the
// end-of-process wipe (on another thread, or a later static object) still
// finds it, and finds itself no longer listed.
struct Registry {
  std::mutex lock;
  std::vector<Secrets::Secret*> secrets;
};

void WipeListed(Registry& registry) {
  for (Secrets::Secret* secret : registry.secrets) secret->Wipe();
}

// Wipes and forgets every live secret when the process exits. Built on the
// first registration, so it ends after every static holder that registered.
class ExitWipe {
 public:
  explicit ExitWipe(Registry* registry) : registry_(registry) {}
  ~ExitWipe() {
    std::lock_guard<std::mutex> lock(registry_->lock);
    WipeListed(*registry_);
    registry_->secrets.clear();
  }

 private:
  Registry* registry_;
};

// Set once the registry exists, so that the crash wipe can reach it without
// the allocation and the guarded initialisation that a signal handler must not
// run.
std::atomic<Registry*> gMadeRegistry{nullptr};

Registry& TheRegistry() {
  static Registry* const registry = new Registry();
  static ExitWipe exitWipe(registry);
  gMadeRegistry.store(registry, std::memory_order_release);
  return *registry;
}

// The SHA-256 of a key or key source. It fails only when the crypto library is
// broken, and then no key can be made, checked or stored: stops the process.
Secrets::Blob KeyDigest(const void* data, size_t length) {
  Secrets::Blob digest;
  digest.Resize(Sha2::kDigestSize);
  Sha2 sha;
  if (!sha.Update(static_cast<const unsigned char*>(data), length)
           .Final(digest.data(), digest.size())) {
    ASSERT_FATAL();
  }
  return digest;
}

std::string_view View(const Secrets::Blob& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A key of kKeySize bytes from the kernel's secure generator, read in full.
// Without one no secret can be protected: stops the process.
Secrets::Blob NewRandomKey() {
  Secrets::Blob key;
  key.Resize(AppSecrets::kKeySize);
  if (!SecureRandomBytes(key.data(), key.size())) ASSERT_FATAL();
  return key;
}

}  // namespace

const char* KeySourceName(KeySourceKind kind) {
  switch (kind) {
    case KeySourceKind::kEnvironment:
      return "Local (ENV)";
    case KeySourceKind::kHardware:
      return "Local (HW)";
    case KeySourceKind::kTpm2:
      return "Local (TPM2)";
  }
  return "";
}

AppSecrets::AppSecrets() : dcSection_(BENC_DICT) {}

AppSecrets::~AppSecrets() = default;

AppSecrets& AppSecrets::Instance() {
  static AppSecrets* const instance = new AppSecrets();
  return *instance;
}

// ---- Registry of live secrets

void AppSecrets::RegisterSecret(Secrets::Secret* secret) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  registry.secrets.push_back(secret);
}

void AppSecrets::UnregisterSecret(Secrets::Secret* secret) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  auto& secrets = registry.secrets;
  const auto found = std::find(secrets.begin(), secrets.end(), secret);
  if (found == secrets.end()) return;
  secret->Wipe();
  *found = secrets.back();
  secrets.pop_back();
}

bool AppSecrets::WipeAll() {
  Registry* registry = gMadeRegistry.load(std::memory_order_acquire);
  if (registry == nullptr) return true;  // nothing was ever registered
  std::unique_lock<std::mutex> lock(registry->lock, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  WipeListed(*registry);
  return true;
}

size_t AppSecrets::RegisteredCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.lock);
  return registry.secrets.size();
}

namespace {
// Defined with the hardware key source.
std::string HostIdFailure();
}  // namespace

// ---- Stored forms

ByteVector AppSecrets::Encrypt(const void* data, size_t length) {
  if (!key_) return ByteVector(data, length);
  ByteVector encrypted = key_->EncryptCbc(data, length);
  if (storedKeyUnreadable_ && !encrypted.empty()) {
    std::lock_guard<std::mutex> lock(temporaryFormsLock_);
    temporaryForms_.emplace(reinterpret_cast<const char*>(encrypted.data()), encrypted.size());
  }
  return encrypted;
}

bool AppSecrets::TryDecrypt(const void* data, size_t length, Secrets::Blob& out) {
  if (!key_) {
    out.Assign(ByteVector(data, length));
    return true;
  }
  if (storedKeyUnreadable_) {
    // Under a random key about one wrong ciphertext in 256 passes the padding
    // check: only what this run encrypted is tried.
    std::lock_guard<std::mutex> lock(temporaryFormsLock_);
    if (temporaryForms_.count(std::string(static_cast<const char*>(data), length)) == 0) {
      return false;
    }
  }
  ByteVector clear;
  if (!key_->DecryptCbc(data, length, clear)) return false;
  out.Assign(std::move(clear));
  return true;
}

ByteVector AppSecrets::Decrypt(const void* data, size_t length) {
  Secrets::Blob clear;
  if (!TryDecrypt(data, length, clear)) return ByteVector();
  return clear.Bytes();
}

// ---- Settings key and the "dc" section

bool AppSecrets::InstallKey(const void* key, size_t length, std::string_view expectedDigest) {
  key_.reset();
  auto cipher = std::make_unique<Aes256>();
  if (!cipher->SetKey(key, length)) {
    LogDebug(LogCategory::kCore, "AS: failed to set key to cipher");
    return false;
  }
  const Secrets::Blob digest = KeyDigest(key, length);
  if (expectedDigest.size() != digest.size() ||
      CRYPTO_memcmp(expectedDigest.data(), digest.data(), digest.size()) != 0) {
    LogDebug(LogCategory::kCore, "AS: wrong key hash");
    return false;
  }
  key_ = std::move(cipher);
  return true;
}

bool AppSecrets::InstallLoadedKey(const Secrets::Blob& key, std::string_view expectedDigest,
                                  KeySourceKind source, const char* failure) {
  if (InstallKey(key.data(), key.size(), expectedDigest)) {
    keyLoadSource_ = KeySourceName(source);
    return true;
  }
  LogDebug(LogCategory::kCore, "%s", failure);
  return false;
}

bool AppSecrets::LoadKeyFromSources(const BencodedDict& dc, std::string_view expectedDigest) {
  return LoadEnvKey(dc, expectedDigest) || LoadHwKey(dc, expectedDigest) ||
         LoadTpm2Key(dc, expectedDigest);
}

void AppSecrets::Load(BencodedDict& syncDat) {
  const BencEntity* dc = syncDat.Find("dc");
  if (dc == nullptr || !dc->IsDict()) {
    configLoadFailed_ = false;
    return;
  }
  dcSection_ = *dc;
  dcSection_.MakeOwned();
  const BencodedDict& section = dcSection_.AsDict();
  if (section.GetInt64("ver", 0) == 1) {
    if (LoadKeyFromSources(section, section.GetStringView("valid"))) {
      configLoadFailed_ = section.GetBool("lf", false);
      return;
    }
  } else {
    LogDebug(LogCategory::kCore, "AS: Unsupported version");
    fputs("Unsupported version", stderr);
  }
  LogDebug(LogCategory::kCore, "AS: generating temp key to start MC auth");
  storedKeyUnreadable_ = true;
  {
    const std::string hostId = HostIdFailure();
    std::lock_guard<std::mutex> lock(unsavableLock_);
    unsavable_ = hostId.empty() ? "the stored settings key cannot be read" : hostId;
  }
  InstallTemporaryKey();
  ReplaceClientToken(syncDat);
  if (section.Find("lf") == nullptr) dcSection_.AsDict().InsertBool("lf", true);
  syncDat.Delete("dc");
}

void AppSecrets::InstallTemporaryKey() {
  const Secrets::Blob key = NewRandomKey();
  const Secrets::Blob digest = KeyDigest(key.data(), key.size());
  if (!InstallKey(key.data(), key.size(), View(digest))) ASSERT_FATAL();
}

void AppSecrets::ReplaceClientToken(BencodedDict& syncDat) {
  BencEntity* token = syncDat.FindPath("ORX.context.client_token");
  if (token == nullptr) return;
  const Secrets::String fresh = GenerateClientToken();
  if (fresh.empty()) return;
  token->TakeString(fresh.ToStored(*this));
}

std::string AppSecrets::UnsavableReason() const {
  std::lock_guard<std::mutex> lock(unsavableLock_);
  return unsavable_;
}

bool AppSecrets::LoadAndSaveKey() {
  if (storedKeyUnreadable_) {
    LogDebug(LogCategory::kCore, "AS: keeping the stored key; its secrets stay as stored");
    return false;
  }
  if (key_ && !keyNotSaved_) {
    LogDebug(LogCategory::kCore, "AS: loaded from '%S'", keyLoadSource_.c_str());
    return false;
  }
  EnsureKey();
  keyNotSaved_ = false;
  if (!SaveEnvKey() && !SaveTpm2Key()) {
    // What the TPM tools said is in the debug lines before this one.
    LogAlways("AS: no usable TPM 2.0 found; the key is stored with '%s' instead",
              KeySourceName(KeySourceKind::kHardware));
    SaveHwKey();
  }
  LogDebug(LogCategory::kCore, "AS: saved to '%S'", keySaveDestination_.c_str());
  return true;
}

void AppSecrets::EnsureKey() {
  if (key_) return;
  MakeNewKey();
  keyNotSaved_ = true;
}

void AppSecrets::MakeNewKey() {
  const Secrets::Blob key = NewRandomKey();
  const Secrets::Blob digest = KeyDigest(key.data(), key.size());
  if (!InstallKey(key.data(), key.size(), View(digest))) ASSERT_FATAL();
  BencodedDict& section = dcSection_.AsDict();
  section.Delete("ver");
  section.InsertInt("ver", 1);
  section.Delete("valid");
  section.InsertBytes("valid", digest.data(), digest.size());
}

void AppSecrets::StoreKey(const char* name, const ByteVector& encrypted,
                          KeySourceKind destination) {
  BencodedDict& section = dcSection_.AsDict();
  section.Delete(name);
  section.InsertByteVector(name, encrypted);
  keySaveDestination_ = KeySourceName(destination);
}

void AppSecrets::Save(BencodedDict& syncDat) {
  if (dropLfOnSave_) dcSection_.AsDict().Delete("lf");
  // A section without a key says nothing, and would read as one of an
  // unknown format.
  if (dcSection_.GetMapUnchecked().empty()) return;
  syncDat.ReplaceCopy("dc", dcSection_);
}

void AppSecrets::ReportDecryptFailure(CoreState& coreState) {
  const bool raised = coreState.IsErrorActive(SE_CONFIG_DECRYPT_FAILED, false);
  if (configLoadFailed_ == raised) return;
  if (!configLoadFailed_) {
    coreState.RemoveError(SE_CONFIG_DECRYPT_FAILED, 0);
    return;
  }
  // Shown at once: active when this returns.
  coreState.AddError(BaseCoreError::kError, SE_CONFIG_DECRYPT_FAILED, kDecryptFailedText, 0, 0);
  coreState.Update();
}

void AppSecrets::ClearLoadFailure(CoreState& coreState) {
  configLoadFailed_ = false;
  dropLfOnSave_ = true;
  coreState.RemoveError(SE_CONFIG_DECRYPT_FAILED, 0);
}

// ---- Environment key source

void AppSecrets::TakeEnvKey() {
  char* value = getenv(kKeyVariable);
  if (value == nullptr) return;
  LogDebug(LogCategory::kCore, "AS: loading env key");
  const size_t length = strlen(value);
  envKeyText_ = Secrets::String(value, length);
  envKeyGiven_ = true;
  // The variable may still sit in the block the process started with, which
  // the system shows to others as this process's environment.
  memset(value, 'U', length);
  unsetenv(kKeyVariable);
}

Secrets::Blob AppSecrets::GetEnvKey() {
  TakeEnvKey();
  if (!envKeyGiven_) return Secrets::Blob();
  return KeyDigest(envKeyText_.Text().data(), envKeyText_.size());
}

bool AppSecrets::LoadEnvKey(const BencodedDict& dc, std::string_view expectedDigest) {
  const Secrets::Blob envKey = GetEnvKey();
  if (envKey.empty()) return false;
  Aes256 cipher;
  if (!cipher.SetKey(envKey.data(), envKey.size())) ASSERT_FATAL();
  const std::string_view local = dc.GetStringView("local");
  if (!Aes256::IsValidLength(local.data(), local.size())) return false;
  const Secrets::Blob settingsKey(cipher.DecryptEcb(local.data(), local.size()));
  return InstallLoadedKey(settingsKey, expectedDigest, KeySourceKind::kEnvironment,
                          "AS: failed to set key from env");
}

bool AppSecrets::SaveEnvKey() {
  const Secrets::Blob envKey = GetEnvKey();
  if (envKey.empty()) return false;
  if (!key_) {
    ASSERT_FAILED();
    return false;
  }
  Aes256 cipher;
  if (!cipher.SetKey(envKey.data(), envKey.size())) ASSERT_FATAL();
  const ByteVector encrypted = cipher.EncryptEcb(key_->Key(), kKeySize);
  if (encrypted.empty()) return false;
  StoreKey("local", encrypted, KeySourceKind::kEnvironment);
  return true;
}

bool AppSecrets::WriteEnvKey(int descriptor) const {
  const std::string& text = envKeyText_.Text();
  const int error = WriteAll(descriptor, text.data(), text.size());
  errno = error;
  return error == 0;
}

bool AppSecrets::ReadEnvKey(int descriptor) {
  Secrets::Blob text;
  text.Resize(kMaxEnvKeyText + 1);
  size_t count = 0;
  if (!OsFile::ReadFile(descriptor, text.data(), text.size(), &count) || count > kMaxEnvKeyText) {
    if (count > kMaxEnvKeyText) errno = EFBIG;
    return false;
  }
  envKeyText_ = Secrets::String(reinterpret_cast<const char*>(text.data()), count);
  envKeyGiven_ = true;
  return true;
}

// ---- Hardware key source

namespace {

// Far larger than the 65 bytes the agent writes.
constexpr size_t kMaxHostIdFile = 4096;

// Said once a process: a source other than the machine's own id.
void LogHostIdSource(bool made, const std::string& path) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  LogAlways("AS: no machine id; the hardware key comes from %s host id in '%s'",
            made ? "a new" : "the", path.c_str());
}

// Why the last look at the host id file left no id to store a key under;
// "" when it gave one. Set while the key is loaded or stored, at the start.
std::mutex hostIdFailureLock;
std::string hostIdFailure;

void SetHostIdFailure(std::string text) {
  std::lock_guard<std::mutex> lock(hostIdFailureLock);
  hostIdFailure = std::move(text);
}

std::string HostIdFailure() {
  std::lock_guard<std::mutex> lock(hostIdFailureLock);
  return hostIdFailure;
}

std::string HostIdPath() {
  return Settings::GetStorageFilePath(AppSecrets::kHostIdFileName);
}

// The host id file's content in id: 0, ENOENT when there is none (no file,
// or an empty one: no id to keep), else the error that keeps it from being
// read.
int ReadHostId(const std::string& path, std::string& id) {
  const int error = ReadWholeFile(path, kMaxHostIdFile, id);
  if (error == 0 && id.empty()) return ENOENT;
  return error;
}

std::string NewHostId() {
  const Secrets::Blob random = NewRandomKey();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < random.size(); ++i) {
    id += kDigits[random.data()[i] >> 4];
    id += kDigits[random.data()[i] & 0x0F];
  }
  id += '\n';
  return id;
}

// The id of a machine that has none of its own: the content of the host id
// file in the storage folder, made (64 random hexadecimal digits and a line
// end, mode 0600) only when there is none. A file that exists but cannot be
// read (another owner's, too big, an I/O error, a link to a file that is
// not there) is the only key to what was stored under it: it is kept as it
// is, and the id is empty, so that this run's key does not load and the
// stored secrets stay as stored until the file reads again. Empty too when
// a new file cannot be written.
std::string StoredHostId() {
  const std::string path = HostIdPath();
  std::string id;
  const int error = ReadHostId(path, id);
  if (error == 0) {
    SetHostIdFailure(std::string());
    LogHostIdSource(false, path);
    return id;
  }
  // A link whose file is not there (on a mount that is not up yet) leads to
  // the id: a new file would replace the link.
  struct stat link {};
  if (error != ENOENT || (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
    LogAlways(
        "AS: no machine id, and the host id in '%s' cannot be read (%s): it is kept as it is, "
        "and the secrets stored under it stay unread until it can be read",
        path.c_str(), strerror(error));
    SetHostIdFailure("the host id in '" + path + "' cannot be read (" + strerror(error) + ")");
    return std::string();
  }
  id = NewHostId();
  if (!ReplaceWholeFile(path, id, 0600)) {
    LogAlways(
        "AS: no machine id, and the host id cannot be written to '%s' (%s): secrets stored "
        "now cannot be read after a restart",
        path.c_str(), strerror(errno));
    SetHostIdFailure("the host id cannot be written to '" + path + "' (" + strerror(errno) + ")");
    return std::string();
  }
  SetHostIdFailure(std::string());
  LogHostIdSource(true, path);
  return id;
}

// The hardware key of id (32 random bytes when it is empty), wiping id.
Secrets::Blob HardwareKeyOf(std::string& hardwareId, size_t length) {
  if (length > Sha2::kDigestSize) ASSERT_FATAL();
  Secrets::Blob id;
  id.Append(hardwareId.data(), hardwareId.size());
  std::fill(hardwareId.begin(), hardwareId.end(), '\0');
  if (id.empty()) {
    LogDebug(LogCategory::kCore, "AS: using random hwid");
    id = NewRandomKey();
  }
  const Secrets::String salt = Settings::GetHardwareKeySalt();
  id.Append(salt.Text().data(), salt.size());
  Secrets::Blob key = KeyDigest(id.data(), id.size());
  key.Resize(length);
  return key;
}

// The settings key that the hardware key decrypts from a "hw" entry.
Secrets::Blob DecryptHwEntry(const Secrets::Blob& hwKey, std::string_view hw) {
  Aes256 cipher;
  if (!cipher.SetKey(hwKey.data(), hwKey.size())) ASSERT_FATAL();
  return Secrets::Blob(cipher.DecryptCbc(hw.data(), hw.size()));
}

}  // namespace

Secrets::Blob GetHWIDKey(size_t length) {
  std::string machineId = ReadMachineId();
  if (machineId.empty()) machineId = StoredHostId();
  return HardwareKeyOf(machineId, length);
}

bool AppSecrets::LoadHwKey(const BencodedDict& dc, std::string_view expectedDigest) {
  const std::string_view hw = dc.GetStringView("hw");
  if (hw.empty()) return false;
  if (InstallLoadedKey(DecryptHwEntry(GetHWIDKey(kKeySize), hw), expectedDigest,
                       KeySourceKind::kHardware, "AS: failed to set key from hwid")) {
    return true;
  }
  // A machine that has gained an id since the key was stored under its host
  // id file: that file still holds the key's id.
  std::string hostId;
  if (ReadMachineId().empty() || ReadHostId(HostIdPath(), hostId) != 0) return false;
  return InstallLoadedKey(DecryptHwEntry(HardwareKeyOf(hostId, kKeySize), hw), expectedDigest,
                          KeySourceKind::kHardware, "AS: failed to set key from the host id");
}

void AppSecrets::SaveHwKey() {
  if (!key_) {
    ASSERT_FAILED();
    return;
  }
  const Secrets::Blob hwKey = GetHWIDKey(kKeySize);
  Aes256 cipher;
  if (!cipher.SetKey(hwKey.data(), hwKey.size())) ASSERT_FATAL();
  const ByteVector encrypted = cipher.EncryptCbc(key_->Key(), kKeySize);
  // The last destination: a key stored nowhere would leave every secret
  // saved under it unreadable after a restart.
  if (encrypted.empty()) ASSERT_FATAL();
  StoreKey("hw", encrypted, KeySourceKind::kHardware);
  // Stored under a random id (no machine id, no host id file): nothing
  // saved under it reads after a restart.
  if (std::string hostId = HostIdFailure(); !hostId.empty()) {
    std::lock_guard<std::mutex> lock(unsavableLock_);
    unsavable_ = std::move(hostId);
  }
}
