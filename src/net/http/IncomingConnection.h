#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "logging/LogThrottle.h"
#include "net/DataPipe.h"
#include "net/http/Request.h"
#include "util/ByteVector.h"

namespace HttpServer {

class Response;
class Server;

// Who holds the other end of an accepted connection, read once at accept,
// while the socket is open, and kept for the connection's life: what the
// socket reads as later (closed, or its port taken again) is never asked.
struct SocketParty {
  // A process of the agent's own user or root on this machine.
  bool ownUser = false;
  // From this machine, but its socket was no longer open (or listed) at
  // accept, so that it has no owner: nobody's.
  bool closedAtAccept = false;
  // Whose places and failed logins the connection counts in: on this
  // machine the user owning the calling socket, else the address block
  // (FailedLogins::PartyOf).
  std::string party;
  // Whose share of a full server's places the connection holds: the party,
  // or of an address its block (an IPv4 /24, an IPv6 /48, as the relay
  // groups links), so that one holder's many addresses hold one share.
  std::string places;

  static SocketParty Of(const SockAddr& local, const SockAddr& remote);
  // The same from the owner of the connection's other end, looked up
  // (SocketOwner::MachinePeerUid) while the socket is open.
  static SocketParty OfOwner(const SockAddr& remote, std::optional<uid_t> uid);
};

// One accepted HTTP connection, the top of its pipe chain: reads requests
// one after the other (pipelined ones in order), hands each complete one to
// the server, and writes the answers down the chain.
//
// A connection with no complete request for net_http_timeout seconds is
// closed, whether it is idle between requests or a request trickles in; a
// request being handled does not count. A request that fails to parse is
// answered and the connection closes, since what follows it cannot be read
// as a request.
//
// Threads: the service pool's network thread. Owned through shared pointers
// whose deleter is DataPipe::Delete: the server's lists and the handlers of
// its requests.
class IncomingConnection : public DataPipe {
 public:
  // Bytes of further requests kept while one waits for its answer; more
  // fails the connection.
  static constexpr size_t kMaxHeldBytes = 1048576;
  // Answers waiting for the socket beyond which reading stops.
  static constexpr size_t kMaxUnsentBytes = 262144;

  IncomingConnection(ConnectionPool* pool, Server* server, SocketParty party);
  ~IncomingConnection() override;

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  // The socket took every answer: reading goes on.
  void OnWritable() override;
  // The gate the connection's socket end reads by; set before the start.
  std::shared_ptr<const std::atomic<bool>> ReadGate() const { return readGate_; }
  // The throttle of its server's invalid-request line; any thread.
  LogThrottle& InvalidRequestLines() const { return *invalidRequestLines_; }

  // The request's completion.
  void OnRequestComplete();
  // Writes the answer unless the connection is failing or closing; "Connection:
  // close" when it will not be kept. A response with CR or LF in a header
  // goes out as 400 instead.
  void SendResponse(Response& response);
  bool IsKeepAlive() const { return GetState() <= kReady && keepAlive_; }
  // No request of this connection is complete yet, or none since the last
  // answer: it is still reading one (or its TLS handshake).
  bool IsReadingRequest() const { return !awaitingAnswer_ && !requestDone_; }
  // The next answer is the last: the connection closes once it is sent,
  // and the server holds it no more (the caller holds a reference until
  // it has answered). Network thread.
  void CloseAfterAnswer();
  // Wakes the network thread, so that what a web UI session queued for this
  // connection goes out at once.
  void DeliverWebcacheEvents();
  // Arms the no-request time-out from now (accept, and each answer).
  void StartRequestClock();

  const SockAddr& GetRemoteAddress() const;
  const SockAddr& GetLocalAddress() const;
  // The client is a process of the agent's own user or root on this machine,
  // as its socket was at accept.
  bool IsFromOwnUser() const { return party_.ownUser; }
  bool WasClosedAtAccept() const { return party_.closedAtAccept; }
  // Whose places and failed logins this connection counts in, as found at
  // accept.
  const std::string& LoginParty() const { return party_.party; }
  const std::string& PlacesParty() const { return party_.places; }
  // When the connection was accepted, on the monotonic clock.
  uint64_t AcceptedMs() const { return acceptedMs_; }
  // Answered once at least and waiting for its next request, of which no
  // byte has come: a full server closes these first, then those sending a
  // head.
  bool IsWaitingBetweenRequests() const {
    return requestDone_ && !awaitingAnswer_ && held_.empty();
  }
  // Reading the head of a request (nothing sent since accept counts): the
  // head of the one being read is not whole yet.
  bool IsSendingHead() const { return !requestDone_ && !headRead_; }
  // When the connection last changed between those states (accept, its
  // last answer), on the monotonic clock: who gives way goes oldest first.
  uint64_t WaitingSinceMs() const { return waitingSinceMs_; }

 private:
  static void ResumeRead(void* self, SocketPipe::WriteContinue* record);
  std::unique_ptr<Request> NewRequest();
  // Feeds bytes to the current request and each following one.
  void Feed(std::span<uint8_t>* received, SocketPipe::WriteContinue* next);
  // The bytes held while a request waited for its answer.
  void FeedHeld();

  bool requestDone_ = false;
  bool keepAlive_ = false;
  // A failed request closes the connection once answered.
  bool closeAfterAnswer_ = false;
  // Inside Feed: a completion only marks, and Feed goes on with the rest.
  bool feeding_ = false;
  // A routed request has not been answered yet.
  bool awaitingAnswer_ = false;
  ByteVector held_;
  // Closed while the answers not yet taken by the socket are above the bound.
  std::shared_ptr<std::atomic<bool>> readGate_ = std::make_shared<std::atomic<bool>>(false);
  // Bytes of answers written since the socket last had none waiting.
  uint64_t unsent_ = 0;
  std::unique_ptr<Request> request_;
  // The request that just completed, kept until its reader has returned.
  std::unique_ptr<Request> finished_;
  Server* server_;
  const SocketParty party_;
  const std::shared_ptr<LogThrottle> invalidRequestLines_;
  // The current request's head has been read whole.
  bool headRead_ = false;
  const uint64_t acceptedMs_;
  uint64_t waitingSinceMs_;
};

}  // namespace HttpServer
