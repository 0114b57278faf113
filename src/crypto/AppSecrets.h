#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "crypto/Aes.h"
#include "crypto/Secrets.h"
#include "util/BencEntity.h"

class CoreState;

// The local sources that keep the settings key in the "dc" section of the
// state, in the order they are tried when the key is loaded (environment,
// hardware, TPM 2.0). A key is stored with the first of environment, TPM 2.0
// and hardware that works.
enum class KeySourceKind { kEnvironment, kHardware, kTpm2 };

// "Local (ENV)", "Local (HW)" or "Local (TPM2)": the texts that the state
// reports as key_load_source and key_save_destination.
const char* KeySourceName(KeySourceKind kind);

// The protection of the secrets the agent holds and stores.
//
// The registry of live secrets (static members) lists every Secrets holder
// while it lives so that all of them can be wiped at once; any thread, under
// the registry's lock. At process exit every listed secret is wiped.
//
// The key state: the settings key under which every secret written into the
// agent's state is encrypted (AES-256-CBC, zero IV, Base64 for text), and the
// "dc" section of the state that keeps that key protected by the local key
// sources. Instance is the process's object; the holders' stored-form
// operations take another one only where a caller passes it.
// The key state changes only on the core thread or under the core lock,
// during start-up, state saves and console events; once the network has
// started, Encrypt and the decryptions read the installed key from any
// thread without a lock.
//
// A start in which a "dc" section is present but no source loads its key
// (another QUORVEX_KEY, another machine id, a newer format) keeps that key's
// entries and every stored secret as they are, so that a later start with
// the right key reads them all; ConfigLoadFailed stays true, which
// ReportDecryptFailure raises as SE_CONFIG_DECRYPT_FAILED. A temporary key protects what is made
// during such a run; it lasts until the process ends.
class AppSecrets {
 public:
  static constexpr const char* kKeyVariable = "QUORVEX_KEY";
  // In the storage folder: the id that stands for the machine's own when it
  // has none (no /etc/machine-id, no /var/lib/dbus/machine-id), so that the
  // hardware key is the same at every start.
  static constexpr const char* kHostIdFileName = "host_uid.txt";
  static constexpr size_t kKeySize = 32;
  // Seconds a TPM 2.0 tool may stay silent before it is killed and the
  // source fails. Creating a primary key takes a hardware TPM seconds at
  // most; the time-out only bounds a tool that hangs.
  static constexpr int32_t kTpmToolTimeoutSeconds = 60;

  AppSecrets();
  AppSecrets(const AppSecrets&) = delete;
  AppSecrets& operator=(const AppSecrets&) = delete;
  ~AppSecrets();

  // The process's key state; built on first use and never destroyed.
  static AppSecrets& Instance();

  // ---- Registry of live secrets

  static void RegisterSecret(Secrets::Secret* secret);
  // Wipes the secret and drops it from the list (the last entry takes its
  // place); a secret that is not listed is left alone.
  static void UnregisterSecret(Secrets::Secret* secret);
  // Wipes every listed secret; the list stays. For the crash handler, so it
  // does not wait: when the lock is held (by another thread, or by the
  // crashing one) the list may be half changed and its holders half moved,
  // so nothing is walked and the result is false.
  static bool WipeAll();
  static size_t RegisteredCount();

  // ---- Stored forms

  bool HasKey() const { return key_ != nullptr; }
  // With a key, the CBC encryption (empty on a library failure); without,
  // a copy.
  ByteVector Encrypt(const void* data, size_t length);
  // With a key, the decryption, empty when it fails; without, a copy.
  ByteVector Decrypt(const void* data, size_t length);
  ByteVector Decrypt(const ByteVector& data) { return Decrypt(data.data(), data.size()); }
  // The decryption into out; false when the bytes cannot be decrypted under
  // the installed key (padding check, length, or a stored form of another
  // key while that key is unreadable). Without a key, a copy.
  bool TryDecrypt(const void* data, size_t length, Secrets::Blob& out);

  // ---- Settings key and the "dc" section

  // Installs the 32-byte key whose SHA-256 digest is expectedDigest,
  // replacing (and wiping) the installed one. False, with no key installed,
  // for another length or digest.
  bool InstallKey(const void* key, size_t length, std::string_view expectedDigest);
  // Takes the "dc" section of the state file's top-level dictionary and
  // installs its key, before any stored secret of the state is read. When
  // no source loads the key, the section goes from syncDat (this object
  // keeps it), a temporary key is installed and the console client token
  // under ORX.context.client_token is replaced by a new one under that key.
  void Load(BencodedDict& syncDat);
  // Called once the state's folders, jobs and console state are taken: makes
  // and stores a new key when the state had no "dc" section. True when it
  // did, and the state must be saved now.
  bool LoadAndSaveKey();
  // Makes the settings key now when none is installed (a first start before
  // LoadAndSaveKey), so that a secret written before then is not stored in
  // the clear; LoadAndSaveKey stores that key with a source.
  void EnsureKey();
  // Puts "dc" with this object's section into the state's top-level
  // dictionary that is about to be written.
  void Save(BencodedDict& syncDat);
  // After every network reload: raises or removes SE_CONFIG_DECRYPT_FAILED to
  // match ConfigLoadFailed.
  void ReportDecryptFailure(CoreState& coreState);
  // The console approved the agent: the load failure is over and "lf" goes
  // at the next save.
  void ClearLoadFailure(CoreState& coreState);
  // The console took the agent: a recovery key file waiting to be written
  // would be written now. This store makes no recovery key, so there is
  // never one to write.
  void WriteRecoveryKeyFile() {}
  // The console client sent its registration: "lf" goes at the next save.
  void SetDropLfOnSave() { dropLfOnSave_ = true; }

  bool ConfigLoadFailed() const { return configLoadFailed_; }
  // A "dc" section was loaded whose key no source reads: this run's secrets
  // are under a temporary key, and the stored ones are kept as they are.
  bool StoredKeyUnreadable() const { return storedKeyUnreadable_; }
  // Why what is stored now would not read after a restart (the stored key
  // could not be loaded, or the key was stored under an id that is not
  // kept: "the host id in '<file>' cannot be read (<error>)"); "" when it
  // would. Any thread.
  std::string UnsavableReason() const;
  const std::string& KeyLoadSource() const { return keyLoadSource_; }
  const std::string& KeySaveDestination() const { return keySaveDestination_; }

  // ---- Environment and hardware key sources

  // The longest key text a descriptor hands over: what one environment
  // variable can carry on this platform.
  static constexpr size_t kMaxEnvKeyText = 128 * 1024;

  // Takes QUORVEX_KEY's value into this object (set to the empty text
  // counts) and removes it from the environment, its text overwritten first,
  // so that no program the agent runs inherits it and the process's
  // environment block no longer shows it. Start-up calls it first of all;
  // nothing happens when the variable is unset.
  void TakeEnvKey();
  // Whether QUORVEX_KEY was given (through the environment or a descriptor).
  bool HasEnvKey() const { return envKeyGiven_; }
  // The SHA-256 of the given value, or an empty holder when none was given.
  // Takes the variable first (TakeEnvKey).
  Secrets::Blob GetEnvKey();
  bool LoadEnvKey(const BencodedDict& dc, std::string_view expectedDigest);
  // Stores the installed key as "local"; false when QUORVEX_KEY was not given.
  bool SaveEnvKey();
  // The hand-over of the given value to a re-executed agent, through a pipe
  // rather than the environment: WriteEnvKey writes the text whole (false,
  // with errno set, when it does not go); ReadEnvKey reads it until the end
  // of the stream and makes it the given value (false, with nothing given,
  // when the read fails or passes kMaxEnvKeyText).
  bool WriteEnvKey(int descriptor) const;
  bool ReadEnvKey(int descriptor);
  bool LoadHwKey(const BencodedDict& dc, std::string_view expectedDigest);
  void SaveHwKey();

  // ---- TPM 2.0 key source

  // The TPM 2.0 tools (tpm2_createprimary, tpm2_create, tpm2_load,
  // tpm2_unseal) run from PATH with the agent's environment, whose TCTI
  // variables name the TPM, less QUORVEX_KEY. The key goes to them and comes
  // back only through pipes. A tool that is missing, fails, or stays silent
  // for the time-out fails the source.

  // Unseals the key sealed as "localU" and "localP" under the TPM's owner
  // hierarchy and installs it when its digest is expectedDigest.
  bool LoadTpm2Key(const BencodedDict& dc, std::string_view expectedDigest);
  // Seals the installed key and stores the sealed object's parts as "localU"
  // and "localP"; false, with the section unchanged, when any step fails.
  bool SaveTpm2Key();
  void SetTpmToolTimeout(int32_t seconds) { tpmToolTimeout_ = seconds; }

 private:
  bool LoadKeyFromSources(const BencodedDict& dc, std::string_view expectedDigest);
  // Installs a key that source decrypted from its entry and makes it the
  // load source; logs failure when the key is refused.
  bool InstallLoadedKey(const Secrets::Blob& key, std::string_view expectedDigest,
                        KeySourceKind source, const char* failure);
  void InstallTemporaryKey();
  void ReplaceClientToken(BencodedDict& syncDat);
  void MakeNewKey();
  // Puts encrypted (the settings key under a source's key) into the section
  // as name, and makes destination the save destination.
  void StoreKey(const char* name, const ByteVector& encrypted, KeySourceKind destination);

  std::unique_ptr<Aes256> key_;
  std::string keyLoadSource_;
  std::string keySaveDestination_;
  BencEntity dcSection_;
  Secrets::String envKeyText_;
  // QUORVEX_KEY was read (its text may be empty).
  bool envKeyGiven_ = false;
  int32_t tpmToolTimeout_ = kTpmToolTimeoutSeconds;
  bool configLoadFailed_ = true;
  bool dropLfOnSave_ = false;
  // EnsureKey made the installed key; no source keeps it yet.
  bool keyNotSaved_ = false;
  // A "dc" section was found whose key no source could load.
  bool storedKeyUnreadable_ = false;
  // While storedKeyUnreadable_: the ciphertexts made under the temporary key,
  // the only stored forms that decrypt (any other is of the unreadable key).
  std::mutex temporaryFormsLock_;
  std::set<std::string> temporaryForms_;
  mutable std::mutex unsavableLock_;
  std::string unsavable_;
};

// The hardware key of this machine: the first length (at most 32) bytes of
// the SHA-256 of the machine id (ReadMachineId) followed by the hardware key
// salt setting. When the machine has no id, the host id file of the storage
// folder stands for it, made at the first use when there is none. A file that
// exists but cannot be read is kept untouched; then, and when a new one
// cannot be written, 32 random bytes stand for the id ("AS: using random
// hwid"), so that no stored key loads this run and what is stored under the
// key cannot be read after a restart.
Secrets::Blob GetHWIDKey(size_t length);
