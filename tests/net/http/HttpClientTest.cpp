/*
 * Sends single GET requests through HttpClientConnection to a small loopback server and checks
 * what the caller is told: a whole answer, a cut or missing one, a refused scheme, or nothing
 * after a forced close. The fixture creates and releases connections on the core thread, while the
 * test thread waits and compares one line of text. Results cross between the threads under a mutex
 * or in an atomic. The server takes one connection in its life, so a test needs a new one for each
 * exchange that reaches the network.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpHeaderMap.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpRequest.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"

namespace {

// What a finished response shows, on one line.
std::string HttpClientShow(const HttpServerResponse& response, int completions) {
  std::string text = "status " + std::to_string(response.GetStatusCode()) + " body '" +
                     response.GetBodyString() + "' error " +
                     std::to_string(static_cast<uint64_t>(response.GetError()));
  // The text stands in brackets only when there is one, so a clean exchange reads "error 0
  // completions 1", with a space right after the 0.
  if (!response.GetErrorText().empty()) text += " (" + response.GetErrorText() + ")";
  return text + " completions " + std::to_string(completions);
}

// A loopback server that answers each connection as its case says, on a
// thread of its own; it records every request it read.
class HttpClientTestServer {
 public:
  // answer: what to write once the request's head is read; empty: write
  // nothing and hold the connection until the test ends.
  explicit HttpClientTestServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // reads it back for Port().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 4);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last: Serve() uses listener_ at once, and Port() must be valid when the constructor
    // returns.
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpClientTestServer() {
    // The thread still polls listener_, so it is told to stop and joined before the descriptor is
    // closed.
    stopping_.store(true);
    thread_.join();
    close(listener_);
  }
  uint16_t Port() const { return port_; }
  std::string Request() {
    std::lock_guard<std::mutex> guard(mutex_);
    return request_;
  }

 private:
  void Serve() {
    pollfd entry{listener_, POLLIN, 0};
    // poll returns 0 when 50 ms pass without a connection, which bounds how long a stop goes
    // unnoticed; a connection or an error ends the loop.
    while (!stopping_.load() && poll(&entry, 1, 50) == 0) {
    }
    if (stopping_.load()) return;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buffer[4096];
    // The head may arrive in several reads, so bytes are gathered until the empty line that ends
    // it.
    while (got.find("\r\n\r\n") == std::string::npos && !stopping_.load()) {
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, 50) != 1) continue;
      const ssize_t n = read(connection, buffer, sizeof(buffer));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    {
      // Published once, after reading has ended, so a non-empty Request() means the server is done
      // reading.
      std::lock_guard<std::mutex> guard(mutex_);
      request_ = got;
    }
    if (!answer_.empty() && write(connection, answer_.data(), answer_.size()) < 0) {
      perror("write");
    }
    // Closing right after the answer is what cuts a body short when the answer announces more
    // bytes than it holds.
    if (!answer_.empty()) {
      close(connection);
      return;
    }
    while (!stopping_.load()) usleep(10000);
    close(connection);
  }

  std::string answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

// The client on a service pool, its callbacks on the core thread.
class HttpClientConnectionTest : public ::testing::Test {
 protected:
  HttpClientConnectionTest() {
    // The instance is shared by the whole process, so a stop flag set earlier would still hold
    // here.
    SyncMessageThread::Instance().SetStopFlag(false);
    manager_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return manager_.IsLoopRunning(); }));
  }
  ~HttpClientConnectionTest() override {
    // The pipes must be gone while both threads still run, since their release needs them; a
    // connection nobody released fails the test here.
    EXPECT_TRUE(WaitFor([&] { return manager_.PipeCount() == 0; }, std::chrono::seconds(20)));
    core_.Stop();
    manager_.Stop();
  }
  // Sends the request and waits for the callback: what it got, the
  // connection released afterwards.
  std::string Exchange(const std::string& url, int64_t timeout = 30) {
    std::mutex mutex;
    std::string shown;
    bool done = false;
    EXPECT_TRUE(core_.RunAndWait([&] {
      auto* connection =
          new HttpClientConnection(&manager_, 0, DataPipeMessageThreadConfig::Default());
      connection->SetTimeoutSeconds(timeout);
      connection->SetBodyLimit(1048576);
      HttpClientConnection::SendRequestOrConnect(
          connection, std::make_unique<HttpRequest>(HttpRequestType::GET, url.c_str()),
          [&](HttpClientConnection* finished) {
            // The callback runs on the core thread while the test thread polls done, so both sides
            // take the mutex.
            std::lock_guard<std::mutex> guard(mutex);
            shown = HttpClientShow(*finished->GetResponse(), 1);
            done = true;
            // The response belongs to the connection, so it is turned into text before the
            // connection is released.
            finished->DeletePipePtr();
          });
    }));
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> guard(mutex);
          return done;
        },
        std::chrono::seconds(30)));
    std::lock_guard<std::mutex> guard(mutex);
    return shown;
  }
  std::string Url(uint16_t port, const char* path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  ServiceConnectionManager manager_{"ServiceConnectionManager", 0};
  RunningMessageThread core_;
};

TEST_F(HttpClientConnectionTest, AnExchangeSendsOneRequestAndHandsTheResponseOnce) {
  HttpClientTestServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(Exchange(Url(server.Port(), "/rootDesc.xml")),
            "status 200 body 'hello' error 0 completions 1");
  const std::string request = server.Request();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /rootDesc.xml HTTP/1.1");
  EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos) << request;
}

TEST_F(HttpClientConnectionTest, FailedExchangesStillReachTheCallback) {
  {
    // The peer closes in the middle of the body.
    HttpClientTestServer server("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort");
    const std::string shown = Exchange(Url(server.Port(), "/"));
    // The spaces on both sides make this match the code 0 alone, not a longer number that contains
    // a 0.
    EXPECT_EQ(shown.find(" error 0 "), std::string::npos) << shown;
  }
  {
    // A responder that never answers ends after the time-out.
    HttpClientTestServer server("");
    const auto start = std::chrono::steady_clock::now();
    const std::string shown = Exchange(Url(server.Port(), "/"), 1);
    EXPECT_EQ(shown.find(" error 0 "), std::string::npos) << shown;
    // The time-out given is 1 second; 25 leaves room for a slow machine yet stays below the 30
    // seconds Exchange waits.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  }
  // https is not this client's: the exchange fails without a connection.
  EXPECT_EQ(Exchange("https://127.0.0.1:1/"),
            "status 0 body '' error 1000000036887 (https is not supported by this HTTP client) "
            "completions 1");
}

TEST_F(HttpClientConnectionTest, AForcedCloseEndsTheExchangeWithoutACallback) {
  HttpClientTestServer server("");
  std::atomic<int> callbacks{0};
  HttpClientConnection* connection = nullptr;
  ASSERT_TRUE(core_.RunAndWait([&] {
    connection = new HttpClientConnection(&manager_, 0, DataPipeMessageThreadConfig::Default());
    HttpClientConnection::SendRequestOrConnect(
        connection, std::make_unique<HttpRequest>(HttpRequestType::GET, Url(server.Port(), "/").c_str()),
        [&](HttpClientConnection*) { ++callbacks; });
  }));
  // The request must have reached the server, or the close would hit a connection that is still
  // being set up.
  EXPECT_TRUE(WaitFor([&] { return !server.Request().empty(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(core_.RunAndWait([&] { HttpClientConnection::ForceClose(connection); }));
  EXPECT_TRUE(WaitFor([&] { return manager_.PipeCount() == 0; }, std::chrono::seconds(20)));
  // An empty function run on the core thread lets a callback already waiting there run before the
  // count is read.
  ASSERT_TRUE(core_.RunAndWait([] {}));
  EXPECT_EQ(callbacks.load(), 0);
}

}  // namespace
