#include "gui/webui/desktop/SyncProcessWebuiActionMessage.h"

#include <utility>

#include "core/WebuiConnection.h"
#include "gui/webui/desktop/BaseJSApi.h"
#include "net/http/Response.h"

SyncProcessWebuiActionMessage::SyncProcessWebuiActionMessage(
    std::shared_ptr<WebuiConnection> connection, std::weak_ptr<BaseJSApi> api)
    : connection_(std::move(connection)), api_(std::move(api)) {}

SyncProcessWebuiActionMessage::~SyncProcessWebuiActionMessage() {
  if (connection_ != nullptr && !ran_) {
    connection_->SendResponseMT(HttpServer::Response(503, "Service Unavailable"));
  }
}

void SyncProcessWebuiActionMessage::Run() {
  ran_ = true;
  if (connection_ != nullptr) connection_->ProcessMT(api_);
}
