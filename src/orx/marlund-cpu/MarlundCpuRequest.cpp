#include "orx/marlund-cpu/MarlundCpuRequest.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "orx/marlund-cpu/MarlundCpuCache.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"

namespace MarlundCpu {

namespace {

// The first top-level value of a JSON text; false when it is no JSON.
bool ParseJsonValue(const char* text, size_t length, BencEntity& value) {
  BencJson::Parser parser;
  if (!parser.ParseText(text, length)) return false;
  BencEntity& root = parser.Root();
  if (!root.IsList() || root.GetVectorUnchecked().empty()) return false;
  value = root.GetVectorUnchecked().front();
  return true;
}

}  // namespace

RequestId::RequestId(const BencodedDict& id)
    : text_(id.AsEntity().ToJson()), job_(id.GetString("job")), id_(id.AsEntity()) {
  if (const BencEntity* job = id.Find("job"); job == nullptr || !job->IsString()) job_.clear();
}

RequestId RequestId::FromJson(const std::string& text) {
  BencEntity value;
  if (!ParseJsonValue(text.data(), text.size(), value) || !value.IsDict()) {
    throw std::runtime_error("RequestId failed parsing json " + text);
  }
  return RequestId(value.AsDict());
}

std::string TrimReplyText(const std::string& text) {
  static const char kBlank[] = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

AbstractRequest::AbstractRequest(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback)
    : callback_(std::move(callback)), request_(message.AsEntity()) {
  const BencEntity* id = message.Find("id");
  if (id != nullptr && id->IsDict()) requestId_ = RequestId(id->AsDict());
}

AbstractRequest::~AbstractRequest() = default;

void AbstractRequest::Cancel(bool) {
  if (std::shared_ptr<ITaskCallback> callback = callback_.lock()) {
    callback->RemoveRequest(shared_from_this());
  }
}

void AbstractRequest::Complete(const std::string& text) {
  const std::string trimmed = TrimReplyText(text);
  SendReply([&trimmed](BencodedDict& reply) { reply.InsertString("value", trimmed); }, true);
}

void AbstractRequest::Complete(const BencEntity& value) {
  SendReply([&value](BencodedDict& reply) { reply.ReplaceCopy("value", value); }, true);
}

void AbstractRequest::CompleteWithOutput(const ByteVector& output) {
  BencEntity value;
  const char* text = reinterpret_cast<const char*>(output.data());
  if (!output.empty() && ParseJsonValue(text, output.size(), value)) {
    Complete(value);
    return;
  }
  // NUL bytes included: the reply escapes them.
  Complete(std::string(text == nullptr ? "" : text, text == nullptr ? 0 : output.size()));
}

void AbstractRequest::CompleteWithError(const std::string& text) {
  SendReply([&text](BencodedDict& reply) { reply.InsertString("error", text); }, false);
}

void AbstractRequest::SendReply(const std::function<void(BencodedDict&)>& fill, bool store) {
  // One reply per request: a later completion would answer the console
  // twice and overwrite the stored reply.
  if (completed_) return;
  completed_ = true;
  BencEntity reply(BENC_DICT);
  reply.AsDict().ReplaceCopy("reqId", requestId_.GetId());
  fill(reply.AsDict());
  if (store) GetResponseCache()->WriteResponse(requestId_, reply.AsDict());
  if (std::shared_ptr<ITaskCallback> callback = callback_.lock()) {
    callback->OnRequestComplete(shared_from_this(), reply.AsDict());
  }
}

}  // namespace MarlundCpu
