#include "feedback/BaseFeedbackSender.h"

#include <utility>

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "feedback/BaseFeedback.h"
#include "feedback/FeedbackTimers.h"
#include "logging/Log.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpRequest.h"
#include "orx/ManagedClient.h"
#include "util/ThreadTimer.h"

BaseFeedbackSender::BaseFeedbackSender(const std::shared_ptr<BaseFeedback>& report)
    : report_(report), runContext_(report->GetRunContext()), token_(report->GetToken()) {}

BaseFeedbackSender::BaseFeedbackSender(std::string token, std::shared_ptr<RunContext> runContext)
    : runContext_(std::move(runContext)), token_(std::move(token)) {}

BaseFeedbackSender::~BaseFeedbackSender() {
  HttpClientConnection::ForceCloseOnCoreThread(std::move(connection_));
}

void BaseFeedbackSender::Send() {
  if (!body_.empty()) AssertFailed(__FILE__, __LINE__);
  retryTimer_.reset();
  requestReady_ = true;
  PrepareRequest();
  if (!preparesAsynchronously_) SendRequest();
}

void BaseFeedbackSender::SendRequest() {
  if (aborted_ || !requestReady_) {
    body_.clear();
    OnSendingCompleted(false);
    return;
  }
  const std::string base = GetUrl();
  if (base.empty()) {
    body_.clear();
    OnSendingCompleted(false);
    return;
  }
  std::string url = base + "&attempt=" + std::to_string(kTries + 1 - triesLeft_);
  HttpRequest request(HttpRequestType::POST, url);
  request.SetBody(std::move(body_), contentType_);
  body_.clear();
  // The answer may come after the sender has gone (a cancel from another
  // thread closes the connection on the core thread later).
  std::weak_ptr<BaseFeedbackSender> weak = weak_from_this();
  connection_ = ManagedClient::OpenEventsConnection(
      std::move(request),
      [weak](HttpClientConnection* done) {
        if (const std::shared_ptr<BaseFeedbackSender> self = weak.lock())
          self->OnExchangeDone(done);
      },
      token_, *runContext_->settings);
  if (connection_ == nullptr) {
    LogDebug(LogCategory::kCore, "FEEDBACK: Failed to create HTTP request with url %s",
             url.c_str());
    OnSendingCompleted(false);
  }
}

void BaseFeedbackSender::OnExchangeDone(HttpClientConnection* connection) {
  const std::shared_ptr<HttpServerResponse>& response = connection->GetResponse();
  const int32_t status = response != nullptr ? response->GetStatusCode() : 0;
  if (connection_ != nullptr) {
    connection_->ForceClose();
    connection_.reset();
  }
  if (status == 200 || status == 302) {
    OnSendingCompleted(true);
    return;
  }
  LogMessage(LogCategory::kCore, "FEEDBACK: failure - error: %d", status);
  if (status == 400) aborted_ = true;
  OnSendingCompleted(false);
}

void BaseFeedbackSender::OnSendingCompleted(bool success) {
  if (!success && !aborted_) {
    --triesLeft_;
    if (triesLeft_ > 0) {
      LogMessage(LogCategory::kCore, "FEEDBACK: Retrying. Tries left - %d", triesLeft_);
      retryTimer_ = FeedbackTimers::Queue().Add(std::make_shared<CoarseThreadTimer>(
          [this] { Send(); }, kRetrySeconds, 0, FeedbackTimers::Clock()));
      return;
    }
  }
  End(success);
}

void BaseFeedbackSender::End(bool success) {
  retryTimer_.reset();
  OnFinished();
  if (std::shared_ptr<BaseFeedback> report = report_.lock()) report->OnSenderCompleted(!success);
}

void BaseFeedbackSender::Cancel() {
  aborted_ = true;
  retryTimer_.reset();
  HttpClientConnection::ForceCloseOnCoreThread(std::move(connection_));
  connection_.reset();
  OnFinished();
}
