#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/AppSecrets.h"
#include "support/LogCapture.h"
#include "support/SoftwareTpm.h"
#include "support/TempFolder.h"
#include "util/posix/PosixUtil.h"

namespace {

constexpr uint32_t kTpmSecretsLogMask = 0x8000;
const char* const kTools[] = {"tpm2_createprimary", "tpm2_create", "tpm2_load", "tpm2_unseal"};

// Sets environment variables for its life and puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
      if (saved->second) {
        setenv(saved->first.c_str(), saved->second->c_str(), 1);
      } else {
        unsetenv(saved->first.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    const char* value = getenv(name.c_str());
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The state file as the next start reads it: written out and parsed again.
BencEntity ReparseTpm(const BencEntity& syncDat) {
  const ByteVector bytes = syncDat.AsDict().Serialize();
  return BencodedDict::FromBytes(bytes.data(), bytes.size());
}

// The path of the real tool, found once, before any test puts stand-ins
// first in PATH.
std::string RealTool(const std::string& tool) {
  static std::map<std::string, std::string> found;
  auto [entry, added] = found.emplace(tool, std::string());
  if (added) entry->second = FindProgramInPath(tool);
  return entry->second;
}

// A folder of stand-ins for the TPM tools, named with a space. Each records
// its arguments, then does what its body says; REAL in a body is the real
// tool's path.
class ToolFolder {
 public:
  ToolFolder() : path_(folder_ / "tpm tools") { mkdir(path_.c_str(), 0700); }

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return folder_ / name; }

  void Wrap(const std::string& tool, std::string body = "exec REAL \"$@\"") {
    const std::string real = "'" + RealTool(tool) + "'";
    for (size_t at = body.find("REAL"); at != std::string::npos; at = body.find("REAL", at)) {
      body.replace(at, 4, real);
    }
    const std::string script = path_ + "/" + tool;
    ASSERT_TRUE(WriteFileText(script, "#!/bin/sh\nprintf '%s\\n' \"" + tool + " $*\" >> '" +
                                          File("calls") + "'\n" + body + "\n"));
    chmod(script.c_str(), 0700);
  }

  // One line per call: the tool's name and its arguments.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(ReadFileText(File("calls")));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      calls.emplace_back();
      for (std::string word; words >> word;) calls.back().push_back(word);
    }
    return calls;
  }

 private:
  TempFolder folder_;
  std::string path_;
};

// The private folder a call's file arguments lie in; empty when it has none.
std::string CallFolder(const std::vector<std::string>& call) {
  for (const std::string& argument : call) {
    if (argument.rfind("/tmp/qv", 0) == 0) return argument.substr(0, argument.rfind('/'));
  }
  return std::string();
}

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

struct TpmSavedState {
  BencEntity syncDat;
  std::string storedSecret;
};

// Every test runs the real TPM tools against a software TPM of its own,
// through stand-ins that record their calls.
class AppSecretsTpm2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tpm_.Started());
    environment_.Unset(AppSecrets::kKeyVariable);
    PointAt(tpm_);
    for (const char* tool : kTools) tools_.Wrap(tool);
    UseTools(tools_);
  }

  void PointAt(const SoftwareTpm& tpm) {
    for (const auto& [name, value] : tpm.Environment()) environment_.Set(name, value);
  }
  // With alone, the stand-ins are the only programs found in PATH.
  void UseTools(const ToolFolder& tools, bool alone = false) {
    environment_.Set("PATH", alone ? tools.Path() : tools.Path() + ":" + savedPath_);
  }

  // A first start without QUORVEX_KEY: the new key goes to the first
  // destination that works, and secret is stored under it.
  static TpmSavedState FirstStart(const std::string& secret) {
    AppSecrets secrets;
    BencEntity syncDat(BENC_DICT);
    secrets.Load(syncDat);
    EXPECT_TRUE(secrets.LoadAndSaveKey());
    const std::string stored = Secrets::String(secret).ToStored(secrets);
    secrets.Save(syncDat);
    return {ReparseTpm(syncDat), stored};
  }

  static const BencodedDict& Dc(const BencEntity& syncDat) {
    return syncDat.AsDict().Find("dc")->AsDict();
  }

  SoftwareTpm tpm_;
  const std::string savedPath_ = GetEnvString("PATH");
  ToolFolder tools_;
  ScopedEnvironment environment_;
  LogCapture log_{kTpmSecretsLogMask};
};

TEST_F(AppSecretsTpm2Test, SealsTheKeyAndANewAgentUnsealsIt) {
  const TpmSavedState saved = FirstStart("cloud credential");
  EXPECT_TRUE(log_.Contains("AS: saved to 'Local (TPM2)'"));
  const BencodedDict& dc = Dc(saved.syncDat);
  EXPECT_FALSE(dc.GetString("localU").empty());
  EXPECT_FALSE(dc.GetString("localP").empty());
  EXPECT_EQ(dc.Find("hw"), nullptr);
  EXPECT_EQ(dc.Find("local"), nullptr);

  AppSecrets restarted;
  BencEntity syncDat = ReparseTpm(saved.syncDat);
  restarted.Load(syncDat);
  EXPECT_EQ(restarted.KeyLoadSource(), "Local (TPM2)");
  EXPECT_FALSE(restarted.ConfigLoadFailed());
  EXPECT_EQ(Secrets::String::FromStored(saved.storedSecret, restarted).Text(), "cloud credential");
  EXPECT_FALSE(restarted.LoadAndSaveKey());
  EXPECT_TRUE(log_.Contains("AS: loaded from 'Local (TPM2)'"));

  // The tools came from a folder whose name holds a space; the key reached
  // them through a pipe, never among their arguments; each operation had a
  // private folder of its own, which is gone.
  const std::vector<std::vector<std::string>> calls = tools_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  const std::string storeFolder = CallFolder(calls[0]);
  const std::string loadFolder = CallFolder(calls[2]);
  const std::vector<std::vector<std::string>> expected = {
      {"tpm2_createprimary", "-Q", "-C", "o", "-c", storeFolder + "/1"},
      {"tpm2_create", "-Q", "-g", "sha256", "-u", storeFolder + "/2", "-r", storeFolder + "/3",
       "-C", storeFolder + "/1", "-i", "-"},
      {"tpm2_createprimary", "-Q", "-C", "o", "-c", loadFolder + "/1"},
      {"tpm2_load", "-Q", "-C", loadFolder + "/1", "-u", loadFolder + "/2", "-r", loadFolder + "/3",
       "-c", loadFolder + "/4"},
      {"tpm2_unseal", "-c", loadFolder + "/4"},
  };
  EXPECT_EQ(calls, expected);
  EXPECT_NE(storeFolder, loadFolder);
  EXPECT_FALSE(Exists(storeFolder));
  EXPECT_FALSE(Exists(loadFolder));

  // The unsealed key is read through the data callback, which no log line
  // shows.
  bool unsealLogged = false;
  for (const std::string& line : log_.Lines()) {
    if (line.find("AS: run [") == std::string::npos ||
        line.find("tpm2_unseal") == std::string::npos)
      continue;
    unsealLogged = true;
    EXPECT_NE(line.find("output = ''"), std::string::npos) << line;
  }
  EXPECT_TRUE(unsealLogged);
}

// A tool missing from PATH fails the source with the shell's status for it:
// storing goes on to the hardware key, loading to the temporary key.
TEST_F(AppSecretsTpm2Test, AMissingToolFailsTheSourceCleanly) {
  const TpmSavedState sealed = FirstStart("folder key");
  ASSERT_TRUE(log_.Contains("AS: saved to 'Local (TPM2)'"));

  struct Case {
    std::vector<std::string> present;
    std::string storeFailure;  // empty: storing is not tried
    std::string loadFailure;
  };
  const Case cases[] = {
      {{}, "AS: tpm2_createprimary failed, err=127", "tpm2_createprimary failed, err=127"},
      {{"tpm2_createprimary"}, "AS: tpm2_create(1) failed, err=127", "tpm2_load failed, err=127"},
      {{"tpm2_createprimary", "tpm2_load"}, "", "tpm2_unseal failed, err=127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loadFailure);
    ToolFolder tools;
    for (const std::string& tool : c.present) tools.Wrap(tool);
    UseTools(tools, true);
    log_.Clear();

    if (!c.storeFailure.empty()) {
      const TpmSavedState saved = FirstStart("folder key");
      EXPECT_TRUE(log_.Contains(c.storeFailure));
      EXPECT_TRUE(
          log_.Contains("AS: no usable TPM 2.0 found; the key is stored with 'Local (HW)' "
                        "instead"));
      EXPECT_TRUE(log_.Contains("AS: saved to 'Local (HW)'"));
      // What the tools said, once, each line with the log's prefix.
      size_t toolLines = 0;
      for (const std::string& line : log_.RawLines()) {
        EXPECT_TRUE(HasLogTimePrefix(line)) << line;
        if (line.find(": not found") != std::string::npos) ++toolLines;
      }
      EXPECT_EQ(toolLines, 1u);
      EXPECT_EQ(Dc(saved.syncDat).Find("localU"), nullptr);
      EXPECT_EQ(Dc(saved.syncDat).Find("localP"), nullptr);
    }

    AppSecrets secrets;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        secrets.LoadTpm2Key(Dc(sealed.syncDat), Dc(sealed.syncDat).GetStringView("valid")));
    // Standard error is the log once the agent runs: the log line says it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(log_.Contains("AS: " + c.loadFailure));
    EXPECT_FALSE(secrets.HasKey());
    for (const std::vector<std::string>& call : tools.Calls()) {
      EXPECT_FALSE(Exists(CallFolder(call))) << call[0];
    }
  }
}

// A TPM that does not hold the owner seed the key was sealed under (another
// machine's, or one cleared since), or a damaged sealed object, fails the
// source; the stored key and secrets stay as they were for a later start.
TEST_F(AppSecretsTpm2Test, AnotherOrAClearedTpmFailsWithoutTouchingTheStoredForms) {
  const TpmSavedState saved = FirstStart("s3 secret key");
  ASSERT_TRUE(log_.Contains("AS: saved to 'Local (TPM2)'"));

  enum class Change { kAnotherTpm, kDamagedPrivatePart, kNoPublicPart, kNone, kClearedTpm };
  for (const Change change : {Change::kAnotherTpm, Change::kDamagedPrivatePart,
                              Change::kNoPublicPart, Change::kNone, Change::kClearedTpm}) {
    SCOPED_TRACE(static_cast<int>(change));
    BencEntity syncDat = ReparseTpm(saved.syncDat);
    BencodedDict& dc = syncDat.AsDict().Find("dc")->AsDict();
    std::optional<SoftwareTpm> another;
    switch (change) {
      case Change::kAnotherTpm:
        another.emplace();
        ASSERT_TRUE(another->Started());
        PointAt(*another);
        break;
      case Change::kDamagedPrivatePart: {
        std::string privatePart = dc.GetString("localP");
        privatePart[privatePart.size() / 2] ^= 0x01;
        dc.Delete("localP");
        dc.InsertBytes("localP", privatePart.data(), privatePart.size());
        break;
      }
      case Change::kNoPublicPart:
        dc.Delete("localU");
        break;
      case Change::kNone:
        break;
      case Change::kClearedTpm:
        ASSERT_EQ(tpm_.Run({"tpm2_clear", "-c", "l"}), 0);
        break;
    }
    const BencEntity loadedDc = *syncDat.AsDict().Find("dc");
    log_.Clear();

    AppSecrets secrets;
    testing::internal::CaptureStderr();
    secrets.Load(syncDat);
    testing::internal::GetCapturedStderr();
    if (change == Change::kNone) {
      EXPECT_EQ(secrets.KeyLoadSource(), "Local (TPM2)") << "nothing else changed the TPM";
      continue;
    }
    EXPECT_EQ(secrets.KeyLoadSource(), "");
    EXPECT_TRUE(log_.Contains("AS: tpm2_load failed, err="));
    EXPECT_TRUE(log_.Contains("AS: generating temp key to start MC auth"));
    EXPECT_TRUE(secrets.ConfigLoadFailed());

    Secrets::String secret = Secrets::String::FromStored(saved.storedSecret, secrets);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(secret.ToStored(secrets), saved.storedSecret);
    EXPECT_FALSE(secrets.LoadAndSaveKey());
    secrets.Save(syncDat);
    BencEntity expectedDc = loadedDc;
    expectedDc.AsDict().InsertBool("lf", true);
    EXPECT_TRUE(syncDat.AsDict().Find("dc")->Equals(expectedDc));
    PointAt(tpm_);
  }
}

// Only a tool that ends well after writing at least 32 bytes gives a key: a
// short output, a failure status or a tool that goes silent (killed at the
// time-out) fail the source, and the private folder goes either way.
TEST_F(AppSecretsTpm2Test, UnsealedOutputIsCheckedAndATimeOutFails) {
  const TpmSavedState saved = FirstStart("console token");
  ASSERT_TRUE(log_.Contains("AS: saved to 'Local (TPM2)'"));
  const BencodedDict& dc = Dc(saved.syncDat);

  struct Case {
    const char* name;
    std::string body;
    std::string failure;  // empty: the key loads
  };
  const std::string pidFile = tools_.File("pid");
  const Case cases[] = {
      {"more than 32 bytes: the first 32", "REAL \"$@\" && printf 'more'", ""},
      {"31 bytes", "REAL \"$@\" | head -c 31", "tpm2_unseal read failed, no enough data"},
      {"a failure after the key", "REAL \"$@\"; exit 1", "tpm2_unseal failed, err=1"},
      {"silence after the key", "REAL \"$@\"; echo $$ > '" + pidFile + "'; exec sleep 600",
       "tpm2_unseal failed, err=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.Wrap("tpm2_unseal", c.body);
    log_.Clear();
    AppSecrets secrets;
    secrets.SetTpmToolTimeout(3);
    testing::internal::CaptureStderr();
    const bool loaded = secrets.LoadTpm2Key(dc, dc.GetStringView("valid"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(loaded, c.failure.empty());
    EXPECT_EQ(secrets.HasKey(), c.failure.empty());
    if (c.failure.empty()) {
      EXPECT_EQ(secrets.KeyLoadSource(), "Local (TPM2)");
      EXPECT_EQ(Secrets::String::FromStored(saved.storedSecret, secrets).Text(), "console token");
    } else {
      EXPECT_TRUE(log_.Contains("AS: " + c.failure));
    }
    EXPECT_FALSE(Exists(CallFolder(tools_.Calls().back())));
  }

  EXPECT_TRUE(log_.Contains("AS: Script execution timed out"));
  const std::string sleeper = ReadFileText(pidFile);
  ASSERT_FALSE(sleeper.empty());
  EXPECT_NE(kill(atoi(sleeper.c_str()), 0), 0) << "the silent tool outlived its run";
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
