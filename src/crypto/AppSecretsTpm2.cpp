// The TPM 2.0 key source of AppSecrets: the settings key sealed under the
// owner hierarchy of the machine's TPM by its command-line tools.

#include "crypto/AppSecrets.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "crypto/TempDirectory.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/RunProcess.h"
#include "util/posix/WholeFile.h"

namespace {

// The shell's status for a command it cannot find.
constexpr int32_t kNotFoundStatus = 127;
// A sealed object's parts take a few hundred bytes, a primary key's context
// a few kilobytes.
constexpr size_t kMaxTpmFileSize = 64 * 1024;

// Names of the files in the temporary directory.
constexpr const char* kPrimaryContext = "1";
constexpr const char* kPublicPart = "2";
constexpr const char* kPrivatePart = "3";
constexpr const char* kSealedContext = "4";

// How a tool run ended: its exit status (kNotFoundStatus when it is not in
// PATH, 1 after a time-out) and what it wrote that may be logged.
struct ToolRun {
  int32_t code = 0;
  std::string text;
};

// The tools find the TPM through the TCTI variables of the environment; the
// key variable is the one thing they must not get.
std::vector<std::string> ToolEnvironment() {
  std::vector<std::string> environment = GetEnvironmentEntries();
  const std::string keyEntry = std::string(AppSecrets::kKeyVariable) + "=";
  std::erase_if(environment,
                [&keyEntry](const std::string& entry) { return entry.starts_with(keyEntry); });
  return environment;
}

// Runs the tool arguments[0] from PATH with input as its whole standard
// input. With secretOutput, the first kKeySize bytes of its standard output
// go there and nothing of it is kept elsewhere or logged; otherwise its
// output joins its error text.
ToolRun RunTool(std::vector<std::string> arguments, std::string_view input, int32_t timeout,
                Secrets::Blob* secretOutput = nullptr) {
  ToolRun run;
  std::string program = FindProgramInPath(arguments[0]);
  if (program.empty()) {
    run.code = kNotFoundStatus;
    run.text = arguments[0] + ": not found";
    return run;
  }
  ProcessRunParams params;
  params.arguments = std::move(arguments);
  params.arguments[0] = std::move(program);
  params.environment = ToolEnvironment();
  params.input = input;
  params.timeout = timeout;
  // Taken here rather than left in the run's result, whose launch line would
  // log it a second time: a machine without a TPM makes the tools write
  // dozens of lines, which the failure report logs once.
  params.onData = [&run, secretOutput](ByteVector chunk, bool isError) {
    if (isError || secretOutput == nullptr) {
      run.text.append(chunk.begin(), chunk.end());
    } else {
      const size_t room =
          AppSecrets::kKeySize - std::min(secretOutput->size(), AppSecrets::kKeySize);
      secretOutput->Append(chunk.data(), std::min(room, chunk.size()));
    }
    Secrets::WipeMemory(chunk.data(), chunk.size());
  };
  ProcessRunResult result = RunProcess(params);
  run.code = result.code;
  // Only a time-out's text is left there.
  run.text += result.errorText;
  return run;
}

// A load failure is one line of the log, which is where standard error goes
// once the agent runs: written there as well, it would appear twice, once
// without the log's prefix and line end.
bool ReportLoadFailure(const std::string& text, const ToolRun& run = ToolRun()) {
  LogAlways("AS: %s", text.c_str());
  TempDirectory::LogToolOutput("tpm2", run.text);
  return false;
}

std::string WithValue(const char* format, int value) {
  std::string text;
  FormatString(text, format, value);
  return text;
}

}  // namespace

bool AppSecrets::SaveTpm2Key() {
  if (!key_) {
    ASSERT_FAILED();
    return false;
  }
  const TempDirectory folder;
  if (!folder.Created()) {
    return TempDirectory::ReportToolFailure("mkdtemp", folder.CreateError(), "");
  }
  const std::string primary = folder.FilePath(kPrimaryContext);
  const std::string publicPart = folder.FilePath(kPublicPart);
  const std::string privatePart = folder.FilePath(kPrivatePart);

  ToolRun run =
      RunTool({"tpm2_createprimary", "-Q", "-C", "o", "-c", primary}, {}, tpmToolTimeout_);
  if (run.code != 0)
    return TempDirectory::ReportToolFailure("tpm2_createprimary", run.code, run.text);
  const std::string_view key(reinterpret_cast<const char*>(key_->Key()), kKeySize);
  run = RunTool({"tpm2_create", "-Q", "-g", "sha256", "-u", publicPart, "-r", privatePart, "-C",
                 primary, "-i", "-"},
                key, tpmToolTimeout_);
  if (run.code != 0) return TempDirectory::ReportToolFailure("tpm2_create(1)", run.code, run.text);

  std::string privateBytes;
  std::string publicBytes;
  int error = ReadWholeFile(privatePart, kMaxTpmFileSize, privateBytes);
  if (error == 0) error = ReadWholeFile(publicPart, kMaxTpmFileSize, publicBytes);
  if (error != 0 || privateBytes.empty() || publicBytes.empty()) {
    return TempDirectory::ReportToolFailure("tpm2_create(2)", error, run.text);
  }
  StoreKey("localP", ByteVector(privateBytes.data(), privateBytes.size()), KeySourceKind::kTpm2);
  StoreKey("localU", ByteVector(publicBytes.data(), publicBytes.size()), KeySourceKind::kTpm2);
  return true;
}

bool AppSecrets::LoadTpm2Key(const BencodedDict& dc, std::string_view expectedDigest) {
  const TempDirectory folder;
  if (!folder.Created()) {
    return ReportLoadFailure(
        WithValue("failed to create a temporary directory, err=%d", folder.CreateError()));
  }
  const std::string primary = folder.FilePath(kPrimaryContext);
  const std::string publicPart = folder.FilePath(kPublicPart);
  const std::string privatePart = folder.FilePath(kPrivatePart);
  const std::string sealed = folder.FilePath(kSealedContext);

  ToolRun run =
      RunTool({"tpm2_createprimary", "-Q", "-C", "o", "-c", primary}, {}, tpmToolTimeout_);
  if (run.code != 0)
    return ReportLoadFailure(WithValue("tpm2_createprimary failed, err=%d", run.code), run);
  if (!ReplaceWholeFile(publicPart, dc.GetStringView("localU")) ||
      !ReplaceWholeFile(privatePart, dc.GetStringView("localP"))) {
    return ReportLoadFailure(WithValue("failed writing context files, err=%d", errno));
  }
  run =
      RunTool({"tpm2_load", "-Q", "-C", primary, "-u", publicPart, "-r", privatePart, "-c", sealed},
              {}, tpmToolTimeout_);
  if (run.code != 0) return ReportLoadFailure(WithValue("tpm2_load failed, err=%d", run.code), run);

  Secrets::Blob key;
  run = RunTool({"tpm2_unseal", "-c", sealed}, {}, tpmToolTimeout_, &key);
  // A tool that failed or was killed after it wrote counts as failed too.
  if (run.code != 0)
    return ReportLoadFailure(WithValue("tpm2_unseal failed, err=%d", run.code), run);
  if (key.size() < kKeySize) {
    return ReportLoadFailure("tpm2_unseal read failed, no enough data");
  }
  if (!InstallKey(key.data(), kKeySize, expectedDigest)) return false;
  keyLoadSource_ = KeySourceName(KeySourceKind::kTpm2);
  return true;
}
