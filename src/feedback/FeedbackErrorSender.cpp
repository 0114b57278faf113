#include "feedback/FeedbackErrorSender.h"

#include <utility>

#include "feedback/BaseFeedback.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

FeedbackErrorSender::FeedbackErrorSender(const std::shared_ptr<BaseFeedback>& report,
                                         std::string message)
    : BaseFeedbackSender(report), message_(std::move(message)) {
  contentType_ = HttpContentType::JSON;
}

bool FeedbackErrorSender::PrepareRequest() {
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertUtf8String("msg", std::string_view(message_));
  const std::string json = dict.ToJson();
  body_.assign(json.begin(), json.end());
  return true;
}

std::string FeedbackErrorSender::GetUrl() {
  const std::shared_ptr<BaseFeedback> report = LockReport();
  if (report == nullptr) return std::string();
  return report->GetUploadUrl() + "&error=1";
}
