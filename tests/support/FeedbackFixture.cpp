#include "support/FeedbackFixture.h"

#include <fstream>
#include <sstream>

#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "feedback/FeedbackTimers.h"
#include "fs/DiskIO.h"
#include "net/ConnectionPool.h"
#include "net/Network.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"

std::vector<RecordedRequest> ParseRequests(const std::string& record) {
  std::vector<RecordedRequest> requests;
  size_t position = 0;
  const std::string marker = "=== connection ";
  while ((position = record.find(marker, position)) != std::string::npos) {
    const size_t lineEnd = record.find('\n', position);
    if (lineEnd == std::string::npos) break;
    const std::string line = record.substr(position, lineEnd - position);
    const size_t length = std::stoul(line.substr(line.rfind(' ') + 1));
    const std::string raw = record.substr(lineEnd + 1, length);
    position = lineEnd + 1 + length;
    RecordedRequest request;
    const size_t headEnd = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, headEnd);
    request.body = headEnd == std::string::npos ? std::string() : raw.substr(headEnd + 4);
    std::istringstream lines(head);
    std::string first;
    std::getline(lines, first);
    if (!first.empty() && first.back() == '\r') first.pop_back();
    request.method = first.substr(0, first.find(' '));
    request.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    std::string header;
    while (std::getline(lines, header)) {
      if (!header.empty() && header.back() == '\r') header.pop_back();
      const std::string name = header.substr(0, header.find(':'));
      if (name == "Content-Type" || name == "content-type") {
        request.contentType = header.substr(header.find(':') + 2);
      }
    }
    requests.push_back(request);
  }
  return requests;
}

std::string Sha256OfFile(const std::string& path) {
  const ToolResult result = RunTool({"sha256sum", path});
  std::string hash = result.output.substr(0, 64);
  for (char& c : hash) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return hash;
}

FeedbackFixture::FeedbackFixture() {
  SyncMessageThread::Instance().SetStopFlag(false);
  OnCore([] { Net::HttpGroup().Resize(1); });
  runContext_->settings->SetValueFromText(TransferSettings::kEventsConnectionUseMc, "false");
  diskIO_ = std::make_shared<DiskIO>(runContext_);
  queueId_ = diskIO_->RegisterQueue([] {});
  runContext_->diskIO = diskIO_;
  FeedbackTimers::Replace(&timers_, &clock_);
}

FeedbackFixture::~FeedbackFixture() {
  OnCore([] {});
  diskIO_.reset();
  // A cancelled request's socket closes on its manager's thread after the
  // cancel returns; a manager stopped with a socket still on it ends the
  // process (the agent's own stop drains its managers the same way).
  for (const std::unique_ptr<ConnectionPool>& pool : Net::HttpGroup().pools) {
    EXPECT_TRUE(WaitFor([&] { return pool == nullptr || pool->PipeCount() == 0; }))
        << "an HTTP connection outlived the test";
  }
  OnCore([] { Net::HttpGroup().Destroy(); });
  FeedbackTimers::Replace(nullptr, nullptr);
  core_.Stop();
}

void FeedbackFixture::OnCore(const std::function<void()>& function) {
  ASSERT_TRUE(core_.RunAndWait(function));
}

void FeedbackFixture::Pump() {
  OnCore([this] {
    if (diskIO_ != nullptr) diskIO_->DrainQueue(queueId_);
    timers_.RunCoarse();
  });
}

bool FeedbackFixture::PumpUntil(const std::function<bool()>& condition) {
  return WaitFor([&] {
    Pump();
    bool held = false;
    OnCore([&] { held = condition(); });
    return held;
  });
}

void FeedbackFixture::AdvanceSeconds(int64_t seconds) {
  clock_.AdvanceSeconds(seconds);
  Pump();
}

void FeedbackFixture::SetPartSize(int32_t size) {
  runContext_->settings->SetValueFromText(TransferSettings::kMcFileUploadPartSize,
                                          std::to_string(size).c_str());
}

std::shared_ptr<ScriptedFeedback> FeedbackFixture::MakeReport(const std::string& url,
                                                              ScriptedFeedback::Prepare prepare,
                                                              const std::string& token) {
  std::shared_ptr<ScriptedFeedback> report;
  OnCore([&] {
    report =
        std::make_shared<ScriptedFeedback>(runContext_, queueId_, url, token, std::move(prepare));
  });
  return report;
}

void FeedbackFixture::Start(const std::shared_ptr<BaseFeedback>& report) {
  OnCore([&] { EXPECT_TRUE(report->Start()); });
}

bool FeedbackFixture::Finished(const std::shared_ptr<BaseFeedback>& report) {
  return PumpUntil([&] { return report->GetState() >= BaseFeedback::kFinished; });
}

std::string FeedbackFixture::WriteFile(const std::string& name, const std::string& content) {
  const std::string path = files_.Path() + "/" + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}
