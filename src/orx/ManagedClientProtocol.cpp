#include <cstring>
#include <string>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "crypto/AppSecrets.h"
#include "crypto/BencodedDictWipe.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "orx/BencJsonStreamWriter.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "orx/marlund-cpu/IServerMsgCallback.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"

namespace {

constexpr int64_t kConfirmationSeconds = 30;

}  // namespace

bool ManagedClient::IsStoredPolicyEmpty() const {
  return !context_.policy.IsDict() || context_.policy.GetMapUnchecked().size() == 0;
}

bool ManagedClient::InRegistrationWindow() const {
  return state_ == PENDING_APPROVAL ||
         (state_ == CONNECTING && awaitingApproval_ && IsStoredPolicyEmpty());
}

bool ManagedClient::IsMessageAllowedToSend(std::string_view type) const {
  switch (state_) {
    case CONNECTED:
      return true;
    case PENDING_APPROVAL:
      return type == "ping" || type == "id";
    case CONNECTING:
      if (awaitingApproval_ && IsStoredPolicyEmpty()) return type == "ping" || type == "id";
      return type == "id";
    default:
      return false;
  }
}

bool ManagedClient::IsMessageAllowedBeforeApproval(std::string_view type) const {
  return type == "status" || type == "ping" || type == "confirm";
}

int64_t ManagedClient::MessageTime() const {
  const DebugOptions* options = DebugOptions::Get();
  return CachedWallClockSeconds() +
         (options != nullptr ? options->GetManagementTimeAdjustment() : 0);
}

void ManagedClient::SendFrame(const char* text, size_t size) {
  SyncMessageSocket* socket = socket_.Current();
  if (socket == nullptr) return;
  PacketSpan span = socket->AllocSendSpan(size, 4);
  if (size != 0) memcpy(span.data, text, size);
  socket->Send(std::move(span));
}

std::string ManagedClient::SendMessage(BencodedDict& message, bool confirm) {
  std::string id;
  SendMessageChecked(message, confirm, &id);
  return id;
}

bool ManagedClient::SendMessageChecked(BencodedDict& message, bool confirm, std::string* id) {
  if (messageSink_) {
    if (message.Find("ts") == nullptr) message.InsertInt64("ts", MessageTime());
    if (confirm) {
      *id = std::to_string(confirmationCounter_++);
      message.InsertString("confirmId", *id);
    }
    messageSink_(message);
    return true;
  }
  if (!awaitingApproval_ && state_ == NOT_CONFIGURED) ASSERT_FAILED();
  if (!EnsureConnection()) return false;
  if (!IsMessageAllowedToSend(message.GetStringView("m"))) {
    ASSERT_FAILED();
    return false;
  }
  if (message.Find("ts") == nullptr) message.InsertInt64("ts", MessageTime());
  if (confirm) {
    *id = std::to_string(confirmationCounter_++);
    message.InsertString("confirmId", *id);
  }
  BencJsonStreamWriter writer;
  writer.Write(message.AsEntity());
  const std::string_view shown = writer.LogText();
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "ORX[%p]: sending message: %W",
           static_cast<const void*>(this), &shown);
  SendFrame(writer.Text().data(), writer.Text().size());
  return true;
}

std::string ManagedClient::SendJsonMessage(const std::string& json, bool confirm) {
  if (!awaitingApproval_ && state_ == NOT_CONFIGURED) ASSERT_FAILED();
  if (!EnsureConnection()) return std::string();
  // The object is reopened: its closing brace gives way to the two keys.
  std::string text = json;
  while (!text.empty() && text.back() != '}') text.pop_back();
  if (text.empty()) return std::string();
  text.pop_back();
  const bool empty = text.find_first_not_of(" \t\r\n{") == std::string::npos;
  text += empty ? "\"ts\":" : ",\"ts\":";
  text += std::to_string(MessageTime());
  std::string id;
  if (confirm) {
    id = std::to_string(confirmationCounter_++);
    text += ",\"confirmId\":\"" + id + "\"";
  }
  text += "}";
  SendFrame(text.data(), text.size());
  return id;
}

std::string ManagedClient::SendMessageWithConfirmation(
    const std::string& json, std::function<void(const BencodedDict*)> onConfirm,
    std::function<void()> onFailure) {
  const std::string id = SendJsonMessage(json, true);
  // Nothing went out: the sender learns it now, and nothing waits under an
  // empty id for a confirmation that cannot come.
  if (id.empty()) {
    if (onFailure) onFailure();
    return id;
  }
  if (!onConfirm && !onFailure) return id;
  if (const auto found = confirmations_.find(id); found != confirmations_.end()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: Found duplication of message id %s", static_cast<const void*>(this),
             id.c_str());
    ASSERT_FAILED();
    std::function<void()> failure = std::move(found->second.onFailure);
    confirmations_.erase(found);
    if (failure) failure();
  }
  confirmations_[id] = DeliveryConfirmation{CachedMonotonicSeconds() + kConfirmationSeconds,
                                            std::move(onConfirm), std::move(onFailure)};
  return id;
}

void ManagedClient::SendPing() {
  BencEntity ping(BENC_DICT);
  ping.AsDict().InsertString("m", "ping");
  SendMessage(ping.AsDict(), false);
}

void ManagedClient::ProcessConfirm(const BencodedDict& message) {
  const std::string id = message.GetString("id");
  if (id.empty()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: Got invalid delivery confirmation message", static_cast<const void*>(this));
    return;
  }
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "ORX[%p]: Got delivery confirmation message for msgId=%s",
           static_cast<const void*>(this), id.c_str());
  const auto found = confirmations_.find(id);
  if (found == confirmations_.end()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: Delivery confirmation handler not found", static_cast<const void*>(this));
    return;
  }
  DeliveryConfirmation record = std::move(found->second);
  confirmations_.erase(found);
  const BencEntity* data = message.Find("data");
  if (record.onConfirm)
    record.onConfirm(data != nullptr && data->IsDict() ? &data->AsDict() : nullptr);
}

void ManagedClient::CheckConfirmations() {
  const int64_t now = CachedMonotonicSeconds();
  for (auto it = confirmations_.begin(); it != confirmations_.end();) {
    if (now < it->second.deadline) {
      ++it;
      continue;
    }
    std::function<void()> failure = std::move(it->second.onFailure);
    it = confirmations_.erase(it);
    if (failure) failure();
  }
}

void ManagedClient::FailAllConfirmations() {
  std::map<std::string, DeliveryConfirmation> failed = std::move(confirmations_);
  confirmations_.clear();
  for (auto& [id, record] : failed) {
    if (record.onFailure) record.onFailure();
  }
}

void ManagedClient::SetState(State state, const std::string& reason) {
  if (state == state_ && reason == stateReason_) return;
  if (state_ == CONNECTING && (state == CONNECTED || state == PENDING_APPROVAL)) {
    AppSecrets::Instance().WriteRecoveryKeyFile();
  }
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%schanging state from \"%s\" to \"%s\"", Prefix().c_str(), GetStateName(state_),
           GetStateName(state));
  state_ = state;
  stateReason_ = reason;
  ScopedCoreLock lock;
  FailAllConfirmations();
  SyncManager::FireCoreEvent(&SyncCoreListener::OnManagementConnectionStateChanged,
                             static_cast<int>(state), reason);
}

void ManagedClient::ProcessMessage(const uint8_t* data, size_t length) {
  BencJson::Parser parser(BencJson::JSON_REJECT_NULL);
  const bool parsed = parser.ParseText(reinterpret_cast<const char*>(data), length);
  // The parser's root is a list whose first element is the value read.
  BencEntity none;
  BencEntity& top = parser.Root();
  BencEntity& root =
      top.IsList() && !top.GetVectorUnchecked().empty() ? top.GetVectorUnchecked()[0] : none;
  if (!parsed) {
    if (root.IsDict()) {
      const std::string partial = root.ToSanitizedJson();
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
               "%sfailed to parse JSON message: %S, partial content: %s", Prefix().c_str(),
               parser.Error().c_str(), partial.c_str());
      if (root.AsDict().GetStringView("m") == "policy") {
        if (SyncManager* manager = SyncManager::Instance()) {
          manager->GetCoreState().AddError(1, SE_POLICY_JSON_ERROR, std::string(), 5, 0);
        }
      }
    } else {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
               "%sfailed to parse JSON message: %S", Prefix().c_str(), parser.Error().c_str());
    }
    return;
  }
  if (!root.IsDict() || root.AsDict().GetStringView("m").empty()) {
    ASSERT_FAILED();
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "%sreceived invalid message",
             Prefix().c_str());
    return;
  }
  BencodedDict& message = root.AsDict();
  const std::string type = message.GetString("m");
  // An unapproved console, and one that put the agent back to waiting,
  // gives no instruction; in states where a type is not expected it is not
  // processed either.
  if (awaitingApproval_ || state_ == PENDING_APPROVAL) {
    if (!IsMessageAllowedBeforeApproval(type)) {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%sdropped \"%S\" message before approval", Prefix().c_str(), type.c_str());
      return;
    }
  } else if (state_ != CONNECTED && type != "ping" && type != "status" && type != "policy") {
    ASSERT_FAILED();
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%sdropped unexpected \"%S\" message", Prefix().c_str(), type.c_str());
    return;
  }
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || manager->IsStopping()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "%sskip received data message after SyncManager::Shutdown()", Prefix().c_str());
    return;
  }
  Secrets::BencodedDictWipe wipe(&message);
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "%sreceived \"%S\" message: %s",
           Prefix().c_str(), type.c_str(), root.ToSanitizedJson().c_str());
  Dispatch(message, type);
}

void ManagedClient::Dispatch(BencodedDict& message, const std::string& type) {
  SyncManager* manager = SyncManager::Instance();
  if (type == "policy") {
    manager->GetCoreState().RemoveError(SE_POLICY_JSON_ERROR, 0);
    if (manager->GetCoreState().IsErrorActive(SE_SETTINGS_NO_ACCESS, false)) return;
    if (!PinFirstConsole()) return;
    ResolvePolicyReferences(message);
    BencEntity prepared(message.AsEntity());
    ApplyPolicy(message);
    context_.policy = std::move(prepared);
    SetState(CONNECTED, std::string());
    SendStatus(true, nullptr);
  } else if (type == "action") {
    actionsHandler_->OnActionMessage(message);
  } else if (type == "action_cancel") {
    BencEntity reply = actionsHandler_->OnActionCancel(message);
    SendMessage(reply.AsDict(), false);
  } else if (type == "status") {
    if (!ProcessStatus(message)) {
      SetState(NOT_CONNECTED, std::string());
      socket_.Reset();
      if (runContext_->settings->GetBool(TransferSettings::kProxyServerEnabled) ||
          cyclesStarted_ <= 2) {
        ScheduleConnectionCheck(true);
      }
    }
  } else if (type == "event") {
    if (!ProcessEvent(message)) ASSERT_FAILED();
  } else if (type == "ping") {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail29, "%sReceived ping message",
             Prefix().c_str());
  } else if (type == "confirm") {
    ProcessConfirm(message);
  } else if (type == "marlundCpu") {
    MarlundCpu::GetDispatcher().OnServerMessage(message);
  } else {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kStandard,
             "%sunsupported \"%S\" message type", Prefix().c_str(), type.c_str());
  }
}
