// The embedded HTTP server on a running service pool, spoken to over raw
// loopback sockets: the listener and its port file, request failures and
// keep-alive, the routing table, the no-request time-out, the Host check
// and Basic authentication.
#include "net/http/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "core/WebuiListen.h"
#include "logging/LogCategory.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/FailedLogins.h"
#include "net/http/HttpServer.h"
#include "net/http/HttpsOrRedirectPipe.h"
#include "net/http/IncomingConnection.h"
#include "net/http/Request.h"
#include "net/http/WebUIOptions.h"
#include "support/LogCapture.h"
#include "support/NetNamespaceChild.h"
#include "support/RunTool.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "support/WaitFor.h"
#include "util/Base64.h"
#include "util/TimeBase.h"

namespace {

using Clock = std::chrono::steady_clock;

// A response as read off the wire.
struct Reply {
  int status = 0;
  std::string statusLine;
  std::string head;
  std::string body;
  bool Has(const std::string& header) const {
    return head.find("\r\n" + header + "\r\n") != std::string::npos;
  }
};

// A plain TCP client of the server, optionally bound to a local address,
// its socket optionally made as another user's (owner: a uid; the kernel
// gives a socket its maker's file-system uid, which this thread takes for
// the call alone).
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* to = "127.0.0.1", const char* from = nullptr,
                     int owner = -1) {
    if (strchr(to, ':') != nullptr) {
      ConnectIPv6(port, to, from);
      return;
    }
    if (owner >= 0) setfsuid(static_cast<uid_t>(owner));
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (owner >= 0) setfsuid(geteuid());
    sockaddr_in local = {};
    if (from != nullptr) {
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, to, &address.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  // From any address of a block routed locally (the free bind needs no
  // address of its own configured).
  void ConnectIPv6(uint16_t port, const char* to, const char* from) {
    fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      const int on = 1;
      setsockopt(fd_, SOL_IP, IP_FREEBIND, &on, sizeof(on));
      sockaddr_in6 local = {};
      local.sin6_family = AF_INET6;
      inet_pton(AF_INET6, from, &local.sin6_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, to, &address.sin6_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return connected_; }
  void ShutdownWrite() { EXPECT_EQ(shutdown(fd_, SHUT_WR), 0); }
  void Send(const std::string& text) {
    EXPECT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // For a connection the server may refuse at once: a reset before the
  // bytes go is as much a refusal as one after.
  void SendUnlessRefused(const std::string& text) {
    (void)send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // The next response, or status 0 when the stream ended or 20 s passed.
  Reply Read() {
    Reply reply;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return reply;
    }
    reply.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    reply.statusLine = reply.head.substr(0, reply.head.find("\r\n"));
    reply.status = atoi(reply.statusLine.c_str() + 9);
    size_t length = 0;
    const size_t at = reply.head.find("Content-Length: ");
    if (at != std::string::npos) length = strtoul(reply.head.c_str() + at + 16, nullptr, 10);
    while (buffer_.size() < length) {
      if (!Fill()) return Reply();
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }
  // Whether the server closed the stream within the bound, nothing more read.
  bool ClosedWithin(std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      pollfd entry = {fd_, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char byte;
      const ssize_t count = recv(fd_, &byte, 1, 0);
      if (count <= 0) return true;
      buffer_.push_back(byte);
    }
    return false;
  }
  bool Closed() { return ClosedWithin(std::chrono::seconds(20)); }
  // Closed with no byte after the last answer read.
  bool ClosedWithNothingMore() { return Closed() && buffer_.empty(); }
  // Still open after a short look.
  bool StillOpen() { return !ClosedWithin(std::chrono::seconds(1)) && buffer_.empty(); }

 private:
  bool Fill() {
    pollfd entry = {fd_, POLLIN, 0};
    if (poll(&entry, 1, 20000) <= 0) return false;
    char chunk[4096];
    const ssize_t count = recv(fd_, chunk, sizeof(chunk), 0);
    if (count <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(count));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string ServerBasicLine(const std::string& credentials) {
  return "Authorization: Basic " +
         Base64EncodeString(reinterpret_cast<const unsigned char*>(credentials.data()),
                            credentials.size()) +
         "\r\n";
}

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The server on a service pool of the test's own, the core thread running,
// the web UI on at 127.0.0.1 with a port of the system's choice, no
// password, the storage folder a temporary one.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    Settings::SetStoragePath(storage_.Path());
    pool_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return pool_.IsLoopRunning(); }));
    Net::SetServiceConnectionManager(&pool_);
    WebUISettings().webui_enable.store(1);
    WebuiListen::Set("127.0.0.1:0");
    SetApi(false);
    Global().SetValueFromText(TransferSettings::kNetHttpTimeout, "120");
    ClearPassword();
  }
  ~ServerTest() override {
    CloseServer();
    Net::SetServiceConnectionManager(nullptr);
    // Every pipe gone before the pool stops.
    EXPECT_TRUE(WaitFor([&] { return pool_.IsEmpty(); }, std::chrono::seconds(20)));
    pool_.Stop();
    WebUIOptions::Set({});
    ClearPassword();
    Global().SetValueFromText(TransferSettings::kNetHttpTimeout, "120");
    SetApi(false);
    WebuiListen::Set("");
  }

  static TransferSettings& Global() { return TransferSettings::Global(); }
  static void SetApi(bool on, int port = 0) {
    Global().SetValueFromText(TransferSettings::kClientApiEnabled, on ? "true" : "false");
    Global().SetValueFromText(TransferSettings::kClientApiPort, std::to_string(port).c_str());
  }
  static void ClearPassword() {
    std::lock_guard<std::mutex> lock(SettingValueLock());
    WebUISettings().webui_hashword.Locked() = Secrets::Blob();
    WebUISettings().webui_salt.Locked().clear();
  }
  void StartServer() {
    ASSERT_TRUE(core_.RunAndWait([] { HttpServer::GetServer().Start(); }));
  }
  void CloseServer() {
    CoUtil::Scheduler scheduler;
    auto task = HttpServer::GetServer().Close(scheduler);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (task.ResumeInnermost() && Clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(task.IsDone());
  }
  uint16_t Port() const { return HttpServer::GetServer().GetBoundAddress().GetPort(); }
  // Waits until the server holds count connections and has read every one's
  // head: until then a loaded machine may still hold a connection in its
  // accept queue, or its head unread, which the server judges differently.
  bool ServerHoldsHeadsOf(size_t count) {
    return WaitFor(
        [&] {
          struct Look {
            std::atomic<bool> done{false};
            size_t held = 0;
            size_t heads = 0;
          };
          const auto look = std::make_shared<Look>();
          pool_.RunInNetworkThread([look] {
            const HttpServer::Server& server = HttpServer::GetServer();
            look->held = server.BusyCount() + server.IdleCount();
            look->heads = server.SendingHeadCount();
            look->done.store(true);
          });
          if (!WaitFor([&] { return look->done.load(); })) return false;
          return look->held == count && look->heads == 0;
        },
        std::chrono::seconds(60));
  }
  // One request on a fresh connection.
  Reply Ask(const std::string& request) {
    RawClient client(Port());
    EXPECT_TRUE(client.Connected());
    client.Send(request);
    return client.Read();
  }

  TempFolder storage_;
  ServiceConnectionManager pool_{"ServiceConnectionManager", 0};
  RunningMessageThread core_;
};

TEST_F(ServerTest, ThePortFileHoldsTheBoundPortAndAReloadBindsItAgain) {
  StartServer();
  ASSERT_TRUE(HttpServer::GetServer().IsListening());
  const uint16_t port = Port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(FileText(storage_ / "http.port"), std::to_string(port));
  CloseServer();
  EXPECT_FALSE(HttpServer::GetServer().IsListening());
  // Rewritten from scratch by the next start, on the same port.
  std::ofstream(storage_ / "http.port") << "1234567890 old text";
  StartServer();
  EXPECT_EQ(Port(), port);
  EXPECT_EQ(FileText(storage_ / "http.port"), std::to_string(port));
  EXPECT_EQ(Ask("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 404);
}

TEST_F(ServerTest, NothingListensWithTheWebUIAndTheApiOff) {
  WebUISettings().webui_enable.store(0);
  StartServer();
  EXPECT_FALSE(HttpServer::GetServer().IsListening());
  EXPECT_FALSE(WaitFor([&] { return access((storage_ / "http.port").c_str(), F_OK) == 0; },
                       std::chrono::milliseconds(200)));
}

TEST_F(ServerTest, BadListenTextsAndBusyPortsAreReported) {
  LogCapture log(LogCategory::kNetwork);
  WebuiListen::Set("nonsense");
  StartServer();
  EXPECT_FALSE(HttpServer::GetServer().IsListening());
  EXPECT_TRUE(log.Contains(
      "HTTPSERV: SE_HTTP_UI_INIT_ERROR - Failed to parse WebUI listen address nonsense"));

  // A port another socket listens on.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof(address);
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const int busy = ntohs(address.sin_port);
  SetApi(true, busy);
  StartServer();
  close(holder);
  EXPECT_FALSE(HttpServer::GetServer().IsListening());
  EXPECT_TRUE(log.Contains("HTTPSERV: SE_HTTP_API_INIT_ERROR - Failed to bind to 127.0.0.1:" +
                           std::to_string(busy) + ", error = 98"));
}

TEST_F(ServerTest, FailedRequestsAreAnsweredAndClosed) {
  StartServer();
  struct Case {
    const char* request;
    const char* statusLine;
  };
  const Case kCases[] = {
      {"GET /a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"BREW /gui HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GEX /gui HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET /gui HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      // What follows a failed request line is never read as a request.
      {"GET /a\r\n\r\nGET /gui HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : kCases) {
    RawClient client(Port());
    client.Send(c.request);
    const Reply reply = client.Read();
    EXPECT_EQ(reply.statusLine, c.statusLine) << c.request;
    EXPECT_TRUE(reply.Has("Connection: close")) << c.request;
    EXPECT_TRUE(client.Closed()) << c.request;
  }
  // Also on a connection that an earlier request asked to keep.
  RawClient kept(Port());
  kept.Send(
      "GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\nGET /a\r\n\r\nGET /gui HTTP/1.1\r\nHost: "
      "localhost\r\n\r\n");
  EXPECT_EQ(kept.Read().status, 404);
  const Reply failed = kept.Read();
  EXPECT_EQ(failed.statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(failed.Has("Connection: close"));
  EXPECT_TRUE(kept.Closed());
}

TEST_F(ServerTest, ConnectionsAreKeptAsTheirRequestsAsk) {
  StartServer();
  struct Case {
    const char* request;
    bool kept;
  };
  const Case kCases[] = {
      {"GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n", true},
      {"GET /gui/x HTTP/1.1\r\nHost: localhost\r\nConnection: CLOSE\r\n\r\n", false},
      {"GET /gui/x HTTP/1.0\r\n\r\n", false},
      {"GET /gui/x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
  };
  for (const Case& c : kCases) {
    RawClient client(Port());
    client.Send(c.request);
    const Reply reply = client.Read();
    EXPECT_EQ(reply.status, 404) << c.request;
    EXPECT_TRUE(reply.Has(c.kept ? "Connection: keep-alive" : "Connection: close")) << c.request;
    if (c.kept) {
      EXPECT_TRUE(client.StillOpen()) << c.request;
      client.Send("GET /gui/again HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_EQ(client.Read().status, 404) << c.request;
    } else {
      EXPECT_TRUE(client.Closed()) << c.request;
    }
  }
}

// Every request has one framing that any reader agrees on, or it is refused
// before its body is read and the connection closed: behind a proxy that
// frames differently, the bytes the proxy took as a body would otherwise be
// answered as a request nobody saw. Each case is followed on its connection
// by a second request, never answered when the first was refused.
TEST_F(ServerTest, ARequestWhoseFramingReadersCouldDisagreeOnIsRefusedAndClosed) {
  StartServer();
  // Read as chunked, the body ends at once and the rest is a request.
  const std::string hidden = "0\r\n\r\nGET /gui/hidden HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string length = std::to_string(hidden.size());
  struct Case {
    std::string head;
    std::string body;
    bool refused;
  };
  const Case kCases[] = {
      {"Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n", hidden, true},
      {"Transfer-Encoding: chunked\r\nContent-Length: " + length + "\r\n", hidden, true},
      {"Content-Length: 3\r\nContent-Length: " + length + "\r\n", hidden, true},
      {"Content-Length: abc\r\n", hidden, true},
      {"Content-Length: +3\r\n", "abc", true},
      {"Content-Length: -1\r\n", "", true},
      {"Content-Length: 3, 3\r\n", "abc", true},
      {"Content-Length: \r\n", "", true},
      {"Transfer-Encoding: gzip\r\n", hidden, true},
      {"Transfer-Encoding: chunked, identity\r\n", hidden, true},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", hidden, true},
      {"Transfer-Encoding : chunked\r\n", hidden, true},
      {"Transfer-Encoding\t: chunked\r\n", hidden, true},
      {"X-Folded: a\r\n Transfer-Encoding: chunked\r\n", hidden, true},
      {"No colon here\r\n", "", true},
      // What the server accepts, and frames as every reader would.
      {"Content-Length: 3\r\n", "abc", false},
      {"Content-Length: 3\r\nContent-Length: 3\r\n", "abc", false},
      {"Transfer-Encoding: Chunked\r\n", "3\r\nabc\r\n0\r\n\r\n", false},
      {"Content-Length:\t3 \r\n", "abc", false},
  };
  for (const Case& c : kCases) {
    RawClient client(Port());
    client.Send("POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" + c.head + "\r\n" + c.body +
                "GET /gui/second HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const Reply first = client.Read();
    if (c.refused) {
      EXPECT_EQ(first.statusLine, "HTTP/1.1 400 Bad Request") << c.head;
      EXPECT_TRUE(first.Has("Connection: close")) << c.head;
      EXPECT_TRUE(client.ClosedWithNothingMore()) << c.head;
    } else {
      EXPECT_EQ(first.status, 404) << c.head;
      EXPECT_EQ(client.Read().status, 404) << c.head;
      EXPECT_TRUE(client.StillOpen()) << c.head;
    }
  }
  // Whole requests that readers take differently: chunks in HTTP/1.0, sizes
  // that are not hexadecimal digits, bare line feeds and carriage returns,
  // NUL in a value, data longer than its chunk.
  const std::string post = "POST /gui/x HTTP/1.1\r\nHost: localhost\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  for (const std::string& request : std::vector<std::string>{
           "POST /gui/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
           chunked + "0x10\r\n0123456789abcdef\r\n0\r\n\r\n",
           chunked + "3\nabc\r\n0\r\n\r\n",
           chunked + "3\r\nabc\n0\r\n\r\n",
           chunked + "3 x\r\nabc\r\n0\r\n\r\n",
           chunked + "\r\n3\r\nabc\r\n0\r\n\r\n",
           "POST /gui/x HTTP/1.1\r\nHost: localhost\nContent-Length: 3\r\n\r\nabc",
           post + "X-Value: a" + std::string(1, '\0') + "b\r\nContent-Length: 3\r\n\r\nabc",
           post + "X-Value: a\rb\r\nContent-Length: 3\r\n\r\nabc",
           post + "X-Value: ab\r\r\nContent-Length: 3\r\n\r\nabc",
           chunked + "-2\r\nab\r\n0\r\n\r\n",
           chunked + "ffffffffffffffff1\r\nabc\r\n0\r\n\r\n",
           chunked + "3\r\nabcdef\r\n0\r\n\r\n",
       }) {
    RawClient client(Port());
    client.Send(request + "GET /gui/second HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(client.Read().statusLine, "HTTP/1.1 400 Bad Request") << request;
    EXPECT_TRUE(client.ClosedWithNothingMore()) << request;
  }
  // A chunk's extensions are its own: the request is framed as by all.
  RawClient extended(Port());
  extended.Send(chunked +
                "3 ;name=value\r\nabc\r\n0\r\n\r\nGET /gui/y HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(extended.Read().status, 404);
  EXPECT_EQ(extended.Read().status, 404);
  // Host: one on HTTP/1.1, at most one on HTTP/1.0.
  for (const std::string request :
       {"GET /gui/x HTTP/1.1\r\n\r\n",
        "GET /gui/x HTTP/1.1\r\nHost: localhost\r\nHost: a.example\r\n\r\n",
        "GET /gui/x HTTP/1.0\r\nConnection: keep-alive\r\nHost: localhost\r\nHost: "
        "localhost\r\n\r\n"}) {
    RawClient client(Port());
    client.Send(request + "GET /gui/second HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(client.Read().statusLine, "HTTP/1.1 400 Bad Request") << request;
    EXPECT_TRUE(client.ClosedWithNothingMore()) << request;
  }
  RawClient old(Port());
  old.Send("GET /gui/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /gui/y HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.Read().status, 404);
  EXPECT_EQ(old.Read().status, 404);
}

// Users of this machine other than the agent's, by their sockets' owner.
constexpr int kFirstUser = 20001;
constexpr int kSecondUser = 20002;

// One party, a user of this machine from however many loopback addresses,
// holds only so many connections: its newcomer takes the place of its own
// oldest that asks nothing, and is closed at accept when each of its
// connections is sending a body; another user's connections stay, and the
// agent's own user (this process, from any address of 127/8) is let in past
// the cap. (Other users of this machine are refused 403 without a password.)
TEST_F(ServerTest, OnePartyHoldsOnlySoManyConnectionsAndNeverKeepsTheOwnUserOut) {
  StartServer();
  RawClient other(Port(), "127.0.0.1", "127.0.0.3", kSecondUser);
  other.Send("GET /gui/x HTTP/1.1\r\n");
  std::vector<std::unique_ptr<RawClient>> silent;
  for (size_t i = 0; i < HttpServer::Server::kMaxPerParty; ++i) {
    silent.push_back(std::make_unique<RawClient>(
        Port(), "127.0.0.1", i % 2 == 0 ? "127.0.0.3" : "127.0.0.4", kFirstUser));
    // Half a request: still being read.
    silent.back()->Send("GET /gui/x HTTP/1.1\r\n");
  }
  ASSERT_TRUE(silent.back()->StillOpen());
  RawClient newcomer(Port(), "127.0.0.1", "127.0.0.5", kFirstUser);
  newcomer.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(newcomer.Read().status, 403);
  EXPECT_TRUE(silent.front()->Closed());
  EXPECT_TRUE(silent[1]->StillOpen());
  other.Send("Host: localhost\r\n\r\n");
  EXPECT_EQ(other.Read().status, 403);
  std::vector<std::unique_ptr<RawClient>> own;
  for (size_t i = 0; i <= HttpServer::Server::kMaxPerParty; ++i) {
    own.push_back(
        std::make_unique<RawClient>(Port(), "127.0.0.1", i % 2 == 0 ? "127.0.0.1" : "127.0.0.2"));
    own.back()->Send("GET /gui/x HTTP/1.1\r\n");
  }
  own.back()->Send("Host: localhost\r\n\r\n");
  EXPECT_EQ(own.back()->Read().status, 404);
  EXPECT_TRUE(own.front()->StillOpen());
}

// Without a password the agent's own user is served from any address of
// 127/8 and another user of the machine refused, by the socket's owner; a
// caller whose socket was half-closed when it was accepted has no owner, and
// its refusal says so.
TEST_F(ServerTest, TheOwnUserIsKnownFromAnyLoopbackAddressAndAHalfClosedCallerIsNobodys) {
  StartServer();
  LogCapture log(LogCategory::kLocalApi);
  struct Case {
    const char* from;
    int owner;
    int status;
  };
  for (const Case& c : {Case{"127.0.0.1", -1, 404}, Case{"127.0.0.2", -1, 404},
                        Case{"127.5.5.5", -1, 404}, Case{"127.0.0.2", kFirstUser, 403}}) {
    RawClient client(Port(), "127.0.0.1", c.from, c.owner);
    client.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(client.Read().status, c.status) << c.from << " " << c.owner;
  }
  EXPECT_TRUE(log.Contains("the caller is not the agent's user"));

  // The party read at accept of a connection whose client has half-closed.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(bound);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  for (const bool halfClosed : {false, true}) {
    RawClient client(ntohs(bound.sin_port), "127.0.0.1", "127.0.0.2");
    client.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    if (halfClosed) client.ShutdownWrite();
    sockaddr_in remote{};
    length = sizeof(remote);
    const int accepted = accept(listener, reinterpret_cast<sockaddr*>(&remote), &length);
    ASSERT_GE(accepted, 0);
    sockaddr_in local{};
    length = sizeof(local);
    ASSERT_EQ(getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const HttpServer::SocketParty party = HttpServer::SocketParty::Of(
        SockAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&local)),
        SockAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&remote)));
    EXPECT_EQ(party.ownUser, !halfClosed);
    EXPECT_EQ(party.closedAtAccept, halfClosed);
    close(accepted);
  }
  close(listener);
}

TEST_F(ServerTest, APartyWhoseEveryConnectionSendsABodyIsRefusedMore) {
  WebUISettings().webui_username.Set("admin");
  ASSERT_TRUE(HttpServer::SetWebUIPassword("pw"));
  StartServer();
  const std::string head = "POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" +
                           ServerBasicLine("admin:pw") + "Content-Length: 100\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> bodies;
  for (size_t i = 0; i < HttpServer::Server::kMaxPerParty; ++i) {
    bodies.push_back(std::make_unique<RawClient>(Port(), "127.0.0.1", "127.0.0.3", kFirstUser));
    bodies.back()->Send(head + "x");
  }
  ASSERT_TRUE(bodies.back()->StillOpen());
  RawClient refused(Port(), "127.0.0.1", "127.0.0.6", kFirstUser);
  refused.SendUnlessRefused(head);
  EXPECT_TRUE(refused.ClosedWithNothingMore());
  EXPECT_TRUE(bodies.front()->StillOpen());
  RawClient another(Port(), "127.0.0.1", "127.0.0.6", kSecondUser);
  another.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:pw") + "\r\n");
  EXPECT_EQ(another.Read().status, 404);
}

// The server full: a newcomer takes the place of a connection of the
// parties holding the most, one waiting between requests first, the one
// that has waited longest, even where connections sending a head are
// older; then of the oldest sending a head; never of the agent's own
// user's, however long it has waited. (A path no route takes is answered
// 400 and the connection kept.)
TEST_F(ServerTest, AFullServerClosesWaitingKeepAlivesFirstThenHeadsNeverTheOwnUser) {
  StartServer();
  const std::string ask = "GET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n";
  RawClient own(Port());
  own.Send(ask);
  ASSERT_EQ(own.Read().status, 400);
  // Parties of 60 connections each, below their own bound.
  auto client = [&](size_t index) {
    const std::string from = "127.0.1." + std::to_string(1 + index % 200);
    return std::make_unique<RawClient>(Port(), "127.0.0.1", from.c_str(),
                                       kFirstUser + static_cast<int>(index / 60));
  };
  const size_t total = HttpServer::Server::kMaxConnections - 1;
  std::vector<std::unique_ptr<RawClient>> heads;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (size_t i = 0; i < total; ++i) {
    if (i < total / 2) {
      heads.push_back(client(i));
      heads.back()->Send("GET /gui/x HTTP/1.1\r\n");
    } else {
      waiting.push_back(client(i));
      waiting.back()->Send(ask);
      ASSERT_EQ(waiting.back()->Read().status, 400) << i;
    }
  }
  // Each newcomer stays, waiting in its turn: the server stays full.
  std::vector<std::unique_ptr<RawClient>> newcomers;
  auto newcomer = [&](int index) {
    const std::string from = "127.0.2." + std::to_string(index + 1);
    newcomers.push_back(
        std::make_unique<RawClient>(Port(), "127.0.0.1", from.c_str(), kFirstUser + 100 + index));
    newcomers.back()->Send(ask);
    return newcomers.back()->Read().status;
  };
  EXPECT_EQ(newcomer(0), 400);
  EXPECT_TRUE(waiting[0]->Closed());
  // Its party holds fewer now: the next party's first waiting gives way
  // (the 541st connection).
  const size_t nextPartys = 540 - total / 2;
  EXPECT_EQ(newcomer(1), 400);
  EXPECT_TRUE(waiting[nextPartys]->Closed());
  EXPECT_TRUE(heads.front()->StillOpen());
  EXPECT_TRUE(waiting[1]->StillOpen());
  // Every one that waits starts a head: now the oldest head goes, whatever
  // its party.
  for (size_t i = 1; i < waiting.size(); ++i) {
    if (i != nextPartys) waiting[i]->Send("GET /gui/x HTTP/1.1\r\n");
  }
  for (const std::unique_ptr<RawClient>& late : newcomers) late->Send("GET /gui/x HTTP/1.1\r\n");
  // Bytes already queued on loopback are read in the same turn of the
  // server's loop as this request, before the next connection is accepted.
  own.Send(ask);
  ASSERT_EQ(own.Read().status, 400);
  EXPECT_EQ(newcomer(2), 400);
  EXPECT_TRUE(heads.front()->Closed());
  EXPECT_TRUE(heads[1]->StillOpen());
  own.Send(ask);
  EXPECT_EQ(own.Read().status, 400);
}

// All parties together hold only so many connections: once full, with
// each sending a body, a newcomer of a party that holds fewer is let in and
// the party that holds the most (of those holding as many, the one with
// the oldest connection) loses its oldest; the others stay.
TEST_F(ServerTest, AFullServerMakesRoomForANewcomerFromTheLargestHolder) {
  WebUISettings().webui_username.Set("admin");
  ASSERT_TRUE(HttpServer::SetWebUIPassword("pw"));
  StartServer();
  const std::string head = "POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" +
                           ServerBasicLine("admin:pw") + "Content-Length: 100\r\n\r\nx";
  const size_t parties = HttpServer::Server::kMaxConnections / HttpServer::Server::kMaxPerParty;
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t party = 0; party < parties; ++party) {
    for (size_t i = 0; i < HttpServer::Server::kMaxPerParty; ++i) {
      const std::string from = "127.0.1." + std::to_string(1 + i);
      held.push_back(std::make_unique<RawClient>(Port(), "127.0.0.1", from.c_str(),
                                                 kFirstUser + static_cast<int>(party)));
      held.back()->Send(head);
    }
  }
  ASSERT_TRUE(held.back()->StillOpen());
  ASSERT_TRUE(ServerHoldsHeadsOf(held.size()));
  RawClient newcomer(Port(), "127.0.0.1", "127.0.2.1", kSecondUser + 100);
  newcomer.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:pw") +
                "\r\n");
  EXPECT_EQ(newcomer.Read().status, 404);
  EXPECT_TRUE(held.front()->ClosedWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(held[1]->StillOpen());
  EXPECT_TRUE(held.back()->StillOpen());
  // A newcomer of a party at its share (60 of 1,024 among 17 parties) is
  // refused, rather than taking a place of another party, whose connection
  // would come back for it at once.
  const size_t secondParty = HttpServer::Server::kMaxPerParty;
  RawClient atShare(Port(), "127.0.0.1", "127.0.2.2", kFirstUser);
  atShare.SendUnlessRefused(head);
  EXPECT_TRUE(atShare.ClosedWithNothingMore());
  EXPECT_TRUE(held[secondParty]->StillOpen());
  EXPECT_TRUE(held[1]->StillOpen());
}

// More parties than places (a crowd of addresses holding one place each):
// no even share is a whole place, and a newcomer of a party holding none
// still takes the place of one asking nothing, rather than waiting in the
// kernel's queue until it gives up.
TEST_F(ServerTest, AFullServerOfMorePartiesThanPlacesStillLetsANewcomerIn) {
  WebUISettings().webui_username.Set("admin");
  ASSERT_TRUE(HttpServer::SetWebUIPassword("pw"));
  StartServer();
  const std::string head = "POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" +
                           ServerBasicLine("admin:pw") + "Content-Length: 100\r\n\r\nx";
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t party = 0; party < HttpServer::Server::kMaxConnections; ++party) {
    held.push_back(std::make_unique<RawClient>(Port(), "127.0.0.1", "127.0.1.1",
                                               kFirstUser + 1000 + static_cast<int>(party)));
    held.back()->Send(head);
  }
  ASSERT_TRUE(held.back()->StillOpen());
  ASSERT_TRUE(ServerHoldsHeadsOf(held.size()));
  // Both kept: the first one's close would leave the second a free place.
  std::vector<std::unique_ptr<RawClient>> callers;
  for (int newcomer = 0; newcomer < 2; ++newcomer) {
    callers.push_back(std::make_unique<RawClient>(Port(), "127.0.0.1", "127.0.2.1",
                                                  kSecondUser + 100 + newcomer));
    callers.back()->Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" +
                         ServerBasicLine("admin:pw") + "\r\n");
    EXPECT_EQ(callers.back()->Read().status, 404) << newcomer;
  }
  // One place for each newcomer: the oldest head's, then the first
  // newcomer's, waiting between requests.
  EXPECT_TRUE(held[0]->ClosedWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(callers[0]->ClosedWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(held[1]->StillOpen());
  EXPECT_TRUE(held.back()->StillOpen());
}

// The places the agent's own user holds are no one else's: the parties
// share the rest. With 100 of the own user's and 20 parties sharing the
// other 924 (46 or 47 each), a newcomer of a party holding none is below
// its share and takes a place from one holding the most, rather than being
// refused against a share of places the parties cannot hold.
TEST_F(ServerTest, AFullServerSharesAmongThePartiesThePlacesTheOwnUserDoesNotHold) {
  WebUISettings().webui_username.Set("admin");
  ASSERT_TRUE(HttpServer::SetWebUIPassword("pw"));
  StartServer();
  const std::string head = "POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" +
                           ServerBasicLine("admin:pw") + "Content-Length: 100\r\n\r\nx";
  constexpr size_t kOwn = 100;
  constexpr size_t kParties = 20;
  std::vector<std::unique_ptr<RawClient>> own;
  for (size_t i = 0; i < kOwn; ++i) {
    own.push_back(std::make_unique<RawClient>(Port()));
    own.back()->Send(head);
  }
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < HttpServer::Server::kMaxConnections - kOwn; ++i) {
    const std::string from = "127.0.1." + std::to_string(1 + i % 200);
    held.push_back(std::make_unique<RawClient>(Port(), "127.0.0.1", from.c_str(),
                                               kFirstUser + static_cast<int>(i % kParties)));
    held.back()->Send(head);
  }
  ASSERT_TRUE(held.back()->StillOpen());
  ASSERT_TRUE(ServerHoldsHeadsOf(HttpServer::Server::kMaxConnections));
  RawClient newcomer(Port(), "127.0.0.1", "127.0.2.1", kSecondUser + 100);
  newcomer.SendUnlessRefused("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" +
                             ServerBasicLine("admin:pw") + "\r\n");
  EXPECT_EQ(newcomer.Read().status, 404);
  // One of the parties holding 47 gave way (its oldest), the own user's
  // stayed.
  EXPECT_TRUE(held.front()->ClosedWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(own.front()->StillOpen());
}

// The bound on unsent answers counts only what waits for the socket: a
// client that reads each answer is served on one connection for as long as
// it asks, far past the bound's worth of answers.
TEST_F(ServerTest, AClientThatReadsIsServedPastTheUnsentBound) {
  StartServer();
  RawClient client(Port());
  const size_t rounds =
      3 * HttpServer::IncomingConnection::kMaxUnsentBytes / 100;  // answers of over 100 bytes
  for (size_t i = 0; i < rounds; ++i) {
    client.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(client.Read().status, 404) << "answer " << i;
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  StartServer();
  RawClient client(Port());
  client.Send(
      "GET /gui/1 HTTP/1.1\r\nHost: localhost\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: "
      "localhost\r\n\r\nPOST /gui/3 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nxy"
      "GET /gui/4 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.Read().status, 404);
  const Reply second = client.Read();
  EXPECT_EQ(second.statusLine, "HTTP/1.1 400 Invalid request");
  EXPECT_EQ(client.Read().status, 404);
  EXPECT_EQ(client.Read().status, 404);
  EXPECT_TRUE(client.StillOpen());
}

TEST_F(ServerTest, ALargeBodyIsReadWholeAndTheNextRequestAfterIt) {
  StartServer();
  RawClient client(Port());
  // Larger than a socket read: the rest of the body goes straight into it.
  const std::string body(700000, 'b');
  client.Send(
      "POST /gui/x HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body + "GET /gui/next HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.Read().status, 404);
  EXPECT_EQ(client.Read().status, 404);
  // One above the bound fails, answered, and closes.
  RawClient large(Port());
  large.Send("POST /gui HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
             std::to_string(HttpServer::Request::kMaxBodyBytes + 1) + "\r\n\r\n");
  const Reply refused = large.Read();
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 413 Content Too Large");
  EXPECT_TRUE(large.Closed());
}

// A body is read only once it is known who takes it: a request that no
// route takes (404), that lacks the web UI's credentials (401) or whose body
// would pass what all bodies in flight may hold together (503, to be tried
// again) is answered as soon as its head is read and closed, its body never
// read: the client's next request on it is never answered.
TEST_F(ServerTest, ABodyIsRefusedUnreadWhenNoOneWouldTakeIt) {
  WebUISettings().webui_username.Set("admin");
  ASSERT_TRUE(HttpServer::SetWebUIPassword("pw"));
  StartServer();
  // The page's own refusal of a request without a body challenges the
  // browser; one refused at its head challenges it the same way.
  const auto challenge = [](const Reply& reply) {
    const size_t at = reply.head.find("\r\nWWW-Authenticate: ");
    return at == std::string::npos ? std::string()
                                   : reply.head.substr(at, reply.head.find("\r\n", at + 2) - at);
  };
  RawClient page(Port());
  page.Send("GET /gui/?action=x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const Reply pageRefusal = page.Read();
  ASSERT_EQ(pageRefusal.status, 401);
  const std::string asked = challenge(pageRefusal);
  ASSERT_NE(asked.find("Basic realm="), std::string::npos) << pageRefusal.head;
  const std::string body(1000, 'b');
  struct Case {
    std::string head;
    std::string statusLine;
    bool challenged;
  };
  const Case kCases[] = {
      {"POST /nowhere HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", false},
      {"POST /api/v3/tags HTTP/1.1\r\n", "HTTP/1.1 404 Not Found", false},
      {"POST /gui/?action=x HTTP/1.1\r\n", "HTTP/1.1 401 Unauthorized", true},
      {"POST /gui/?action=x HTTP/1.1\r\n" + ServerBasicLine("admin:wrong"),
       "HTTP/1.1 401 Unauthorized", true},
  };
  for (const Case& c : kCases) {
    RawClient client(Port());
    // Only the head: an answer that waited for the body would never come.
    client.Send(c.head + "Host: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n");
    const Reply reply = client.Read();
    EXPECT_EQ(reply.statusLine, c.statusLine) << c.head;
    EXPECT_TRUE(reply.Has("Connection: close")) << c.head;
    EXPECT_EQ(challenge(reply), c.challenged ? asked : std::string()) << c.head;
    client.Send(body + "GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(client.ClosedWithNothingMore()) << c.head;
  }
  // With the credentials the body is read and the request routed.
  RawClient allowed(Port());
  allowed.Send("POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:pw") +
               "Content-Length: 1000\r\n\r\n" + body);
  EXPECT_EQ(allowed.Read().status, 404);

  // Bodies in flight share one budget: the one that would pass it waits
  // for none of the others and is told to come back.
  std::vector<std::unique_ptr<RawClient>> senders;
  const uint64_t each = HttpServer::Request::kMaxBodyBytes;
  const uint64_t fit = HttpServer::Server::kBodyBudgetBytes / each;
  for (uint64_t i = 0; i < fit; ++i) {
    senders.push_back(std::make_unique<RawClient>(Port()));
    senders.back()->Send("POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" +
                         ServerBasicLine("admin:pw") + "Content-Length: " + std::to_string(each) +
                         "\r\n\r\nabc");
    EXPECT_TRUE(senders.back()->StillOpen()) << i;
  }
  RawClient over(Port());
  over.Send("POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:pw") +
            "Content-Length: 10\r\n\r\n");
  const Reply busy = over.Read();
  EXPECT_EQ(busy.statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(busy.Has("Retry-After: 5"));
  EXPECT_TRUE(over.Closed());
  // One of them gone, its share is free again.
  senders.pop_back();
  EXPECT_TRUE(WaitFor([&] {
    RawClient again(Port());
    again.Send("POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:pw") +
               "Content-Length: 3\r\n\r\nabc");
    return again.Read().status == 404;
  }));
}

TEST_F(ServerTest, AConnectionWithoutACompleteRequestIsClosedAtTheTimeOut) {
  Global().SetValueFromText(TransferSettings::kNetHttpTimeout, "2");
  StartServer();
  // Idle after an answer.
  RawClient idle(Port());
  idle.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(idle.Read().status, 404);
  const auto start = Clock::now();
  EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(30)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  // Never a request at all.
  RawClient silent(Port());
  EXPECT_TRUE(silent.ClosedWithin(std::chrono::seconds(30)));
  // A request that trickles in a byte a second is cut, not kept for ever.
  RawClient trickle(Port());
  const std::string request =
      "GET /gui HTTP/1.1\r\nHost: localhost\r\nX-Slow: aaaaaaaaaaaa\r\n\r\n";
  bool closed = false;
  for (size_t i = 0; i < request.size() && !closed; ++i) {
    trickle.Send(request.substr(i, 1));
    closed = trickle.ClosedWithin(std::chrono::seconds(1));
  }
  EXPECT_TRUE(closed);
}

TEST_F(ServerTest, RequestsAreRoutedByPathMethodAndWhatIsOn) {
  struct Case {
    bool webui;
    bool api;
    const char* request;
    int status;  // 301 or 404 from a web UI handler, 200 from the API, 400 when refused
  };
  const Case kCases[] = {
      {true, true, "GET /api?method=x HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {true, true, "POST /api?method=x HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      // The API itself refuses a REST request without its token.
      {true, true, "POST /api/v3/tags HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {true, true, "PUT /gui HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {true, true, "POST /gui HTTP/1.1\r\nHost: localhost\r\n\r\n", 301},
      {true, true, "POST /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
      {true, true, "GET /favicon.ico HTTP/1.0\r\n\r\n", 404},
      {true, true, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 301},
      {true, true, "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {true, true, "GET /favicon.icox HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {true, false, "GET /api?method=x HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {true, false, "POST /api/v3/tags HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {false, true, "GET /gui HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {false, true, "GET /api/v3/tags HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
  };
  LogCapture log(LogCategory::kNetwork);
  // The listener writes a few invalid-request lines a second, then counts
  // the rest (an earlier case's lines may share the first second): each
  // refused case here waits for a line of its own.
  size_t refusedInTurn = HttpServer::Server::kCallerLinesASecond - 1;
  for (const Case& c : kCases) {
    WebUISettings().webui_enable.store(c.webui ? 1 : 0);
    SetApi(c.api, 0);
    StartServer();
    if (c.status == 400 && ++refusedInTurn >= HttpServer::Server::kCallerLinesASecond) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      refusedInTurn = 1;
    }
    const Reply reply = Ask(c.request);
    EXPECT_EQ(reply.status, c.status) << c.webui << c.api << " " << c.request;
    if (c.status == 400) {
      EXPECT_EQ(reply.statusLine, "HTTP/1.1 400 Invalid request") << c.request;
      EXPECT_FALSE(reply.Has("Cache-Control: no-cache, no-store, must-revalidate"));
      std::string url(c.request);
      url = url.substr(url.find(' ') + 1);
      url = url.substr(0, url.find(' '));
      EXPECT_TRUE(log.Contains("HTTPSERV: invalid request: " + url)) << url;
    } else if (c.status == 200) {
      EXPECT_EQ(reply.body, R"({"error":1,"message":"Invalid API method name or format."})");
    } else if (c.status == 301) {
      EXPECT_TRUE(reply.Has("Location: /gui/")) << c.request;
    } else {
      EXPECT_EQ(reply.body, "") << c.request;
    }
    CloseServer();
  }
}

// A connection that was open before the core thread stopped still has its
// next API call answered, at once, rather than left waiting for a thread
// that is gone.
TEST_F(ServerTest, AnApiCallAfterTheCoreThreadStoppedIsAnswered503) {
  SetApi(true, 0);
  StartServer();
  RawClient client(Port());
  ASSERT_TRUE(client.Connected());
  client.Send("GET /api?method=x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.Read().status, 200);
  core_.Stop();
  client.Send("GET /api?method=get_os HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(client.Read().statusLine, "HTTP/1.1 503 Service Unavailable");
}

TEST_F(ServerTest, AClientOutsideTheWebUIRestrictionIsRefusedUnderGuiButRedirected) {
  WebUISettings().webui_restrict.Set("10.0.0.0/8");
  StartServer();
  const Reply refused = Ask("GET /gui/index.html HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.Has("Connection: close"));
  const Reply redirect = Ask("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_TRUE(redirect.Has("Location: /gui/"));
  WebUISettings().webui_restrict.Set("");
  CloseServer();
  StartServer();
  EXPECT_EQ(Ask("GET /gui/index.html HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 404);
}

TEST_F(ServerTest, OnlyASafeJsonpCallbackIsEchoed) {
  StartServer();
  const Reply jsonp = Ask("GET /nowhere?callback=cb_1.$x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(jsonp.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(jsonp.body, "cb_1.$x('invalid request')");
  EXPECT_TRUE(jsonp.Has("Content-Type: application/javascript"));
  EXPECT_TRUE(jsonp.Has("X-Content-Type-Options: nosniff"));
  for (const std::string& callback : {std::string("%3Cscript%3Ealert(1)%3C/script%3E"),
                                      std::string("a(b)"), std::string(), std::string(65, 'a')}) {
    const Reply plain =
        Ask("GET /nowhere?callback=" + callback + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(plain.statusLine, "HTTP/1.1 400 Invalid request") << callback;
    EXPECT_EQ(plain.body, "") << callback;
  }
}

TEST_F(ServerTest, ALoopbackListenerServesOnlyLoopbackHostNames) {
  LogCapture log(LogCategory::kNetwork);
  StartServer();
  const std::string port = std::to_string(Port());
  for (const std::string& host :
       std::vector<std::string>{"localhost", "127.0.0.1", "[::1]", "localhost:" + port,
                                "127.0.0.1:" + port, "[::1]:" + port}) {
    EXPECT_EQ(Ask("GET /gui/x HTTP/1.1\r\nHost: " + host + "\r\n\r\n").status, 404) << host;
  }
  for (const std::string& host :
       std::vector<std::string>{"attacker.example", "localhost.attacker.example",
                                "127.0.0.1.nip.io:" + port, "localhost:80x"}) {
    EXPECT_EQ(Ask("GET /gui HTTP/1.1\r\nHost: " + host + "\r\n\r\n").status, 403) << host;
  }
  EXPECT_TRUE(log.Contains("HTTPSERV: refused request for host attacker.example from 127.0.0.1"));
}

TEST_F(ServerTest, BasicCredentialsAreCheckedAgainstTheSaltedHash) {
  WebUISettings().webui_username.Set("admin");
  ASSERT_TRUE(HttpServer::SetWebUIPassword("pw"));
  StartServer();
  LogCapture log(LogCategory::kNetwork);
  struct Case {
    std::string authorization;
    int status;
    size_t logged;
  };
  const Case kCases[] = {
      {ServerBasicLine("admin:pw"), 404, 0},
      {"Authorization: basic " + ServerBasicLine("admin:pw").substr(21), 404, 0},
      {ServerBasicLine("admin:wrong"), 401, 1},
      {ServerBasicLine("Admin:pw"), 401, 1},
      {ServerBasicLine("admin:"), 401, 1},
      {ServerBasicLine("admin"), 401, 0},
      {"", 401, 0},
  };
  // Another user's, each from an address of its own, that user's failures
  // forgotten in between: they would slow the next case down.
  int index = 0;
  for (const Case& c : kCases) {
    log.Clear();
    const std::string from = "127.0.1." + std::to_string(++index);
    HttpServer::FailedLogins::Succeed(
        HttpServer::FailedLogins::PartyOf(SockAddr::Parse(from.c_str()), kFirstUser));
    RawClient client(Port(), "127.0.0.1", from.c_str(), kFirstUser);
    client.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" + c.authorization + "\r\n");
    EXPECT_EQ(client.Read().status, c.status) << c.authorization;
    EXPECT_EQ(log.CountContaining("HTTP: IP " + from + ": Bad username/password"), c.logged)
        << c.authorization;
  }
  // A password with a colon is checked whole.
  ASSERT_TRUE(HttpServer::SetWebUIPassword("a:b"));
  EXPECT_EQ(
      Ask("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:a:b") + "\r\n")
          .status,
      404);
  // The hash of the empty password lets no empty password in.
  ASSERT_TRUE(HttpServer::SetWebUIPassword(""));
  EXPECT_EQ(
      Ask("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:") + "\r\n").status,
      401);
}

// A password cannot be guessed at the speed of the network, nor by turning
// through addresses: a wrong login is answered 401 at once, and until its
// party's wait (1 s, then 2 s, up to 4 s) has passed every login of the
// party (here another user of this machine, whichever address of 127/8 it
// calls from) is refused 429 at once, unchecked, even a right one; the
// failures are logged as one line a minute with their count. The agent's own
// user (this process, from any address of 127/8) is never slowed.
TEST_F(ServerTest, FailedLoginsSlowTheirPartyAndNeverTheOwnUser) {
  const std::string blocked =
      HttpServer::FailedLogins::PartyOf(SockAddr::Parse("127.0.2.1"), kFirstUser);
  // The table is the process's: what earlier tests failed is forgotten.
  HttpServer::FailedLogins::Succeed(blocked);
  WebUISettings().webui_username.Set("admin");
  ASSERT_TRUE(HttpServer::SetWebUIPassword("pw"));
  StartServer();
  LogCapture log(LogCategory::kNetwork);
  const std::string wrong =
      "GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:guess") + "\r\n";
  const std::string right =
      "GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:pw") + "\r\n";
  std::map<int, int> statuses;
  const auto end = Clock::now() + std::chrono::seconds(3);
  for (int i = 0; Clock::now() < end; ++i) {
    const std::string from = "127.0.2." + std::to_string(1 + i % 200);
    RawClient guesser(Port(), "127.0.0.1", from.c_str(), kFirstUser);
    guesser.Send(wrong);
    ++statuses[guesser.Read().status];
    if (i == 0) {
      EXPECT_TRUE(guesser.ClosedWithNothingMore());
    }
  }
  std::printf("401: %d, 429: %d in 3 s\n", statuses[401], statuses[429]);
  // 1 + 2 s of waits (the first after a close of up to 1 s): a third check
  // can come only at the flood's very end, when a loaded machine delays
  // its last guess, and a fourth would need 7 s; every other guess was
  // refused at once.
  EXPECT_LE(statuses[401], 3);
  EXPECT_GE(statuses[401], 1);
  EXPECT_GE(statuses[429], 20);
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_LE(log.CountContaining(": Bad username/password"), 2u);
  // While the block waits, a right password from it is refused unchecked.
  // The flood's last wait may end at any moment: once it has, one more
  // failure starts the longest wait (4 s), which no slow machine passes
  // between the check and the request.
  ASSERT_TRUE(WaitFor(
      [&] { return !HttpServer::FailedLogins::IsWaiting(blocked, GetMonotonicMilliseconds64()); }));
  RawClient fresh(Port(), "127.0.0.1", "127.0.3.2", kFirstUser);
  fresh.Send(wrong);
  EXPECT_EQ(fresh.Read().status, 401);
  ASSERT_TRUE(HttpServer::FailedLogins::IsWaiting(blocked, GetMonotonicMilliseconds64()));
  RawClient sameRight(Port(), "127.0.0.1", "127.0.3.1", kFirstUser);
  sameRight.Send(right);
  EXPECT_EQ(sameRight.Read().status, 429);
  // The agent's own user is answered at once, wrong or right, from any
  // address of 127/8.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Ask(wrong).status, 401);
  EXPECT_EQ(Ask(right).status, 404);
  for (const char* from : {"127.0.0.2", "127.0.3.1"}) {
    RawClient ownWrong(Port(), "127.0.0.1", from);
    ownWrong.Send(wrong);
    EXPECT_EQ(ownWrong.Read().status, 401) << from;
    RawClient ownRight(Port(), "127.0.0.1", from);
    ownRight.Send(right);
    EXPECT_EQ(ownRight.Read().status, 404) << from;
  }
  // Once the wait has passed, the right password is let in again.
  ASSERT_TRUE(WaitFor(
      [&] { return !HttpServer::FailedLogins::IsWaiting(blocked, GetMonotonicMilliseconds64()); }));
  RawClient later(Port(), "127.0.0.1", "127.0.3.1", kFirstUser);
  later.Send(right);
  EXPECT_EQ(later.Read().status, 404);
}

// Without a password only loopback clients are served: a client from
// another address of the machine is refused.
TEST(ServerNamespaceTest, WithoutAPasswordOnlyLoopbackClientsAreAuthorized) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const std::string output = RunInNetNamespace(
      "ip link add hsv0 type veth peer name hsv1 && ip addr add 10.0.0.1/24 dev hsv0 && "
      "ip addr add 10.0.0.2/24 dev hsv1 && ip link set hsv0 up && ip link set hsv1 up",
      [](const NamespaceSay& say) {
        TempFolder storage;
        Settings::SetStoragePath(storage.Path());
        WebUISettings().webui_enable.store(1);
        WebuiListen::Set("0.0.0.0:0");
        RunningMessageThread core;
        core.RunAndWait([] { HttpServer::GetServer().Start(); });
        const uint16_t port = HttpServer::GetServer().GetBoundAddress().GetPort();
        {
          RawClient foreign(port, "10.0.0.1", "10.0.0.2");
          foreign.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
          say("foreign " + std::to_string(foreign.Read().status));
          RawClient local(port, "127.0.0.1");
          local.Send("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n");
          say("loopback " + std::to_string(local.Read().status));
        }
        CoUtil::Scheduler scheduler;
        auto task = HttpServer::GetServer().Close(scheduler);
        while (task.ResumeInnermost()) std::this_thread::yield();
      });
  EXPECT_EQ(output, "foreign 401\nloopback 404\npipes released yes\ndone\n");
}

// A crowd of one holder's addresses, each sending a slow head, fills a
// server: one IPv4 /24, or the /64s of one IPv6 /48, holds one block's share
// of it, so that a caller of another block keeping 60 connections between
// requests keeps every one, and a newcomer of that block and the agent's own
// user are answered; /64s of as many /48s are as many holders, and hold the
// places between them (a newcomer still takes one).
TEST(ServerNamespaceTest, OneHoldersManyAddressesHoldOneBlocksShareOfAFullServer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  constexpr size_t kCrowd = 1100;
  struct Row {
    const char* name;
    const char* listen;
    const char* to;
    std::function<std::string(size_t)> crowd;
    const char* newcomer;
    const char* own;
    size_t mostHeld;
    size_t leastHeld;
    // Connections the newcomer's address keeps between requests before
    // the crowd comes.
    size_t kept;
  };
  const Row kRows[] = {
      {"one /24", "0.0.0.0:0", "10.0.0.1",
       [](size_t i) { return "10.1.1." + std::to_string(1 + i % 254); }, "10.9.9.9", "127.0.0.1",
       HttpServer::Server::kMaxConnections, 0, 60},
      {"/64s of one /48", "[::]:0", "fd00::1",
       [](size_t i) {
         char text[64];
         snprintf(text, sizeof(text), "fd00:1:1:%zx::1", i);
         return std::string(text);
       },
       "fd00:9:9::1", "::1", HttpServer::Server::kMaxConnections, 0, 60},
      {"/64s of as many /48s", "[::]:0", "fd00::1",
       [](size_t i) {
         char text[64];
         snprintf(text, sizeof(text), "fd00:2:%zx::1", i);
         return std::string(text);
       },
       "fd00:9:9::1", "::1", HttpServer::Server::kMaxConnections,
       HttpServer::Server::kMaxConnections - 4, 0},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string output = RunInNetNamespace(
        "ip addr add 10.0.0.1/8 dev lo && ip -6 addr add fd00::1/128 dev lo && "
        "ip -6 route add local fd00::/16 dev lo",
        [&](const NamespaceSay& say) {
          TempFolder storage;
          Settings::SetStoragePath(storage.Path());
          WebUISettings().webui_enable.store(1);
          WebUISettings().webui_username.Set("admin");
          if (!HttpServer::SetWebUIPassword("pw")) say("no password");
          WebuiListen::Set(row.listen);
          RunningMessageThread core;
          core.RunAndWait([] { HttpServer::GetServer().Start(); });
          const uint16_t port = HttpServer::GetServer().GetBoundAddress().GetPort();
          const std::string head = "POST /gui/x HTTP/1.1\r\nHost: localhost\r\n" +
                                   ServerBasicLine("admin:pw") + "Content-Length: 100\r\n\r\nx";
          const std::string ask =
              "GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:pw") + "\r\n";
          {
            std::vector<std::unique_ptr<RawClient>> kept;
            for (size_t i = 0; i < row.kept; ++i) {
              kept.push_back(std::make_unique<RawClient>(port, row.to, row.newcomer));
              kept.back()->Send(ask);
              if (kept.back()->Read().status != 404) say("kept " + std::to_string(i) + " refused");
            }
            std::vector<std::unique_ptr<RawClient>> crowd;
            for (size_t i = 0; i < kCrowd; ++i) {
              const std::string from = row.crowd(i);
              crowd.push_back(std::make_unique<RawClient>(port, row.to, from.c_str()));
              crowd.back()->SendUnlessRefused(head);
            }
            size_t keptAnswered = 0;
            for (const std::unique_ptr<RawClient>& client : kept) {
              client->Send(ask);
              keptAnswered += client->Read().status == 404 ? 1 : 0;
            }
            if (keptAnswered != row.kept) {
              say("kept answered " + std::to_string(keptAnswered) + " of " +
                  std::to_string(row.kept));
            }
            RawClient newcomer(port, row.to, row.newcomer);
            newcomer.Send(ask);
            const int newcomerStatus = newcomer.Read().status;
            RawClient own(port, row.own);
            own.Send(ask);
            const int ownStatus = own.Read().status;
            if (newcomerStatus != 404 || ownStatus != 404) {
              say("newcomer " + std::to_string(newcomerStatus) + " own " +
                  std::to_string(ownStatus));
            }
            // The answered keep their places; the crowd's are the rest.
            struct Look {
              std::atomic<bool> done{false};
              size_t held = 0;
            };
            const auto look = std::make_shared<Look>();
            Net::GetServiceConnectionManager()->RunInNetworkThread([look] {
              const HttpServer::Server& server = HttpServer::GetServer();
              look->held = server.BusyCount() + server.IdleCount();
              look->done.store(true);
            });
            if (!WaitFor([&] { return look->done.load(); })) say("no look");
            const size_t others = 2 + row.kept;
            const size_t crowdHeld = look->held >= others ? look->held - others : 0;
            if (crowdHeld > row.mostHeld || crowdHeld < row.leastHeld) {
              say("the crowd holds " + std::to_string(crowdHeld));
            }
          }
          CoUtil::Scheduler scheduler;
          auto task = HttpServer::GetServer().Close(scheduler);
          while (task.ResumeInnermost()) std::this_thread::yield();
          WebuiListen::Set("");
        });
    EXPECT_EQ(output, "pipes released yes\ndone\n");
  }
}

// The many users of one network (16 addresses of one IPv4 /24 or IPv6 /48,
// six keep-alive connections each, as a browser keeps) are bound each as a
// party, not as one: on a server with room every connection is answered in
// every round, none closed for a neighbour's.
TEST(ServerNamespaceTest, TheUsersOfOneNetworkKeepTheirConnectionsOnAServerWithRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  struct Row {
    const char* name;
    const char* listen;
    const char* to;
    const char* format;
  };
  const Row kRows[] = {{"one /24", "0.0.0.0:0", "10.0.0.1", "10.1.1.%zu"},
                       {"one /48", "[::]:0", "fd00::1", "fd00:1:1:%zx::1"}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string output = RunInNetNamespace(
        "ip addr add 10.0.0.1/8 dev lo && ip -6 addr add fd00::1/128 dev lo && "
        "ip -6 route add local fd00::/16 dev lo",
        [&](const NamespaceSay& say) {
          TempFolder storage;
          Settings::SetStoragePath(storage.Path());
          WebUISettings().webui_enable.store(1);
          WebUISettings().webui_username.Set("admin");
          if (!HttpServer::SetWebUIPassword("pw")) say("no password");
          WebuiListen::Set(row.listen);
          RunningMessageThread core;
          core.RunAndWait([] { HttpServer::GetServer().Start(); });
          const uint16_t port = HttpServer::GetServer().GetBoundAddress().GetPort();
          const std::string ask =
              "GET /gui/x HTTP/1.1\r\nHost: localhost\r\n" + ServerBasicLine("admin:pw") + "\r\n";
          {
            std::vector<std::unique_ptr<RawClient>> users;
            for (size_t user = 1; user <= 16; ++user) {
              char from[64];
              snprintf(from, sizeof(from), row.format, user);
              for (int i = 0; i < 6; ++i)
                users.push_back(std::make_unique<RawClient>(port, row.to, from));
            }
            for (int round = 0; round < 3; ++round) {
              size_t answered = 0;
              for (const std::unique_ptr<RawClient>& client : users) client->Send(ask);
              for (const std::unique_ptr<RawClient>& client : users) {
                answered += client->Read().status == 404 ? 1 : 0;
              }
              if (answered != users.size()) {
                say("round " + std::to_string(round) + ": " + std::to_string(answered) + " of " +
                    std::to_string(users.size()));
              }
            }
          }
          CoUtil::Scheduler scheduler;
          auto task = HttpServer::GetServer().Close(scheduler);
          while (task.ResumeInnermost()) std::this_thread::yield();
          WebuiListen::Set("");
        });
    EXPECT_EQ(output, "pipes released yes\ndone\n");
  }
}

// Every listener answers only a Host it serves: "localhost", the address the
// client reached (with or without a port), loopback names on loopback and
// the machine's name; any other name is refused (403) before the request
// is looked at, so a page of another origin cannot reach a listener on a
// LAN or any-address through DNS rebinding. The foreign client has no
// password to give: 401 shows that the Host check let it through.
TEST(ServerNamespaceTest, EveryListenerServesOnlyTheNamesItAnswersTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  char machine[256] = {};
  ASSERT_EQ(gethostname(machine, sizeof(machine) - 1), 0);
  const std::string own(machine);
  struct Case {
    const char* listen;
    const char* to;
    const char* from;
    std::string host;  // ":port" at its end becomes the bound port
    int status;
  };
  const Case kCases[] = {
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", "10.0.0.1:port", 401},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", "10.0.0.1", 401},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", "LOCALHOST:port", 401},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", own, 401},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", own + ":port", 401},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", "attacker.example:port", 403},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", "127.0.0.1:port", 403},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", "10.0.0.2", 403},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", "10.0.0.1.nip.io", 403},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", "10.0.0.1:80x", 403},
      {"0.0.0.0:0", "10.0.0.1", "10.0.0.2", own + ".attacker.example", 403},
      {"0.0.0.0:0", "127.0.0.1", nullptr, "127.0.0.1:port", 404},
      {"0.0.0.0:0", "127.0.0.1", nullptr, "[::1]", 404},
      {"0.0.0.0:0", "127.0.0.1", nullptr, "attacker.example", 403},
      {"0.0.0.0:0", "127.0.0.1", nullptr, "10.0.0.1", 403},
      {"10.0.0.1:0", "10.0.0.1", "10.0.0.2", "10.0.0.1:port", 401},
      {"10.0.0.1:0", "10.0.0.1", "10.0.0.2", "localhost", 401},
      {"10.0.0.1:0", "10.0.0.1", "10.0.0.2", "attacker.example", 403},
      {"10.0.0.1:0", "10.0.0.1", "10.0.0.2", "", 403},
  };
  const std::string output = RunInNetNamespace(
      "ip link add hsv0 type veth peer name hsv1 && ip addr add 10.0.0.1/24 dev hsv0 && "
      "ip addr add 10.0.0.2/24 dev hsv1 && ip link set hsv0 up && ip link set hsv1 up",
      [&](const NamespaceSay& say) {
        TempFolder storage;
        Settings::SetStoragePath(storage.Path());
        WebUISettings().webui_enable.store(1);
        RunningMessageThread core;
        for (const Case& c : kCases) {
          WebuiListen::Set(c.listen);
          core.RunAndWait([] { HttpServer::GetServer().Start(); });
          const uint16_t port = HttpServer::GetServer().GetBoundAddress().GetPort();
          std::string host = c.host;
          if (host.size() > 5 && host.substr(host.size() - 5) == ":port") {
            host.replace(host.size() - 4, 4, std::to_string(port));
          }
          {
            RawClient client(port, c.to, c.from);
            client.Send("GET /gui/x HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
            const int status = client.Read().status;
            if (status != c.status) {
              say(std::string(c.listen) + " to " + c.to + " Host " + host + ": " +
                  std::to_string(status));
            }
          }
          CoUtil::Scheduler scheduler;
          auto task = HttpServer::GetServer().Close(scheduler);
          while (task.ResumeInnermost()) std::this_thread::yield();
        }
        WebuiListen::Set("");
      });
  EXPECT_EQ(output, "pipes released yes\ndone\n");
}

// HTTPS forced: TLS clients are served, plain ones redirected.
class ServerHttpsTest : public ServerTest {
 protected:
  ServerHttpsTest() : certificates_(storage_.Path()) {}
  void MakeCertificates() {
    certificates_.MakeKey("ca");
    certificates_.MakeSelfSigned("ca", "/CN=Server Test CA", "ca");
    certificates_.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
  }
  // curl's status code and body, or "" when it could not talk to the server.
  std::string Curl(const std::vector<std::string>& options) {
    const std::string port = std::to_string(Port());
    std::vector<std::string> arguments = {
        "curl", "-s",           "--max-time", "30", "--resolve", "localhost:" + port + ":127.0.0.1",
        "-w",   " %{http_code}"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back("https://localhost:" + port + "/gui/y");
    const ToolResult result = RunTool(arguments);
    return result.exitCode == 0 ? result.output : "exit " + std::to_string(result.exitCode);
  }

  TestCertificates certificates_;
};

TEST_F(ServerHttpsTest, ATlsClientVerifiesTheConfiguredCertificateAndIsServed) {
  MakeCertificates();
  WebUIOptions::Set(
      {certificates_.Path("server.crt"), certificates_.Path("server.key"), true, true});
  StartServer();
  EXPECT_EQ(Curl({"--cacert", certificates_.Path("ca.crt")}), " 404");
  // Kept alive over TLS: the second request rides the first connection.
  EXPECT_EQ(Curl({"--cacert", certificates_.Path("ca.crt"),
                  "https://localhost:" + std::to_string(Port()) + "/gui/x"}),
            " 404 404");
}

TEST_F(ServerHttpsTest, WithoutFilesTheDefaultCertificateServes) {
  WebUIOptions::Set({"", "", true, true});
  StartServer();
  EXPECT_EQ(Curl({"-k"}), " 404");
}

// 500 connections that stop in the middle of their TLS handshake cost the
// server little (one context for them all, and only so many held for one
// address): a good client from another address is served within its
// deadline while all 500 stay connected.
TEST_F(ServerHttpsTest, StalledHandshakesDoNotHoldUpAGoodClient) {
  WebUIOptions::Set({"", "", true, true});
  StartServer();
  // The start of a ClientHello whose record announces more than comes.
  const std::string partial("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03" + std::string(20, 'r'));
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 500; ++i) {
    stalled.push_back(std::make_unique<RawClient>(Port()));
    ASSERT_TRUE(stalled.back()->Connected()) << i;
    stalled.back()->Send(partial);
  }
  const std::string port = std::to_string(Port());
  const auto start = Clock::now();
  const ToolResult good =
      RunTool({"curl", "-s", "-k", "--max-time", "10", "--interface", "127.0.0.2", "-o",
               "/dev/null", "-w", "%{http_code}", "https://127.0.0.1:" + port + "/gui/x"});
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::printf("good client answered after %lld ms with 500 handshakes stalled\n",
              static_cast<long long>(took));
  // Answered, from an address of its own beside the stalled ones: the
  // agent's own user from any 127/8 address passes the gate without a
  // password, and /gui/x names no file.
  EXPECT_EQ(good.output, "404") << took << " ms";
}

// A client's TLS over a blocking loopback socket, driven by the test; its
// reads and writes give up after 20 s.
class TlsClient {
 public:
  explicit TlsClient(uint16_t port) : context_(SSL_CTX_new(TLS_client_method())) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound = {20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ssl_ = SSL_new(context_);
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) close(fd_);
  }
  int Descriptor() const { return fd_; }
  bool Connected() const { return connected_; }
  // The whole handshake (the server's certificate is not checked).
  bool Handshake() {
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  // The first bytes of the ClientHello, or all of it when part is 1; nothing
  // after them ever goes out.
  void SendHelloAndStop(double part) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in, out);
    SSL_set_connect_state(ssl_);
    EXPECT_EQ(SSL_do_handshake(ssl_), -1);
    char* hello = nullptr;
    const long length = BIO_get_mem_data(out, &hello);
    ASSERT_GT(length, 0);
    const auto sent = static_cast<ssize_t>(static_cast<double>(length) * part);
    EXPECT_EQ(send(fd_, hello, static_cast<size_t>(sent), MSG_NOSIGNAL), sent);
  }
  // One request over the established session; the answer's status line.
  std::string Ask(const std::string& request) {
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return "";
    std::string answer;
    char chunk[4096];
    while (answer.find("\r\n") == std::string::npos) {
      const int count = SSL_read(ssl_, chunk, sizeof(chunk));
      if (count <= 0) return "";
      answer.append(chunk, static_cast<size_t>(count));
    }
    return answer.substr(0, answer.find("\r\n"));
  }

 private:
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// A TLS handshake that stops half way is closed once the handshake's own
// time has passed, though the no-request time-out is far off: a ClientHello
// cut in its middle, and a whole one whose client never answers the
// server's reply. A handshake done keeps its connection past that time.
TEST_F(ServerHttpsTest, AHandshakeThatStopsHalfWayIsClosedAtItsOwnTimeOut) {
  Global().SetValueFromText(TransferSettings::kNetHttpTimeout, "600");
  WebUIOptions::Set({"", "", true, true});
  StartServer();
  const auto start = Clock::now();
  TlsClient partial(Port());
  ASSERT_TRUE(partial.Connected());
  partial.SendHelloAndStop(0.5);
  TlsClient hello(Port());
  ASSERT_TRUE(hello.Connected());
  hello.SendHelloAndStop(1);
  TlsClient done(Port());
  ASSERT_TRUE(done.Connected());
  ASSERT_TRUE(done.Handshake());
  const auto closedWithin = [](int fd, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      pollfd entry = {fd, POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      char chunk[4096];
      if (recv(fd, chunk, sizeof(chunk), 0) <= 0) return true;
    }
    return false;
  };
  const auto bound = std::chrono::seconds(HttpServer::HttpsOrRedirectPipe::kHandshakeSeconds);
  EXPECT_TRUE(closedWithin(partial.Descriptor(), bound + std::chrono::seconds(30)));
  EXPECT_TRUE(closedWithin(hello.Descriptor(), bound + std::chrono::seconds(30)));
  EXPECT_GE(Clock::now() - start, bound - std::chrono::seconds(1));
  EXPECT_EQ(done.Ask("GET /gui/x HTTP/1.1\r\nHost: localhost\r\n\r\n"), "HTTP/1.1 404 Not Found");
}

TEST_F(ServerHttpsTest, APlainClientIsRedirectedToHttpsAndClosed) {
  WebUIOptions::Set({"", "", true, true});
  StartServer();
  RawClient client(Port());
  // Read whole across writes: the first piece from what was recorded.
  client.Send("GET /gui/ HT");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.Send("TP/1.1\r\nHost: 127.0.0.1:8888\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.Send("\r\n");
  const Reply reply = client.Read();
  EXPECT_EQ(reply.statusLine, "HTTP/1.1 301 Moved Permanently");
  EXPECT_TRUE(reply.Has("Location: https://127.0.0.1:8888"));
  EXPECT_TRUE(reply.Has("Connection: close"));
  EXPECT_TRUE(reply.Has("Content-Length: 0"));
  EXPECT_FALSE(reply.Has("Cache-Control: no-cache, no-store, must-revalidate"));
  EXPECT_TRUE(client.Closed());

  // A Host the listener does not serve is never sent on.
  RawClient foreign(Port());
  foreign.Send("GET /gui/ HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
  const Reply notOurs = foreign.Read();
  EXPECT_EQ(notOurs.status, 400);
  EXPECT_EQ(notOurs.head.find("attacker"), std::string::npos) << notOurs.head;
  EXPECT_TRUE(foreign.Closed());

  // A Host that would split the answer is never echoed.
  RawClient split(Port());
  split.Send("GET / HTTP/1.1\r\nHost: a\rSet-Cookie: x=1\r\n\r\n");
  const Reply refused = split.Read();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.head.find("Set-Cookie"), std::string::npos);
  EXPECT_TRUE(split.Closed());
}

}  // namespace

namespace {

// Under forced HTTPS the session cookie is Secure, so that a browser never
// sends it over the plain port, and keeps HttpOnly and SameSite.
TEST_F(ServerHttpsTest, TheSessionCookieIsSecure) {
  WebUISettings().webui_token_auth.store(0);
  WebUIOptions::Set({"", "", true, true});
  StartServer();
  const std::string port = std::to_string(Port());
  const ToolResult reply = RunTool({"curl", "-s", "-k", "-i", "--max-time", "30", "--resolve",
                                    "localhost:" + port + ":127.0.0.1",
                                    "https://localhost:" + port + "/gui/?action=page"});
  WebUISettings().webui_token_auth.store(1);
  const size_t cookie = reply.output.find("Set-Cookie: GUID=");
  ASSERT_NE(cookie, std::string::npos) << reply.output;
  const std::string line = reply.output.substr(cookie, reply.output.find("\r\n", cookie) - cookie);
  EXPECT_NE(line.find("; Path=/; Secure; HttpOnly; SameSite=Strict"), std::string::npos) << line;
}

}  // namespace
