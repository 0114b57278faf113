// getFilesFromError and exportFilesFromError: the files one warning of a
// transfer job names, answered at once as JSON, or turned into CSV on a disk
// thread and handed to the feedback controller for upload.

#include <cinttypes>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/BaseTransferError.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/TransferError.h"
#include "core/TransferWarning.h"
#include "feedback/FeedbackController.h"
#include "fs/DiskIO.h"
#include "logging/Log.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"

namespace {

constexpr char kExportFailed[] = "Failed to serialize files list";
constexpr int64_t kDefaultMaxSize = 100;

// The error and warning types that carry a file list.
bool IsFileListType(int32_t type) {
  static const std::set<int32_t> kTypes = {2,  3,  5,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                           20, 21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 33, 34};
  return kTypes.count(type) != 0;
}

// One CSV field: quoted (with its quotes doubled) when it holds a comma, a
// double quote or a line break, so that no value can split a row.
std::string CsvField(const BencEntity& value) {
  if (value.IsInteger()) return std::to_string(value.GetInt64(0));
  if (value.GetKind() == BENC_BOOL) return value.GetBool(false) ? "true" : "false";
  if (!value.IsString()) {
    ASSERT_FAILED();
    return std::string();
  }
  const std::string_view text = value.GetStringView();
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// The CSV text of a file-list dictionary's "files": a header from the first
// record's keys ("path" for a list of texts), then one line per record, no
// line feed after the last.
std::string FilesListToCsv(const BencEntity& files) {
  std::deque<std::string> lines;
  const BencEntity* list = files.IsDict() ? files.AsDict().Find("files") : nullptr;
  const size_t count = list != nullptr && list->IsList() ? list->AsList().GetCount() : 0;
  for (size_t i = 0; i < count; ++i) {
    const BencEntity& element = *list->AsList().ElementAt(i);
    std::string line;
    std::string header;
    if (element.IsDict()) {
      bool first = true;
      for (const auto& [key, value] : element.GetMapUnchecked()) {
        if (!first) {
          line += ',';
          header += ',';
        }
        first = false;
        line += CsvField(value);
        header += key;
      }
    } else if (element.IsString() && !element.GetStringView().empty()) {
      line = CsvField(element);
      header = "path";
    } else {
      ASSERT_FAILED();
      continue;
    }
    if (lines.empty()) lines.push_back(std::move(header));
    lines.push_back(std::move(line));
  }
  std::string csv;
  size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  csv.reserve(size);
  for (const std::string& line : lines) {
    if (!csv.empty()) csv += '\n';
    csv += line;
  }
  return csv;
}

// Turns a warning's file list into CSV on a disk thread; its completion
// hands the CSV to the feedback controller.
class SerializeFilesListToCSVJob : public MCActionsHandler::BaseMCActionJob {
 public:
  SerializeFilesListToCSVJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                             std::string url, BencEntity files)
      : BaseMCActionJob(handler, std::move(token)),
        url_(std::move(url)),
        files_(std::move(files)) {}

  const char* GetName() const override { return "SerializeFilesListToCSVJob"; }

  bool Execute() override {
    csv_ = FilesListToCsv(files_);
    files_ = BencEntity(BENC_DICT);
    return true;
  }

  bool Complete() override {
    if (IsCancelled()) {
      Unregister();
      return true;
    }
    if (csv_.empty()) {
      SendResult(kExportFailed, SE_UNKNOWN_ERROR, true);
      Unregister();
      return true;
    }
    Unregister();
    SendProgress("Files list is serialized. Sending...");
    if (FeedbackController* feedback = FeedbackController::Current()) {
      feedback->SendAgentErrorFilesList(url_, GetToken(), ByteVector(csv_.data(), csv_.size()));
    }
    return true;
  }

 private:
  const std::string url_;
  BencEntity files_;
  std::string csv_;
};

}  // namespace

std::shared_ptr<BaseTransferError> MCActionsHandler::FindFileListError(const std::string& token,
                                                                       const BencodedDict& message,
                                                                       BaseTransfer** transfer) {
  std::shared_ptr<ManagedClient> client = client_.lock();
  *transfer = client ? client->GetTransferByJobId(message.GetString("id")) : nullptr;
  if (*transfer == nullptr) {
    SendRefusal(token, "Can't find a transfer with provided job id");
    return nullptr;
  }
  std::shared_ptr<BaseTransferError> error = (*transfer)->folderState->FindErrorById(
      static_cast<uint64_t>(message.GetInt64("errorId", 0)));
  if (!error) {
    SendRefusal(token, "Can't find an error with provided id");
    return nullptr;
  }
  int32_t type = -1;
  if (std::shared_ptr<TransferWarning> warning = error->AsTransferWarning()) {
    type = warning->GetWarningType();
  } else if (std::shared_ptr<TransferError> transferError = error->AsTransferError()) {
    type = transferError->GetScope();
  }
  if (!IsFileListType(type)) {
    SendRefusal(token, "Unsupported error type");
    return nullptr;
  }
  return error;
}

bool MCActionsHandler::ActionGetFilesFromError(const std::string& token,
                                               const BencodedDict& message) {
  BaseTransfer* transfer = nullptr;
  std::shared_ptr<BaseTransferError> error = FindFileListError(token, message, &transfer);
  if (!error) return false;
  const int64_t maxSize = message.GetInt64("maxSize", kDefaultMaxSize);
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertInt64("size", static_cast<int64_t>(error->GetCount()));
  error->SerializeData(reply.AsDict(), transfer, static_cast<uint64_t>(maxSize));
  const BencEntity* files = reply.AsDict().Find("files");
  if (files == nullptr || !files->IsList() || files->AsList().GetCount() == 0) {
    SendRefusal(token, "Failed to serialize files");
    return false;
  }
  SendActionInfo(token, reply.ToJson(), kActionReply, nullptr, true);
  return true;
}

bool MCActionsHandler::ActionExportFilesFromError(const std::string& token,
                                                  const BencodedDict& message) {
  std::shared_ptr<ManagedClient> client = client_.lock();
  const std::string url =
      client ? client->ExpandManagementHost(message.GetString("server")) : std::string();
  if (url.empty()) {
    SendRefusal(token, "Target server URL cannot be empty");
    return false;
  }
  BaseTransfer* transfer = nullptr;
  std::shared_ptr<BaseTransferError> error = FindFileListError(token, message, &transfer);
  if (!error) return false;
  BencEntity files(BENC_DICT);
  error->SerializeData(files.AsDict(), transfer, 0);
  const BencEntity* list = files.AsDict().Find("files");
  if (list == nullptr || !list->IsList() || list->AsList().GetCount() == 0) {
    SendRefusal(token, kExportFailed);
    return false;
  }
  std::shared_ptr<DiskIO> diskIO =
      client->GetRunContext() ? client->GetRunContext()->diskIO.lock() : nullptr;
  if (!diskIO) {
    SendRefusal(token, "Can't acquire thread pool, seems like I'm about to shutdown");
    return false;
  }
  std::unique_ptr<Worker::Job> job = std::make_unique<SerializeFilesListToCSVJob>(
      shared_from_this(), token, url, std::move(files));
  job->SetCompletionQueueId(static_cast<int32_t>(completionQueueId_));
  if (!diskIO->AddJob(DiskIO::kServiceDriveId, job, true)) {
    job.reset();
    SendRefusal(token, "Can't acquire thread pool, seems like I'm about to shutdown");
    return false;
  }
  return true;
}
