#include "net/http/IncomingConnection.h"

#include <strings.h>
#include <unistd.h>

#include <utility>

#include "core/TransferSettings.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeInfo.h"
#include "net/http/FailedLogins.h"
#include "net/http/Response.h"
#include "net/http/Server.h"
#include "net/util/PartyAddress.h"
#include "net/util/SocketOwner.h"
#include "util/TimeBase.h"

namespace HttpServer {

SocketParty SocketParty::Of(const SockAddr& local, const SockAddr& remote) {
  // One look-up: the socket's owner is asked while it is open, never again.
  return OfOwner(remote, SocketOwner::MachinePeerUid(local, remote));
}

SocketParty SocketParty::OfOwner(const SockAddr& remote, std::optional<uid_t> uid) {
  SocketParty found;
  found.ownUser = remote.IsLoopback() && uid && (*uid == 0 || *uid == geteuid());
  found.closedAtAccept = remote.IsLoopback() && !uid;
  found.party = FailedLogins::PartyOf(remote, uid);
  found.places = found.party;
  if (!uid && !remote.IsLoopback()) {
    const SockAddr block = AddressBlockOf()(PartyAddressOf(remote)).back();
    found.places =
        block.AddressToString() + (block.GetFamily() == SockAddr::kFamilyIPv6 ? "/48" : "/24");
  }
  return found;
}

IncomingConnection::IncomingConnection(ConnectionPool* pool, Server* server, SocketParty party)
    : DataPipe(pool),
      request_(NewRequest()),
      server_(server),
      party_(std::move(party)),
      invalidRequestLines_(server->InvalidRequestLines()),
      acceptedMs_(GetMonotonicMilliseconds64()),
      waitingSinceMs_(acceptedMs_) {}

IncomingConnection::~IncomingConnection() {
  // The transport's record of a body region is gone with the chain below.
  if (request_ != nullptr) {
    request_->ForgetRegion();
    request_->CancelUnzip();
  }
  request_.reset();
  finished_.reset();
}

std::unique_ptr<Request> IncomingConnection::NewRequest() {
  auto request =
      std::make_unique<Request>([this](HttpIncomingMessage*) { OnRequestComplete(); }, GetPool());
  request->SetHeadCheck([this](Request& head) {
    headRead_ = true;
    return server_->RefuseBody(head, *this);
  });
  return request;
}

void IncomingConnection::StartRequestClock() {
  const int32_t seconds = TransferSettings::Global().GetInt(TransferSettings::kNetHttpTimeout);
  if (seconds <= 0 || GetState() > kReady) return;
  // A record of its own, which only a request's start renews: bytes that
  // trickle in do not keep the connection.
  SetActivityTime(PoolSecond());
  SetTimeoutNT(seconds);
}

const SockAddr& IncomingConnection::GetRemoteAddress() const {
  static const SockAddr none;
  return GetInfo() != nullptr ? DataPipeInfo::AddressOrEmpty(GetInfo()->GetRemoteAddress()) : none;
}

const SockAddr& IncomingConnection::GetLocalAddress() const {
  static const SockAddr none;
  return GetInfo() != nullptr ? DataPipeInfo::AddressOrEmpty(GetInfo()->GetLocalAddress()) : none;
}

void IncomingConnection::CloseAfterAnswer() {
  keepAlive_ = false;
  closeAfterAnswer_ = true;
  // Nothing is read after the last answer, so no end of stream would ever
  // take it out of the server's lists.
  server_->RemoveConnection(this);
}

void IncomingConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                             SocketPipe::WriteContinue* next) {
  Feed(received, next);
}

void IncomingConnection::Feed(std::span<uint8_t>* received, SocketPipe::WriteContinue* next) {
  feeding_ = true;
  while (!received->empty()) {
    if (closeAfterAnswer_ || GetState() > kReady) {
      *received = {};
      break;
    }
    if (awaitingAnswer_ || readGate_->load()) {
      // Answers go out in the order of the requests: the next request is
      // read once this one is answered, and once the socket has taken the
      // answers before it.
      if (held_.size() + received->size() > kMaxHeldBytes) {
        *received = {};
        DataPipeRaiseError(DataPipeError(SE_HTTP_CLIENT_ERROR));
        break;
      }
      held_.insert(held_.end(), received->begin(), received->end());
      *received = {};
      break;
    }
    if (requestDone_) {
      requestDone_ = false;
      server_->MarkBusy(this);
    }
    std::span<const uint8_t> view(received->data(), received->size());
    const bool pause = request_->Consume(&view, next);
    *received = received->subspan(received->size() - view.size());
    finished_.reset();
    if (pause) {
      next->continuation = &IncomingConnection::ResumeRead;
      next->object = this;
      break;
    }
  }
  feeding_ = false;
  finished_.reset();
}

void IncomingConnection::FeedHeld() {
  while (!held_.empty() && !awaitingAnswer_ && !feeding_ && !readGate_->load()) {
    ByteVector bytes = std::move(held_);
    held_ = ByteVector();
    std::span<uint8_t> view(bytes.data(), bytes.size());
    Feed(&view, nullptr);
  }
}

void IncomingConnection::ResumeRead(void* self, SocketPipe::WriteContinue* record) {
  auto* connection = static_cast<IncomingConnection*>(self);
  connection->feeding_ = true;
  std::span<const uint8_t> none;
  if (connection->request_->Consume(&none, record)) {
    record->continuation = &IncomingConnection::ResumeRead;
    record->object = connection;
  }
  connection->feeding_ = false;
  connection->finished_.reset();
}

DataPipe::State IncomingConnection::DataPipeOnState(DataPipe* reporter, State state,
                                                    const DataPipeError& error) {
  if (state >= kError && GetState() < kError && request_ != nullptr) {
    // The transport's record of a body region must not outlive the chain.
    request_->ReleaseRegion();
    request_->CancelUnzip();
  }
  const State old = GetState();
  const bool failing = old < kError && state >= kError;
  // A failed connection is answered nothing more and leaves both lists.
  Server* server = server_;
  const State result = DataPipe::DataPipeOnState(reporter, state, error);
  if (failing && state < kClosed) server->RemoveConnection(this);
  return result;
}

void IncomingConnection::OnRequestComplete() {
  requestDone_ = true;
  Request& request = *request_;
  ResetTimeoutNT();
  if (GetState() > kReady) {
    server_->RemoveConnection(this);
  } else if (request.GetError() != SE_NO_ERROR) {
    // What follows a request that does not parse cannot be trusted to start
    // the next one: answer, then close.
    keepAlive_ = false;
    closeAfterAnswer_ = true;
    Response failure = Server::RefusalOf(request);
    SendResponse(failure);
    server_->RequestDone(this, request);
  } else {
    std::string connection = request.GetHeader("Connection");
    for (char& c : connection) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    keepAlive_ =
        request.GetMinorVersion() == 0 ? connection == "keep-alive" : connection != "close";
    awaitingAnswer_ = true;
    server_->RequestDone(this, request);
  }
  // The finished request is still running its completion: it goes once its
  // reader has returned.
  finished_ = std::move(request_);
  request_ = NewRequest();
  headRead_ = false;
}

void IncomingConnection::SendResponse(Response& response) {
  if (GetState() > kReady) return;
  awaitingAnswer_ = false;
  Response refused(400);
  Response* sent = &response;
  if (response.HasUnsafeHeader()) {
    // A header that would split the answer is never written.
    sent = &refused;
    keepAlive_ = false;
  }
  if (!IsKeepAlive() || closeAfterAnswer_) sent->SetConnectionClose();
  // After the last answer nothing more is read: a refused body stays in the
  // sender's buffers until the close, instead of being read to be dropped.
  if (closeAfterAnswer_) readGate_->store(true);
  const ByteVector bytes = sent->Serialize();
  Write(std::span<const uint8_t>(bytes.data(), bytes.size()));
  if (!IsKeepAlive() || closeAfterAnswer_) return;
  waitingSinceMs_ = GetMonotonicMilliseconds64();
  const DataPipe* bottom = GetBottomPipe();
  unsent_ = bottom->HasPendingWrites() ? unsent_ + bytes.size() : 0;
  if (unsent_ > kMaxUnsentBytes) readGate_->store(true);
  StartRequestClock();
  FeedHeld();
}

void IncomingConnection::OnWritable() {
  unsent_ = 0;
  if (closeAfterAnswer_) return;
  if (!readGate_->exchange(false)) return;
  FeedHeld();
}

void IncomingConnection::DeliverWebcacheEvents() {
  GetPool()->RunInNetworkThread([] {});
}

}  // namespace HttpServer
