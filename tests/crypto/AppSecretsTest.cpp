/*
 * Follows the settings key of AppSecrets through starts of the agent: it is made on a first start,
 * stored in the "dc" section of the state under the environment key or the hardware key, and
 * loaded from there on the next start. A start is played by a new AppSecrets object, with the
 * state serialized and parsed again in between. The order is Load, then LoadAndSaveKey, then Save,
 * and secrets are turned into stored form once a key is there. When no source yields the key, a
 * temporary one takes over and the stored forms must come through unchanged.
 */
#include "crypto/AppSecrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/Settings.h"
#include "crypto/Sha2.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/Base64.h"
#include "util/posix/MachineId.h"

namespace {

constexpr uint32_t kSecretsLogMask = 0x8000;
const std::string kZeroIv(32, '0');

// Takes unsigned bytes so that the shift gives an index from 0 to 15: 0xA7 becomes "a7".
std::string LowerHex(const unsigned char* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 0x0F]);
  }
  return hex;
}

// Returns the 32 raw digest bytes, not hex. InstallKey takes its expected digest in this form.
std::string Sha256(const std::string& bytes) {
  unsigned char digest[Sha2::kDigestSize];
  Sha2 sha;
  EXPECT_TRUE(sha.Update(bytes.data(), bytes.size()).Final(digest, sizeof(digest)));
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

// The state file as the next start reads it: written out and parsed again.
BencEntity Reparse(const BencEntity& syncDat) {
  // The result is an independent tree, so a test can load or damage it and still go back to the
  // state it came from.
  const ByteVector bytes = syncDat.AsDict().Serialize();
  return BencodedDict::FromBytes(bytes.data(), bytes.size());
}

// Creates the dictionaries on the way when they are missing, as in the empty state of a first
// start.
void SetClientToken(BencEntity& syncDat, const std::string& stored) {
  BencEntity* orx = syncDat.AsDict().Find("ORX");
  if (orx == nullptr) orx = syncDat.AsDict().InsertDict("ORX");
  BencEntity* context = orx->AsDict().Find("context");
  if (context == nullptr) context = orx->AsDict().InsertDict("context");
  // An older token is removed first, so the insert leaves a single entry under this name.
  context->AsDict().Delete("client_token");
  context->AsDict().InsertString("client_token", stored);
}

// A missing token reads as an empty string, so callers need no null check.
std::string ClientToken(const BencEntity& syncDat) {
  const BencEntity* token = syncDat.AsDict().FindPath("ORX.context.client_token");
  return token != nullptr ? token->GetString() : std::string();
}

// What a start leaves in the state file: the "dc" section, a stored secret
// and a stored client token.
struct SavedState {
  BencEntity syncDat;
  // Kept beside the tree and not in it, so a test can decrypt it with whichever AppSecrets object
  // it likes.
  std::string storedSecret;
};

class AppSecretsTest : public ::testing::Test {
 protected:
  // The environment and the salt setting belong to the whole process. Both are put into a known
  // state here, and TearDown restores the TPM variable and the salt for the tests that follow.
  void SetUp() override {
    // A value inherited from the shell would make the environment the key source in tests that
    // expect the hardware key.
    unsetenv(AppSecrets::kKeyVariable);
    // No TPM: the tests of the TPM source bring their own.
    const char* tcti = getenv(kTctiVariable);
    // The optional keeps "not set" apart from "set to an empty value", so TearDown knows whether
    // to set the variable again or remove it.
    savedTcti_ = tcti != nullptr ? std::optional<std::string>(tcti) : std::nullopt;
    setenv(kTctiVariable, "device:/nonexistent/tpm", 1);
    savedSalt_ = Settings::GetHardwareKeySalt();
    // A fixed salt lets the hardware key test compute the expected digest on its own.
    Settings::SetHardwareKeySalt(Secrets::String(std::string("TestSaltOfTheHardwareKey123")));
  }
  void TearDown() override {
    unsetenv(AppSecrets::kKeyVariable);
    if (savedTcti_) {
      setenv(kTctiVariable, savedTcti_->c_str(), 1);
    } else {
      unsetenv(kTctiVariable);
    }
    Settings::SetHardwareKeySalt(savedSalt_);
  }

  static void SetEnvKey(const char* value) { setenv(AppSecrets::kKeyVariable, value, 1); }
  // The digest GetEnvKey gives for the value.
  static Secrets::Blob KeyOf(const char* value) {
    // GetEnvKey removes the variable as it reads it, so this helper leaves no value behind for the
    // calls after it.
    SetEnvKey(value);
    return AppSecrets().GetEnvKey();
  }
  // What a daemonising start does: from's value goes through a pipe into to.
  static void HandOver(const AppSecrets& from, AppSecrets& to) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // Nobody reads while this writes, as both ends are in one thread, so the value has to fit into
    // the pipe's buffer. A longer one would block here for good.
    EXPECT_TRUE(from.WriteEnvKey(ends[1]));
    // With the last write end closed, the reader finds the end of the data after the value instead
    // of waiting for more.
    close(ends[1]);
    EXPECT_TRUE(to.ReadEnvKey(ends[0]));
    close(ends[0]);
  }

  // A first start (no "dc" section) that stores its new key where the
  // environment allows, then saves secret and a client token under it.
  static SavedState FirstStart(const std::string& secret) {
    // The order matters: without a key the stored forms would be the clear values, so both secrets
    // are converted only after LoadAndSaveKey, and Save puts the "dc" section into the tree before
    // it is serialized.
    AppSecrets secrets;
    BencEntity syncDat(BENC_DICT);
    secrets.Load(syncDat);
    EXPECT_FALSE(secrets.ConfigLoadFailed());
    EXPECT_TRUE(secrets.LoadAndSaveKey());
    SetClientToken(syncDat, Secrets::String(std::string("token-1")).ToStored(secrets));
    const std::string stored = Secrets::String(secret).ToStored(secrets);
    secrets.Save(syncDat);
    return {Reparse(syncDat), stored};
  }

  static constexpr const char* kTctiVariable = "TPM2TOOLS_TCTI";

  // A new capture for each test. A test that plays several starts has to clear it itself, or it
  // finds the messages of an earlier start.
  LogCapture log_{kSecretsLogMask};
  Secrets::String savedSalt_;
  std::optional<std::string> savedTcti_;
};

TEST_F(AppSecretsTest, WithoutAKeyStoredFormsAreTheValuesThemselves) {
  AppSecrets secrets;
  EXPECT_FALSE(secrets.HasKey());
  EXPECT_EQ(Secrets::String(std::string("abc")).ToStored(secrets), "abc");
  EXPECT_EQ(Secrets::String::FromStored("abc", secrets).Text(), "abc");
  const ByteVector bytes(std::string("\x01\x02").data(), 2);
  // Hands over a copy, so that bytes stays intact for the comparisons.
  EXPECT_EQ(Secrets::Blob(ByteVector(bytes)).ToStored(secrets), bytes);
  EXPECT_EQ(Secrets::Blob::FromStored(bytes, secrets).Bytes(), bytes);
}

// A secret stored before the first start has made its key is encrypted under
// a key made then, which the first start stores and the next one loads.
TEST_F(AppSecretsTest, AKeyMadeBeforeTheFirstSaveIsTheOneStored) {
  SetEnvKey("abc");
  AppSecrets secrets;
  // An empty dictionary stands for a first start: there is no section to load a key from, so Load
  // leaves the object without one.
  BencEntity syncDat(BENC_DICT);
  secrets.Load(syncDat);
  ASSERT_FALSE(secrets.HasKey());
  secrets.EnsureKey();
  ASSERT_TRUE(secrets.HasKey());
  const std::string stored = Secrets::String(std::string("early secret")).ToStored(secrets);
  EXPECT_NE(stored, "early secret");
  secrets.EnsureKey();
  EXPECT_EQ(Secrets::String::FromStored(stored, secrets).Text(), "early secret")
      << "a second call keeps the key";
  // LoadAndSaveKey must store the existing key and not make another, or the secret encrypted above
  // could not be read after the restart.
  EXPECT_TRUE(secrets.LoadAndSaveKey()) << "the key made early is stored now";
  EXPECT_TRUE(log_.Contains("AS: saved to 'Local (ENV)'"));
  secrets.Save(syncDat);

  // Has to be set again, because the first object removed the variable when it read the key.
  SetEnvKey("abc");
  AppSecrets restarted;
  BencEntity again = Reparse(syncDat);
  restarted.Load(again);
  EXPECT_EQ(restarted.KeyLoadSource(), "Local (ENV)");
  EXPECT_EQ(Secrets::String::FromStored(stored, restarted).Text(), "early secret");
  // False because Load already took the key from the section, which leaves nothing to store.
  EXPECT_FALSE(restarted.LoadAndSaveKey());
}

TEST_F(AppSecretsTest, InstallKeyRefusesAWrongLengthOrDigest) {
  AppSecrets secrets;
  const std::string key(32, 'K');
  // The digest is the right one for these 31 bytes, so only the length can be the reason for the
  // refusal.
  EXPECT_FALSE(secrets.InstallKey(key.data(), 31, Sha256(key.substr(0, 31))));
  EXPECT_TRUE(log_.Contains("AS: failed to set key to cipher"));
  std::string digest = Sha256(key);
  // Changes one bit in the last digest byte, so a comparison that stopped early would accept it.
  digest[31] ^= 0x01;
  EXPECT_FALSE(secrets.InstallKey(key.data(), key.size(), digest));
  EXPECT_TRUE(log_.Contains("AS: wrong key hash"));
  EXPECT_FALSE(secrets.HasKey());
  EXPECT_TRUE(secrets.InstallKey(key.data(), key.size(), Sha256(key)));
  EXPECT_TRUE(secrets.HasKey());
}

// The stored form is AES-256-CBC under the settings key with the zero IV, in
// Base64: the openssl program reads and writes the same text.
TEST_F(AppSecretsTest, StoredTextIsOpensslCompatibleUnderTheSettingsKey) {
  AppSecrets secrets;
  std::string key;
  // 32 different bytes, 0xA0 to 0xBF, so a key that is cut short or shifted would not decrypt.
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(0xA0 + i));
  ASSERT_TRUE(secrets.InstallKey(key.data(), key.size(), Sha256(key)));
  const std::string keyHex = LowerHex(reinterpret_cast<const unsigned char*>(key.data()), 32);
  TempFolder folder;

  struct Case {
    // The length follows from padding and then Base64, which turns every 3 bytes begun into 4
    // characters. An empty text gives one block, 16 bytes and 24 characters; 16 characters give
    // two blocks, 32 bytes and 44 characters.
    std::string clear;
    size_t storedLength;
  };
  for (const Case& c : {Case{"", 24}, Case{"0123456789abcdef", 44}, Case{"p@ss w0rd", 24}}) {
    const std::string stored = Secrets::String(c.clear).ToStored(secrets);
    EXPECT_EQ(stored.size(), c.storedLength) << c.clear;
    // The newline is for openssl, whose Base64 reader works by lines. It is not part of the stored
    // form.
    const std::string path = folder.Write("stored", stored + "\n");
    const ToolResult openssl = RunTool({"openssl", "enc", "-d", "-aes-256-cbc", "-K", keyHex, "-iv",
                                        kZeroIv, "-base64", "-in", path});
    ASSERT_EQ(openssl.exitCode, 0);
    EXPECT_EQ(openssl.output, c.clear);
    EXPECT_EQ(Secrets::String::FromStored(stored, secrets).Text(), c.clear);
  }

  const std::string path = folder.Write("clear", "from openssl");
  const ToolResult openssl = RunTool(
      {"openssl", "enc", "-aes-256-cbc", "-K", keyHex, "-iv", kZeroIv, "-base64", "-in", path});
  ASSERT_EQ(openssl.exitCode, 0);
  // The text from openssl ends in a newline, so FromStored has to cope with one after the Base64.
  EXPECT_EQ(Secrets::String::FromStored(openssl.output, secrets).Text(), "from openssl");

  const std::string withZero("ab\0cd", 5);
  // Encrypts the five bytes directly, with their length, so that the zero byte really gets into
  // the stored form.
  const std::string storedWithZero = Base64EncodeString(secrets.Encrypt(withZero.data(), 5));
  // A Secrets::String ends at the first zero byte, so "cd" is dropped. A Blob, as below, keeps
  // such bytes.
  EXPECT_EQ(Secrets::String::FromStored(storedWithZero, secrets).Text(), "ab");

  const ByteVector bytes(std::string("\x00\x01\x02", 3).data(), 3);
  const ByteVector storedBytes = Secrets::Blob(ByteVector(bytes)).ToStored(secrets);
  // Blobs are stored as raw ciphertext without Base64: 3 bytes and 13 of padding make one block.
  EXPECT_EQ(storedBytes.size(), 16u);
  EXPECT_EQ(Secrets::Blob::FromStored(storedBytes, secrets).Bytes(), bytes);
}

// A stored form that does not decrypt (damaged, not Base64, or of another
// key) is kept and written back unchanged instead of becoming an empty value.
TEST_F(AppSecretsTest, UndecryptableStoredFormsAreKeptUnchanged) {
  AppSecrets secrets;
  const std::string key(32, 'k');
  ASSERT_TRUE(secrets.InstallKey(key.data(), key.size(), Sha256(key)));
  std::string damaged = Secrets::String(std::string("credential")).ToStored(secrets);
  // Puts another valid Base64 character in place, so the text still decodes and the failure comes
  // only from the decryption.
  damaged[5] = damaged[5] == 'A' ? 'B' : 'A';
  // Each form fails at another step: the first in the padding, the second in the Base64, and the
  // third because its four characters decode to just 3 bytes, which is no whole block.
  for (const std::string& stored : {damaged, std::string("not base64 !"), std::string("QUJD")}) {
    Secrets::String text = Secrets::String::FromStored(stored, secrets);
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(text.IsUnreadable()) << stored;
    EXPECT_EQ(text.ToStored(secrets), stored);
    // A new value replaces the kept form, so from here on ToStored encrypts again instead of
    // returning the old text.
    text.Assign(std::string("replaced"));
    EXPECT_FALSE(text.IsUnreadable());
    EXPECT_EQ(Secrets::String::FromStored(text.ToStored(secrets), secrets).Text(), "replaced");
  }
  // 16 bytes are a whole block, so the length is accepted and only the padding can give the value
  // away as foreign.
  const ByteVector foreign(std::string(16, 'f').data(), 16);
  const Secrets::Blob bytes = Secrets::Blob::FromStored(foreign, secrets);
  EXPECT_TRUE(bytes.IsUnreadable());
  EXPECT_EQ(bytes.ToStored(secrets), foreign);
}

// The first start makes a key from the secure generator and stores it under
// the environment key; the next start with the same QUORVEX_KEY reads every
// secret back.
TEST_F(AppSecretsTest, SecretSurvivesSaveAndLoadWithTheEnvironmentKey) {
  SetEnvKey("abc");
  const SavedState saved = FirstStart("cloud credential");
  EXPECT_TRUE(log_.Contains("AS: loading env key"));
  EXPECT_TRUE(log_.Contains("AS: saved to 'Local (ENV)'"));
  EXPECT_EQ(getenv(AppSecrets::kKeyVariable), nullptr) << "read once, then removed";

  const BencEntity* dc = saved.syncDat.AsDict().Find("dc");
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->AsDict().GetInt("ver", 0), 1);
  EXPECT_EQ(dc->AsDict().GetString("valid").size(), 32u);
  // As long as the key itself: two blocks, with no room for a padding block. The hardware entry,
  // tested further down, is 48 bytes.
  EXPECT_EQ(dc->AsDict().GetString("local").size(), 32u);
  // One source is enough: with an environment key present, a first start writes no hardware entry.
  EXPECT_EQ(dc->AsDict().Find("hw"), nullptr);
  EXPECT_EQ(dc->AsDict().Find("lf"), nullptr);
  EXPECT_NE(saved.storedSecret, "cloud credential");

  SetEnvKey("abc");
  AppSecrets restarted;
  BencEntity syncDat = Reparse(saved.syncDat);
  restarted.Load(syncDat);
  EXPECT_EQ(restarted.KeyLoadSource(), "Local (ENV)");
  EXPECT_FALSE(restarted.ConfigLoadFailed());
  EXPECT_EQ(Secrets::String::FromStored(saved.storedSecret, restarted).Text(), "cloud credential");
  EXPECT_EQ(Secrets::String::FromStored(ClientToken(syncDat), restarted).Text(), "token-1");
  EXPECT_FALSE(restarted.LoadAndSaveKey());
  EXPECT_TRUE(log_.Contains("AS: loaded from 'Local (ENV)'"));

  // A re-executed agent gets the value through a pipe, never the
  // environment.
  EXPECT_EQ(getenv(AppSecrets::kKeyVariable), nullptr);
  AppSecrets reexecuted;
  EXPECT_FALSE(reexecuted.HasEnvKey());
  // Has to come before Load, which looks for the environment key when it decrypts the "local"
  // entry.
  HandOver(restarted, reexecuted);
  EXPECT_EQ(getenv(AppSecrets::kKeyVariable), nullptr);
  BencEntity again = Reparse(saved.syncDat);
  reexecuted.Load(again);
  EXPECT_EQ(reexecuted.KeyLoadSource(), "Local (ENV)");

  // Another first start makes another key.
  SetEnvKey("abc");
  const SavedState other = FirstStart("cloud credential");
  EXPECT_NE(other.syncDat.AsDict().FindPath("dc.valid")->GetString(),
            dc->AsDict().GetString("valid"));
}

TEST_F(AppSecretsTest, AnEmptyEnvironmentValueCountsAsAKey) {
  SetEnvKey("");
  AppSecrets secrets;
  const Secrets::Blob key = secrets.GetEnvKey();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data()), key.size()), Sha256(""));
  EXPECT_EQ(getenv(AppSecrets::kKeyVariable), nullptr);
  // The variable is gone by now, so the second call must answer from what the object kept.
  EXPECT_EQ(secrets.GetEnvKey(), key);
  AppSecrets reexecuted;
  HandOver(secrets, reexecuted);
  EXPECT_TRUE(reexecuted.HasEnvKey());
  EXPECT_EQ(reexecuted.GetEnvKey(), key);
}

TEST_F(AppSecretsTest, TakingTheKeyOverwritesItInTheEnvironment) {
  SetEnvKey("secret");
  // Taken before the variable is removed, since getenv could not find the value's memory
  // afterwards.
  const char* inEnvironment = getenv(AppSecrets::kKeyVariable);
  AppSecrets secrets;
  secrets.TakeEnvKey();
  EXPECT_EQ(getenv(AppSecrets::kKeyVariable), nullptr);
  // Six letters for the six of "secret": the value is overwritten in place over its full length.
  EXPECT_STREQ(inEnvironment, "UUUUUU");
  EXPECT_TRUE(secrets.HasEnvKey());
  EXPECT_EQ(secrets.GetEnvKey(), KeyOf("secret"));
}

TEST_F(AppSecretsTest, AKeyTextPastTheLimitIsNotTakenFromADescriptor) {
  int ends[2];
  // Non-blocking, so a write that does not fit fails the assertion below instead of hanging the
  // test.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  // Enlarges the pipe to 1 MiB, because the whole text is written before anyone reads. On success
  // fcntl returns the new capacity, hence the comparison with 0.
  ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), 0);
  // One byte over the limit, the shortest text that must be refused.
  const std::string tooLong(AppSecrets::kMaxEnvKeyText + 1, 'k');
  ASSERT_EQ(write(ends[1], tooLong.data(), tooLong.size()), static_cast<ssize_t>(tooLong.size()));
  close(ends[1]);
  AppSecrets secrets;
  EXPECT_FALSE(secrets.ReadEnvKey(ends[0]));
  // Checked before close is called, as a later system call may change errno.
  EXPECT_EQ(errno, EFBIG);
  EXPECT_FALSE(secrets.HasEnvKey());
  close(ends[0]);
}

// Without QUORVEX_KEY the key goes under the hardware key, which is the
// SHA-256 of the machine id and the salt setting.
TEST_F(AppSecretsTest, HardwareKeyStoresAndLoadsTheKey) {
  TempFolder folder;
  // The id and the salt follow each other without a separator, and the salt must be the one set in
  // SetUp. openssl hashes the file, so the expected key does not depend on the code under test.
  const std::string path = folder.Write("hwid", ReadMachineId() + "TestSaltOfTheHardwareKey123");
  const ToolResult openssl = RunTool({"openssl", "dgst", "-sha256", "-binary", path});
  ASSERT_EQ(openssl.exitCode, 0);
  const Secrets::Blob hwKey = GetHWIDKey(32);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hwKey.data()), hwKey.size()), openssl.output);
  // A shorter key is the beginning of the same digest, not a separate one.
  EXPECT_EQ(GetHWIDKey(16).Bytes(), ByteVector(hwKey.data(), 16));

  const SavedState saved = FirstStart("folder key");
  EXPECT_TRUE(log_.Contains("AS: saved to 'Local (HW)'"));
  const BencEntity* dc = saved.syncDat.AsDict().Find("dc");
  ASSERT_NE(dc, nullptr);
  // The 32 key bytes already fill two blocks, so CBC padding adds a third: 48 bytes.
  EXPECT_EQ(dc->AsDict().GetString("hw").size(), 48u);
  EXPECT_EQ(dc->AsDict().Find("local"), nullptr);

  AppSecrets restarted;
  BencEntity syncDat = Reparse(saved.syncDat);
  restarted.Load(syncDat);
  EXPECT_EQ(restarted.KeyLoadSource(), "Local (HW)");
  EXPECT_EQ(Secrets::String::FromStored(saved.storedSecret, restarted).Text(), "folder key");
}

// The environment source fails without a word on a "local" entry that is not
// whole blocks, and with its messages on one of another value; either way
// the hardware entry is tried next.
TEST_F(AppSecretsTest, TheHardwareSourceFollowsAFailedEnvironmentSource) {
  SetEnvKey("right");
  BencEntity syncDat(BENC_DICT);
  {
    AppSecrets secrets;
    secrets.Load(syncDat);
    ASSERT_TRUE(secrets.LoadAndSaveKey());
    // LoadAndSaveKey stored the key under the environment value only. This adds the hardware
    // entry, so both sources hold the same key and the second can stand in for the first.
    secrets.SaveHwKey();
    secrets.Save(syncDat);
  }
  struct Case {
    const char* envValue;
    bool truncateLocal;
    bool envMessages;
  };
  // The first row has the right value but a cut entry, refused for its length before any key is
  // compared. The second has a whole entry that decrypts to something else and fails on the key's
  // digest.
  for (const Case& c : {Case{"right", true, false}, Case{"wrong", false, true}}) {
    // Each case starts from its own copy, as the truncation and Load both change the tree.
    BencEntity state = Reparse(syncDat);
    if (c.truncateLocal) {
      BencEntity* dc = state.AsDict().Find("dc");
      const std::string local = dc->AsDict().GetString("local");
      dc->AsDict().Delete("local");
      // 31 bytes are one short of two blocks.
      dc->AsDict().InsertBytes("local", local.data(), 31);
    }
    // Without this, messages from the other case or from the setup above would count for this one.
    log_.Clear();
    SetEnvKey(c.envValue);
    AppSecrets secrets;
    secrets.Load(state);
    EXPECT_EQ(secrets.KeyLoadSource(), "Local (HW)") << c.envValue;
    EXPECT_EQ(log_.Contains("AS: wrong key hash"), c.envMessages);
    EXPECT_EQ(log_.Contains("AS: failed to set key from env"), c.envMessages);
  }
}

// A start whose key no source loads keeps the stored key and secrets as they
// are, raises the core error, and a later start with the right key reads
// everything again.
TEST_F(AppSecretsTest, AWrongKeyLeavesStoredFormsUnchanged) {
  SetEnvKey("right");
  const SavedState saved = FirstStart("s3 secret key");
  // A copy to compare with after every failed start.
  const BencEntity savedDc = *saved.syncDat.AsDict().Find("dc");

  struct Case {
    const char* envValue;  // null: QUORVEX_KEY not set
    const char* message;
  };
  // FirstStart stored the key under the environment value alone, so there is no hardware entry to
  // fall back on and both rows end with the temporary key.
  for (const Case& c : {Case{"wrong", "AS: failed to set key from env"},
                        Case{nullptr, "AS: generating temp key to start MC auth"}}) {
    log_.Clear();
    if (c.envValue != nullptr) SetEnvKey(c.envValue);
    AppSecrets secrets;
    BencEntity syncDat = Reparse(saved.syncDat);
    secrets.Load(syncDat);
    EXPECT_TRUE(log_.Contains(c.message));
    EXPECT_TRUE(log_.Contains("AS: generating temp key to start MC auth"));
    EXPECT_TRUE(secrets.ConfigLoadFailed());
    // Load takes the section out of the tree and the object holds on to it until Save puts it
    // back.
    EXPECT_EQ(syncDat.AsDict().Find("dc"), nullptr);

    Secrets::String secret = Secrets::String::FromStored(saved.storedSecret, secrets);
    EXPECT_TRUE(secret.empty());
    // The temporary key must not encrypt anything in place of this secret, or the original would
    // be lost.
    EXPECT_EQ(secret.ToStored(secrets), saved.storedSecret);
    // The console client starts again with a new token under the temporary key.
    const Secrets::String token = Secrets::String::FromStored(ClientToken(syncDat), secrets);
    // The saved token, "token-1", has 7 characters, so this length shows that Load has put a new
    // one into the tree.
    EXPECT_EQ(token.size(), 52u);

    // The temporary key must not be stored: it would replace the only copy of the real one.
    EXPECT_FALSE(secrets.LoadAndSaveKey());
    secrets.Save(syncDat);
    BencEntity expectedDc = savedDc;
    // The "lf" flag is the one difference allowed between the saved section and the one written
    // back.
    expectedDc.AsDict().InsertBool("lf", true);
    EXPECT_TRUE(syncDat.AsDict().Find("dc")->Equals(expectedDc));
    const ByteVector written = syncDat.AsDict().Serialize();
    // The flag as it appears in the file: the two-character name "lf", then the integer 1, which
    // is how a true value is bencoded.
    EXPECT_NE(
        std::string(reinterpret_cast<const char*>(written.data()), written.size()).find("2:lfi1e"),
        std::string::npos);
    unsetenv(AppSecrets::kKeyVariable);
  }

  // The key comes back: the kept forms read as before, and "lf" still reports
  // the failed start until the console approves the agent.
  BencEntity afterFailure(BENC_DICT);
  {
    // One more start without the environment value, this time with the secret carried through the
    // state file, so that the start after it works on what a failed one really wrote.
    AppSecrets failed;
    afterFailure = Reparse(saved.syncDat);
    failed.Load(afterFailure);
    const Secrets::String kept = Secrets::String::FromStored(saved.storedSecret, failed);
    failed.Save(afterFailure);
    // Added after Save, in the form the failed start gives back, which has to be the original
    // ciphertext for the last check to succeed.
    afterFailure.AsDict().InsertString("kept", kept.ToStored(failed));
  }
  SetEnvKey("right");
  AppSecrets secrets;
  BencEntity syncDat = Reparse(afterFailure);
  secrets.Load(syncDat);
  EXPECT_EQ(secrets.KeyLoadSource(), "Local (ENV)");
  EXPECT_TRUE(secrets.ConfigLoadFailed());
  EXPECT_EQ(Secrets::String::FromStored(syncDat.AsDict().GetString("kept"), secrets).Text(),
            "s3 secret key");
}

TEST_F(AppSecretsTest, AnUnsupportedVersionIsReportedAndItsSectionKept) {
  BencEntity syncDat(BENC_DICT);
  BencEntity* dc = syncDat.AsDict().InsertDict("dc");
  dc->AsDict().InsertInt("ver", 2);
  // An entry this code has no use for, to show that the section is carried over as a whole.
  dc->AsDict().InsertString("future", "entry");
  // Copied before Load, which removes the section from the tree, so the dc pointer must not be
  // used after it.
  const BencEntity original = *dc;

  AppSecrets secrets;
  testing::internal::CaptureStderr();
  secrets.Load(syncDat);
  // The comparison is exact: nothing else may go to stderr, not even a newline.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported version");
  EXPECT_TRUE(log_.Contains("AS: Unsupported version"));
  EXPECT_TRUE(secrets.HasKey()) << "the temporary key";
  EXPECT_TRUE(secrets.ConfigLoadFailed());
  EXPECT_EQ(syncDat.AsDict().Find("dc"), nullptr);

  secrets.Save(syncDat);
  BencEntity expected = original;
  expected.AsDict().InsertBool("lf", true);
  EXPECT_TRUE(syncDat.AsDict().Find("dc")->Equals(expected));
}

TEST_F(AppSecretsTest, TheDecryptFailureIsACoreErrorUntilTheConsoleApproves) {
  BencEntity syncDat(BENC_DICT);
  // A section with a version but no stored key: no source has anything to load, which is enough to
  // count as a failed start.
  syncDat.AsDict().InsertDict("dc")->AsDict().InsertInt("ver", 1);
  AppSecrets secrets;
  secrets.Load(syncDat);
  ASSERT_TRUE(secrets.ConfigLoadFailed());

  CoreClock::Update();
  ScopedCoreLock coreLock;
  CoreState coreState;
  secrets.ReportDecryptFailure(coreState);
  const std::shared_ptr<BaseCoreError> error = coreState.GetError(SE_CONFIG_DECRYPT_FAILED);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->active);
  EXPECT_EQ(error->type, BaseCoreError::kError);
  EXPECT_EQ(error->GetMessage(), "The Agent cannot decrypt its settings files.");
  EXPECT_TRUE(log_.Contains(
      "CoreState: activated error - code: 1000000036925, message: \"The Agent cannot decrypt its "
      "settings files.\""));
  log_.Clear();
  // Reports again while the error is active. The log was cleared just before, so a second
  // activation would be seen.
  secrets.ReportDecryptFailure(coreState);
  EXPECT_FALSE(log_.Contains("CoreState")) << "raised once";

  // Takes back both signs of the failure: the flag in the object and the error in the core state.
  secrets.ClearLoadFailure(coreState);
  EXPECT_FALSE(secrets.ConfigLoadFailed());
  EXPECT_EQ(coreState.GetError(SE_CONFIG_DECRYPT_FAILED), nullptr);
  // With the flag cleared, Save writes the section without "lf" but keeps the rest, so the next
  // start does not report this failure again.
  secrets.Save(syncDat);
  EXPECT_EQ(syncDat.AsDict().FindPath("dc.lf"), nullptr);
  EXPECT_NE(syncDat.AsDict().FindPath("dc.ver"), nullptr);
}

}  // namespace
