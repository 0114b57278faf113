#include "feedback/SyncFeedback.h"

#include <minizip/zip.h>
#include <zlib.h>

#include <map>
#include <utility>

#include "fs/util/OsFile.h"
#include "logging/DebugOptions.h"
#include "orx/ManagedClient.h"
#include "statistics/Stat.h"
#include "util/PathUtil.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/OSInfo.h"

SyncFeedback::SyncFeedback(std::shared_ptr<RunContext> runContext, uint32_t completionQueueId,
                           const std::string& email, const std::string& issue,
                           const std::string& feedbackText, bool sendLogs,
                           std::vector<std::string> extraFiles)
    : AllLogsFeedback(std::move(runContext), completionQueueId,
                      GetUpdateServerUrl() + "/feedback2.php", sendLogs, {0, 0}, std::string()),
      sendLogs_(sendLogs),
      extraFiles_(std::move(extraFiles)) {
  SetType(1);
  reportText_ = BuildFeedbackText(email, issue, feedbackText);
}

std::string SyncFeedback::BuildFeedbackText(const std::string& email, const std::string& issue,
                                            const std::string& feedbackText) const {
  const OSInfo os;
  std::string text;
  text += "Email: " + email + "\r\n";
  text += "Version: 4.1.1\r\n";
  text +=
      "OS: " + os.System() + " " + os.Release() + " " + os.Version() + " " + os.Machine() + "\r\n";
  text += std::string("Sendlog: ") + (sendLogs_ ? "Yes" : "No") + "\r\n";
  text += std::string("Anonimous: ") + (email.empty() ? "Yes" : "No") + "\r\n";
  text += "Os Info: " + SyncPlatformAPI::GetOSName() + " " + SyncPlatformAPI::GetPlatformName() +
          "\r\n";
  text += std::string("Product: ") + kProductCode + "\r\n";
  text += std::string("UI Version: ") + ManagedClient::kUiVersion + "\r\n";
  text += "Device: " + SyncPlatformAPI::GetHostName() + "\r\n";
  text += "Issue: " + issue + "\r\n";
  text += "\r\nParams:\r\n";
  Stat& stat = Stat::Instance();
  if (stat.IsSendingEnabled()) {
    std::map<std::string, std::string> params = stat.GetClientParams();
    params["cid"] = stat.GetClientId();
    params["cc"] = "0";
    for (const auto& [key, value] : params) text += key + " = " + value + "\r\n";
  } else {
    text += "\tsend_statistics = false\r\n";
  }
  text += "\r\nFeedback:\r\n" + feedbackText;
  return text;
}

void SyncFeedback::PreparePartOfFeedback() {
  if (!reportText_.empty()) {
    const std::string folder = MakePartsFolder();
    if (!folder.empty()) {
      const std::string path = folder + "/" + std::to_string(GetReportId()) + ".fbc";
      if (zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE)) {
        zipOpenNewFileInZip(zip, "feedback.txt", nullptr, nullptr, 0, nullptr, 0, nullptr,
                            Z_DEFLATED, Z_DEFAULT_COMPRESSION);
        zipWriteInFileInZip(zip, reportText_.data(), static_cast<unsigned>(reportText_.size()));
        zipCloseFileInZip(zip);
        zipClose(zip, nullptr);
      }
      QueueFilePart(path, true);
    }
  }
  for (const std::string& file : extraFiles_) {
    if (file.empty() || !OsFile::Exists(file.c_str())) continue;
    if (file.size() > 3 && file.compare(file.size() - 4, 4, ".zip") == 0) {
      QueueFilePart(file, false);
    } else {
      AddFilePart(file, std::string("feedback_") + GetFileName(file.c_str()) + ".zip");
    }
  }
  if (sendLogs_) AllLogsFeedback::PreparePartOfFeedback();
}
