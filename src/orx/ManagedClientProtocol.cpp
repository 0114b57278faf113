#include <cstring>
#include <string>
#include <utility>

#include "core/ChangeSave.h"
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
#include "logging/LogThrottle.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "net/EncryptHandlerPipe.h"
#include "orx/BencJsonStreamWriter.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "orx/marlund-cpu/IServerMsgCallback.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/ParseBounds.h"

namespace {

constexpr int64_t kConfirmationSeconds = 30;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the \uXXXX escape at text[at] (the backslash), or -1.
int32_t UnicodeEscapeAt(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int32_t value = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// True when a JSON text escapes half of a surrogate pair without the other
// half: the parser would put "?" or bytes that are not UTF-8 in its place.
bool HasLoneSurrogateEscape(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '\\') continue;
    const int32_t value = UnicodeEscapeAt(text, at);
    if (value < 0) {
      ++at;  // the escaped character, whatever it is
      continue;
    }
    if (value >= 0xDC00 && value <= 0xDFFF) return true;
    if (value >= 0xD800 && value <= 0xDBFF) {
      const int32_t low = UnicodeEscapeAt(text, at + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      at += 6;
    }
    at += 5;
  }
  return false;
}

// What a frame that is not a console message holds, for its log line.
const char* JsonKindName(const BencEntity& value) {
  switch (value.GetKind()) {
    case BENC_DICT:
      return "an object without \"m\"";
    case BENC_LIST:
      return "an array";
    case BENC_STR:
      return "a string";
    case BENC_INT:
    case BENC_BIGINT:
    case BENC_DOUBLE:
      return "a number";
    case BENC_BOOL:
      return "a boolean";
    default:
      return "no value";
  }
}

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

uint64_t ManagedClient::LinkBacklog(SyncMessageSocket* socket) {
  if (socket != backlogSocket_) {
    backlogSocket_ = socket;
    linkSentBytes_ = 0;
  }
  if (socket == nullptr) return 0;
  const auto* tls = dynamic_cast<const EncryptHandlerPipe*>(socket->GetLower());
  const DataPipe* bottom = socket->GetBottomPipe();
  const uint64_t taken = tls != nullptr ? tls->PlainBytesTaken() : linkSentBytes_;
  return (linkSentBytes_ > taken ? linkSentBytes_ - taken : 0) +
         (bottom != nullptr ? bottom->UnsentBytes() : 0);
}

namespace {

// The short error frame that answers in a reply's place: what names the
// request it answers, and why its answer is not there.
std::string ReplyStandIn(const BencodedDict& reply, size_t size) {
  BencEntity standIn(BENC_DICT);
  for (const char* key : {"m", "token", "reqId", "action", "source", "complete", "ts"}) {
    if (const BencEntity* value = reply.Find(key)) standIn.AsDict().InsertCopy(key, *value);
  }
  std::string text = "The reply (" + std::to_string(size) +
                     " bytes) was not sent: the console reads slower than the agent answers; "
                     "ask again";
  standIn.AsDict().InsertString("error", text);
  BencJsonStreamWriter writer;
  writer.Write(standIn);
  return std::string(writer.Text());
}

}  // namespace

bool ManagedClient::SendFrame(const char* text, size_t size, const BencodedDict* reply) {
  SyncMessageSocket* socket = socket_.Current();
  if (socket == nullptr) return false;
  const bool newLink = socket != backlogSocket_;
  const uint64_t backlog = LinkBacklog(socket);
  if (newLink || backlog <= kMaxUnsentBytes) standInBytes_ = 0;
  if (backlog > kMaxUnsentBytes && reply != nullptr) {
    const std::string standIn = ReplyStandIn(*reply, size);
    if (standInBytes_ + standIn.size() + 4 <= kMaxStandInBytes) {
      ++standInFrames_;
      if (const uint64_t count = standInLine_.Count()) {
        LogMessage(LogCategory::kConsoleClient,
                   "ORX[%p]: the console reads too slowly: %Lu replies answered by an error "
                   "instead (%Lu since the start)",
                   static_cast<const void*>(this), static_cast<unsigned long long>(count),
                   static_cast<unsigned long long>(standInFrames_));
      }
      PacketSpan span = socket->AllocSendSpan(standIn.size(), 4);
      memcpy(span.data, standIn.data(), standIn.size());
      socket->Send(std::move(span));
      linkSentBytes_ += standIn.size() + 4;
      standInBytes_ += standIn.size() + 4;
      return true;
    }
  }
  if (backlog > kMaxUnsentBytes) {
    ++droppedFrames_;
    if (const uint64_t count = droppedLine_.Count()) {
      LogMessage(LogCategory::kConsoleClient,
                 "ORX[%p]: the console reads nothing: %Lu frames dropped (%Lu since the start)",
                 static_cast<const void*>(this), static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(droppedFrames_));
    }
    return false;
  }
  PacketSpan span = socket->AllocSendSpan(size, 4);
  if (size != 0) memcpy(span.data, text, size);
  socket->Send(std::move(span));
  // The frame's length goes in front of it.
  linkSentBytes_ += size + 4;
  return true;
}

void ManagedClient::CheckFullLink(int64_t now) {
  SyncMessageSocket* socket = socket_.Current();
  if (socket == nullptr || LinkBacklog(socket) <= kMaxUnsentBytes) {
    fullSince_ = 0;
    return;
  }
  if (fullSince_ == 0) fullSince_ = now;
  if (now - fullSince_ < kFullLinkSeconds) return;
  fullSince_ = 0;
  LogMessage(LogCategory::kConsoleClient,
             "ORX[%p]: the console read nothing for %d seconds: the link is closed",
             static_cast<const void*>(this), static_cast<int>(kFullLinkSeconds));
  OnConnectionLost(socket, DataPipeError::WithText(SE_NET_TIMEOUT, "ORX", std::string()));
}

std::string ManagedClient::SendMessage(BencodedDict& message, bool confirm) {
  std::string id;
  SendMessageChecked(message, confirm, &id);
  return id;
}

void ManagedClient::SendReply(BencodedDict& message) {
  std::string id;
  SendMessageChecked(message, false, &id, true);
}

bool ManagedClient::SendMessageChecked(BencodedDict& message, bool confirm, std::string* id,
                                       bool reply) {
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
  return SendFrame(writer.Text().data(), writer.Text().size(), reply ? &message : nullptr);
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
  // A frame the link did not take gets no confirmation: its sender learns
  // it failed and tries again later.
  if (!SendFrame(text.data(), text.size())) return std::string();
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
  const std::string_view text(reinterpret_cast<const char*>(data), length);
  if (HasLoneSurrogateEscape(text)) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "%sfailed to parse JSON message: invalid bytes in UTF8 string (lone surrogate)",
             Prefix().c_str());
    return;
  }
  BencJson::Parser parser(BencJson::JSON_REJECT_NULL, ParseBounds::kConsoleMessage.treeBytes);
  const bool parsed = parser.ParseText(text.data(), text.size());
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
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "%sreceived invalid message: %s",
             Prefix().c_str(), JsonKindName(root));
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
    // The policy is kept in memory when its files cannot be written; the
    // status that follows carries the file's error to the console, and the
    // periodic saves write it once there is room.
    if (std::string notSaved = ChangeSave::SaveKept(ChangeSave::kKeepsBoth); !notSaved.empty()) {
      static LogThrottle throttle(60000);
      if (const uint64_t count = throttle.Count(); count != 0) {
        LogMessage(LogCategory::kConsoleClient,
                   "%sthe policy is kept until it can be saved: %s (%llu times)", Prefix().c_str(),
                   notSaved.c_str(), static_cast<unsigned long long>(count));
      }
    }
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
    if (!ProcessEvent(message)) {
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "%srefused \"event\" message",
               Prefix().c_str());
    }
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
