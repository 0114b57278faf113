#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/http/HttpOutgoingMessage.h"
#include "util/ByteVector.h"

class BaseFeedback;
class CoarseThreadTimer;
class HttpClientConnection;
class RunContext;

// One upload of a feedback report: a POST per attempt, at most 4 attempts 10
// seconds apart, success on 200 or 302, no retry after a 400. When it ends on
// its own it tells its report (held weakly: the report may go first), which
// may drop and destroy the sender inside that call, so nothing of the sender
// is touched after it. Cancel ends it without telling the report.
//
// Threads: the core thread, which starts it, hears the HTTP client's answers
// and fires its retries; its steps never overlap.
class BaseFeedbackSender : public std::enable_shared_from_this<BaseFeedbackSender> {
 public:
  static constexpr int32_t kTries = 4;
  static constexpr int64_t kRetrySeconds = 10;

  explicit BaseFeedbackSender(const std::shared_ptr<BaseFeedback>& report);
  // Without a report (the ping): the token and the settings come as given.
  BaseFeedbackSender(std::string token, std::shared_ptr<RunContext> runContext);
  virtual ~BaseFeedbackSender();
  BaseFeedbackSender(const BaseFeedbackSender&) = delete;
  BaseFeedbackSender& operator=(const BaseFeedbackSender&) = delete;

  // Starts or restarts the sender.
  void Send();
  // Sends the current attempt (the body prepared).
  void SendRequest();
  bool IsSending() const { return connection_ != nullptr; }
  bool IsAborted() const { return aborted_; }
  int32_t GetTriesLeft() const { return triesLeft_; }

  // Ends the sender without telling the report.
  virtual void Cancel();

 protected:
  // Fills the body before a request.
  virtual bool PrepareRequest() = 0;
  // The request's URL without the attempt; empty when it cannot be built
  // (the report is gone): the attempt then fails without a request.
  virtual std::string GetUrl() = 0;
  // The last step of every sender, on success, failure or cancel.
  virtual void OnFinished() {}
  // The end of one exchange.
  virtual void OnSendingCompleted(bool success);

  std::shared_ptr<BaseFeedback> LockReport() const { return report_.lock(); }
  // Ends the sender: OnFinished, then the report hears failed = !success.
  void End(bool success);

  std::weak_ptr<BaseFeedback> report_;
  std::shared_ptr<RunContext> runContext_;
  ByteVector body_;
  std::string token_;
  int32_t triesLeft_ = kTries;
  bool preparesAsynchronously_ = false;
  bool aborted_ = false;
  bool requestReady_ = true;
  HttpContentType contentType_ = HttpContentType::OCTET_STREAM;
  std::shared_ptr<CoarseThreadTimer> retryTimer_;
  std::shared_ptr<HttpClientConnection> connection_;

 private:
  void OnExchangeDone(HttpClientConnection* connection);
};
