// The settings store's file: settings.dat written, read back, damaged and
// replaced; what the file keeps of each key type; secrets that never reach it.
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/ClientId.h"
#include "core/CoreClock.h"
#include "core/SettingsFixture.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "fs/util/GuardedFile.h"
#include "fs/util/OsFile.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kGuardPrefix = "d10:.fileguard40:";
// The prefix and the 40 digits of the digest.
constexpr size_t kGuardLength = 17 + 40;

std::string Sha1Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::unique_ptr<BaseHash> sha1 = CreateSha1();
  unsigned char digest[20];
  EXPECT_TRUE(sha1->Update(bytes.data(), bytes.size()).Final(digest, sizeof(digest)));
  std::string text;
  for (unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

std::string Sha1Bytes(const std::string& bytes) {
  std::unique_ptr<BaseHash> sha1 = CreateSha1();
  unsigned char digest[20];
  EXPECT_TRUE(sha1->Update(bytes.data(), bytes.size()).Final(digest, sizeof(digest)));
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

bool IsUrlSafeBase64(const std::string& text) {
  for (char c : text) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class SettingsStoreTest : public SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    Settings::MarkLoaded();
  }

  // The dictionary of the saved file, read past its guard.
  BencEntity SavedDictionary() const {
    BencEntity saved;
    EXPECT_EQ(LoadGuardedBencodedFile(Path(), saved), kGuardedLoaded);
    return saved;
  }
};

TEST_F(SettingsStoreTest, FreshFolderGivesAGuardedOwnerOnlyFileWithKeysInByteOrder) {
  EXPECT_EQ(Settings::Load(), kGuardedNoFile);
  EXPECT_EQ(CoreSettings().computer_id.Get(), "");
  Settings::EnsureComputerId();
  ASSERT_TRUE(Settings::Save());

  const std::string bytes = ReadFileText(Path());
  ASSERT_GT(bytes.size(), kGuardLength);
  EXPECT_EQ(bytes.substr(0, strlen(kGuardPrefix)), kGuardPrefix);
  EXPECT_EQ(bytes.substr(strlen(kGuardPrefix), 40), Sha1Hex("d" + bytes.substr(kGuardLength)));
  EXPECT_EQ(PermissionBits(Path()), 0600);

  const size_t id = bytes.find("11:computer_id16:");
  ASSERT_NE(id, std::string::npos);
  const std::string computerId = bytes.substr(id + strlen("11:computer_id16:"), 16);
  EXPECT_TRUE(IsUrlSafeBase64(computerId)) << computerId;
  EXPECT_EQ(computerId, CoreSettings().computer_id.Get());
  EXPECT_EQ(strlen(ClientId::text), ClientId::kLength);

  // The package writes a dictionary back with its keys in byte order: the
  // same bytes only when ours were in that order already.
  const std::string canonical = folder_ / "canonical";
  std::string output;
  ASSERT_TRUE(RunProgram(
      {"node", SourceDir() + "/tools/bencode-check.js", "decode", Path(), canonical}, output));
  EXPECT_EQ(ReadFileText(canonical), bytes);

  ASSERT_TRUE(Settings::Save());
  EXPECT_EQ(PermissionBits(Path("settings.dat.old")), 0600);
  EXPECT_FALSE(OsFile::Exists(Path("settings.dat.new").c_str()));
}

TEST_F(SettingsStoreTest, SaveAndLoadRoundTripEveryKeyType) {
  struct TextCase {
    const char* key;
    const char* saved;
    const char* changed;
  };
  // A stored 0 or false of a key whose default is not, a negative number, a
  // number beyond 32 bits, texts in UTF-8 and bytes that are not.
  const TextCase kCases[] = {
      {"net.friendly_name", "B\xC3\xBCro \xC3\xA9t\xC3\xA9", "other"},  // CSTRING
      {"language", "-5", "-1"},                                         // INT32
      {"webui.enable", "0", "1"},                                       // INT8
      {"net.disable_ipv6", "false", "true"},                            // BOOL
      {"upnp", "false", "true"},                                        // BOOL
      {"log_size", "5000000000", "1000"},                               // INT64
      {"webui.update_message", "raw \xFF\xFE bytes", ""},               // RAW
  };
  for (const TextCase& c : kCases) ASSERT_TRUE(Settings::SetValue(Id(c.key), c.saved)) << c.key;
  const SettingFixedBlob location = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
  const std::string peerId("\x00\x01peer\xFF", 7);
  CoreSettings().upnp_cached_host.Set("http://192.168.1.1:5000/rootDesc.xml");
  CoreSettings().mainWndLocation.Set(location);
  CoreSettings().peer_id.Set(Secrets::Blob(ByteVector(peerId.data(), peerId.size())));
  ASSERT_TRUE(Settings::Save());

  for (const TextCase& c : kCases) ASSERT_TRUE(Settings::SetValue(Id(c.key), c.changed)) << c.key;
  CoreSettings().upnp_cached_host.Set("changed");
  CoreSettings().mainWndLocation.Set(SettingFixedBlob{});
  CoreSettings().peer_id.Set(Secrets::Blob());

  EXPECT_EQ(Settings::Load(), kGuardedLoaded);
  for (const TextCase& c : kCases) EXPECT_EQ(Settings::GetValueText(Id(c.key)), c.saved) << c.key;
  EXPECT_FALSE(CoreSettings().net_disable_ipv6.load());
  EXPECT_EQ(WebUISettings().webui_enable.load(), 0);
  EXPECT_EQ(CoreSettings().upnp_cached_host.Get(), "http://192.168.1.1:5000/rootDesc.xml");
  EXPECT_EQ(CoreSettings().mainWndLocation.Get(), location);
  const Secrets::Blob blob = CoreSettings().peer_id.Get();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data()), blob.size()), peerId);
}

TEST_F(SettingsStoreTest, StoredZeroIsKeptWhereTheDefaultIsNot) {
  folder_.Write(Settings::kFileName,
                "d16:net.disable_ipv4i0e16:net.disable_ipv6i0e12:webui.enablei0e4:upnpi0ee");
  EXPECT_EQ(Settings::Load(), kGuardedLoaded);
  EXPECT_FALSE(CoreSettings().net_disable_ipv4.load());
  EXPECT_FALSE(CoreSettings().net_disable_ipv6.load());
  EXPECT_EQ(WebUISettings().webui_enable.load(), 0);
  EXPECT_FALSE(CoreSettings().upnp.load());

  folder_.Write(Settings::kFileName, "de");
  EXPECT_EQ(Settings::Load(), kGuardedLoaded);
  EXPECT_TRUE(CoreSettings().net_disable_ipv6.load());
  EXPECT_EQ(WebUISettings().webui_enable.load(), 1);
  EXPECT_TRUE(CoreSettings().upnp.load());
}

// Numbers that do not fit the key's type, and an empty text where a C-string
// key wants one.
TEST_F(SettingsStoreTest, StoredValuesThatDoNotFitLoadAsTheDefault) {
  folder_.Write(Settings::kFileName,
                "d18:md_update_intervali4294967296e17:share_link_server0:"
                "12:webui.enablei256e14:webui.username0:e");
  EXPECT_EQ(Settings::Load(), kGuardedLoaded);
  EXPECT_EQ(CoreSettings().md_update_interval.load(), 300);
  EXPECT_EQ(WebUISettings().webui_enable.load(), 1);
  EXPECT_EQ(CoreSettings().share_link_server.Get(),
            Settings::GetDefaultText(Id("share_link_server")));
  // A raw text keeps an empty value.
  EXPECT_EQ(WebUISettings().webui_username.Get(), "");
}

TEST_F(SettingsStoreTest, FileKeepsWhatDiffersFromTheDefaultAndSomeKeysAlways) {
  ASSERT_TRUE(Settings::Save());
  const BencEntity saved = SavedDictionary();
  // 64-bit numbers, check_update_beta and the fixed blob at their defaults.
  for (const char* key : {"install_time", "log_size", "check_update_beta", "mainWndLocation"}) {
    EXPECT_NE(saved.FindKey(key), nullptr) << key;
  }
  // Other keys at their defaults, and empty blobs.
  for (const char* key :
       {"md_update_interval", "upnp", "webui.enable", "share_link_server", "webui.username",
        "upnp_cached_host", "peer_id", "webui.hashword", "webui.password"}) {
    EXPECT_EQ(saved.FindKey(key), nullptr) << key;
  }
  EXPECT_EQ(saved.AsDict().GetStringView("mainWndLocation").size(), 16u);
  EXPECT_TRUE(saved.FindKey("webui.listen") != nullptr);
}

TEST_F(SettingsStoreTest, DamagedFileFallsBackToTheOldGeneration) {
  ASSERT_TRUE(Settings::SetValue(Id("md_update_interval"), "111"));
  ASSERT_TRUE(Settings::Save());
  ASSERT_TRUE(Settings::SetValue(Id("md_update_interval"), "222"));
  ASSERT_TRUE(Settings::Save());
  std::string bytes = ReadFileText(Path());
  bytes[bytes.size() - 3] ^= 0x01;
  ASSERT_TRUE(WriteFileText(Path(), bytes));

  EXPECT_EQ(Settings::Load(), kGuardedLoadedCopy);
  EXPECT_EQ(CoreSettings().md_update_interval.load(), 111);
}

TEST_F(SettingsStoreTest, DamagedFileWithoutACopyEndsTheProcessWith255) {
  ASSERT_TRUE(Settings::Save());
  std::string bytes = ReadFileText(Path());
  bytes[bytes.size() - 3] ^= 0x01;
  ASSERT_TRUE(WriteFileText(Path(), bytes));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The line goes to standard output; the check reads standard error.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        Settings::Load();
      },
      testing::ExitedWithCode(255),
      "Failed to load .*settings.dat file. Error - the file is damaged");
}

TEST_F(SettingsStoreTest, FileWithoutGuardLoadsAndForeignKeysStay) {
  // upnp twice: the first occurrence counts.
  folder_.Write(Settings::kFileName, "d4:upnpi0e4:upnpi1e7:zz_keep3:abce");
  EXPECT_EQ(Settings::Load(), kGuardedLoaded);
  EXPECT_FALSE(CoreSettings().upnp.load());
  ASSERT_TRUE(Settings::Save());
  const std::string bytes = ReadFileText(Path());
  EXPECT_EQ(Occurrences(bytes, "4:upnp"), 1u);
  EXPECT_NE(bytes.find("4:upnpi0e"), std::string::npos);
  EXPECT_NE(bytes.find("7:zz_keep3:abc"), std::string::npos);
}

TEST_F(SettingsStoreTest, LegacyCidOfExactly24BytesBecomesTheComputerId) {
  // Bytes 4 to 15 are "0123456789ab"; their URL-safe Base64 is below.
  folder_.Write(Settings::kFileName, "d3:cid24:....0123456789ab........e");
  EXPECT_EQ(Settings::Load(), kGuardedLoaded);
  EXPECT_EQ(CoreSettings().computer_id.Get(), "MDEyMzQ1Njc4OWFi");

  folder_.Write(Settings::kFileName, "d3:cid23:....0123456789ab.......e");
  EXPECT_EQ(Settings::Load(), kGuardedLoaded);
  EXPECT_EQ(CoreSettings().computer_id.Get(), "");
}

TEST_F(SettingsStoreTest, FileRecordsTheTimeOfThePreviousSave) {
  CoreSettings().settings_saved_systime.store(12345);
  ASSERT_TRUE(Settings::Save());
  EXPECT_EQ(SavedDictionary().AsDict().GetInt("settings_saved_systime", 0), 12345);
  const int32_t firstSave = CoreSettings().settings_saved_systime.load();
  EXPECT_GT(firstSave, 12345);
  ASSERT_TRUE(Settings::Save());
  EXPECT_EQ(SavedDictionary().AsDict().GetInt("settings_saved_systime", 0), firstSave);
}

TEST_F(SettingsStoreTest, WebUIPasswordNeverReachesTheFileTheDictionaryOrTheLog) {
  const std::string kPassword = "s3cret-Pa55-word";
  LogCapture capture(0xFFFFFFFFu, 0xFFFFFFFFu);
  const SettingId password = Id("webui.password");
  ASSERT_TRUE(Settings::SetValue(password, kPassword));
  EXPECT_EQ(Settings::GetValueText(password), "");
  const std::string salt = WebUISettings().webui_salt.Get();
  EXPECT_EQ(salt.size(), 44u);
  const Secrets::Blob hash = WebUISettings().webui_hashword.Get();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hash.data()), hash.size()),
            Sha1Bytes(salt + kPassword));
  ASSERT_TRUE(Settings::Save());
  std::string bytes = ReadFileText(Path());
  EXPECT_EQ(bytes.find(kPassword), std::string::npos);
  EXPECT_EQ(bytes.find("webui.password"), std::string::npos);
  EXPECT_NE(bytes.find("10:webui.salt44:" + salt), std::string::npos);
  EXPECT_NE(bytes.find("14:webui.hashword20:"), std::string::npos);

  // A plain password written into the file by hand.
  folder_.Write(Settings::kFileName,
                "d14:webui.password" + std::to_string(kPassword.size()) + ":" + kPassword + "e");
  EXPECT_EQ(Settings::Load(), kGuardedLoaded);
  EXPECT_EQ(WebUISettings().webui_password.Get(), "");
  EXPECT_EQ(Settings::GetDictionary().FindKey("webui.password"), nullptr);
  const std::string newSalt = WebUISettings().webui_salt.Get();
  EXPECT_NE(newSalt, salt);
  const Secrets::Blob newHash = WebUISettings().webui_hashword.Get();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(newHash.data()), newHash.size()),
            Sha1Bytes(newSalt + kPassword));
  ASSERT_TRUE(Settings::Save());
  EXPECT_EQ(ReadFileText(Path()).find(kPassword), std::string::npos);

  for (const std::string& line : capture.Lines())
    EXPECT_EQ(line.find(kPassword), std::string::npos);
}

TEST_F(SettingsStoreTest, FailedSaveKeepsThePreviousFileAndIsLogged) {
  ASSERT_TRUE(Settings::SetValue(Id("md_update_interval"), "111"));
  ASSERT_TRUE(Settings::Save());
  ASSERT_EQ(mkdir(Path("settings.dat.new").c_str(), 0700), 0);
  LogCapture capture;
  ASSERT_TRUE(Settings::SetValue(Id("md_update_interval"), "222"));
  EXPECT_FALSE(Settings::Save());
  EXPECT_TRUE(capture.Contains("Can't load/save the settings file. Restart required settings.dat"));
  ASSERT_EQ(rmdir(Path("settings.dat.new").c_str()), 0);
  EXPECT_EQ(SavedDictionary().AsDict().GetInt("md_update_interval", 0), 111);
}

TEST_F(SettingsStoreTest, FolderSettersSaveAtOnce) {
  Settings::SetFoldersStoragePath("/srv/folders");
  EXPECT_EQ(Settings::GetFoldersStoragePath(), "/srv/folders");
  EXPECT_EQ(SavedDictionary().AsDict().GetString("folders_storage_path"), "/srv/folders");
  Settings::SetFilesDefaultPath("/srv/files");
  EXPECT_EQ(SavedDictionary().AsDict().GetString("files_default_path"), "/srv/files");
}

TEST_F(SettingsStoreTest, WriteGroupWritesTheKeysOfTheGroupsAndReplacesNothing) {
  ASSERT_TRUE(Settings::SetValue(Id("send_statistics"), "true"));  // advanced
  ASSERT_TRUE(Settings::SetValue(Id("md_update_interval"), "5"));  // console
  ASSERT_TRUE(Settings::SetValue(Id("upnp"), "false"));            // neither
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertInt("md_update_interval", 7);
  Settings::WriteGroup(dict.AsDict(), SETTING_GROUP_CONSOLE | SETTING_GROUP_ADVANCED);
  EXPECT_EQ(dict.AsDict().GetInt("send_statistics", 0), 1);
  EXPECT_EQ(dict.AsDict().GetInt("md_update_interval", 0), 7);
  EXPECT_EQ(dict.FindKey("upnp"), nullptr);
}

TEST_F(SettingsStoreTest, InstallTimeIsTakenFromTheCoreClockOnce) {
  CoreSettings().install_time.store(0);
  CoreClock::wallTime.store(1700000000);
  EXPECT_EQ(Settings::GetInstallTime(), 1700000000);
  CoreClock::wallTime.store(1800000000);
  EXPECT_EQ(Settings::GetInstallTime(), 1700000000);
}

// In a process of its own: nothing before it has marked the store loaded.
TEST(SettingsStoreStartTest, SaveBeforeTheStoreIsMarkedLoadedWritesNothing) {
  TempFolder folder;
  Settings::SetStoragePath(folder.Path());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool saved = Settings::Save();
        exit(saved || OsFile::Exists((folder / Settings::kFileName).c_str()) ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
