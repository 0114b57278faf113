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
  if (!response.GetErrorText().empty()) text += " (" + response.GetErrorText() + ")";
  return text + " completions " + std::to_string(completions);
}

// The response parsed from bytes fed at once or one byte at a time, ended
// from outside (Finish(false)) when the bytes did not complete it.
std::string HttpClientParse(const std::string& bytes, bool byteByByte, bool headRequest = false,
                            uint64_t limit = 1048576) {
  int completions = 0;
  HttpServerResponse response([&completions](HttpIncomingMessage*) { ++completions; }, limit);
  response.SetNoBody(headRequest);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (byteByByte) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::span<const uint8_t> one(data + i, 1);
      response.Consume(&one);
    }
  } else {
    std::span<const uint8_t> all(data, bytes.size());
    response.Consume(&all);
  }
  if (!response.IsCompleted()) response.Finish(false);
  return HttpClientShow(response, completions);
}

TEST(HttpIncomingMessageTest, ResponsesParseTheSameWholeOrByteByByte) {
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
  const std::string longLine = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    std::string shown;
    bool head = false;
  } kCases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "status 200 body 'hello' error 0 completions 1"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
       "status 200 body 'ok' error 0 completions 1"},
      {"bytes past the length are dropped", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       "status 200 body 'abc' error 0 completions 1"},
      {"chunked with an extension and extra empty lines",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n\r\n\r\n2\r\nde\r\n0\r\n"
       "\r\n",
       "status 200 body 'abcde' error 0 completions 1"},
      {"a size line with a letter past f cuts the body short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\ng\r\ncd",
       "status 200 body 'ab' error 1000000036889 (Incomplete HTTP response body) completions 1"},
      {"a size beyond 64 bits cuts the body short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n10000000000000000\r\ncd",
       "status 200 body 'ab' error 1000000036889 (Incomplete HTTP response body) completions 1"},
      {"Chunked with a capital is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: 2\r\n\r\nxy",
       "status 200 body 'xy' error 0 completions 1"},
      {"neither length nor chunks: done at the headers", "HTTP/1.1 200 OK\r\n\r\ntrailing",
       "status 200 body '' error 0 completions 1"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
       "status 204 body '' error 0 completions 1"},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "status 200 body '' error 0 completions 1", true},
      {"a SOAP fault is a response", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail",
       "status 500 body 'fail' error 0 completions 1"},
      // Outside input is bounded.
      {"a body announced as 2^40 bytes", big,
       "status 200 body '' error 1000000036887 (HTTP body too large) completions 1"},
      {"a 70,000-byte header line", longLine,
       "status 200 body '' error 1000000036887 (HTTP header block too large) completions 1"},
      {"chunks above the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n",
       "status 200 body '' error 1000000036887 (HTTP body too large) completions 1"},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
       "status 200 body '' error 1000000036887 (invalid HTTP Content-Length) completions 1"},
      {"no status line", "HELLO\r\n\r\n",
       "status 0 body '' error 1000000036887 (invalid HTTP status line) completions 1"},
      // Ended from outside.
      {"short of its headers", "HTTP/1.1 200 OK\r\nContent-Le",
       "status 200 body '' error 1000000036888 (Incomplete HTTP header) completions 1"},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       "status 200 body 'abc' error 1000000036889 (Incomplete HTTP response body) completions 1"},
      {"in the middle of chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       "status 200 body 'ab' error 0 completions 1"},
  };
  for (const auto& each : kCases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(HttpClientParse(each.bytes, false, each.head), each.shown);
    EXPECT_EQ(HttpClientParse(each.bytes, true, each.head), each.shown);
  }
}

TEST(HttpIncomingMessageTest, HeadersMatchWithoutCaseKeepTrailingSpacesAndTakeTheLastValue) {
  HttpServerResponse response([](HttpIncomingMessage*) {}, 1024);
  const std::string bytes =
      "HTTP/1.1 200 OK\r\ncontent-type:   text/xml  \r\nX-Twice: one\r\nx-twice: two\r\n"
      "Connection: Close\r\nNoColonHere\r\nAfter: the block\r\n";
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  response.Consume(&view);
  EXPECT_TRUE(response.IsCompleted());
  EXPECT_EQ(response.GetHeader("Content-Type"), "text/xml  ");
  EXPECT_EQ(response.GetHeader("X-TWICE"), "two");
  // A line without a colon ended the header block.
  EXPECT_EQ(response.GetHeader("After"), "");
  EXPECT_TRUE(response.HeaderEquals("x-twice", "two"));
  // Only exactly "close" closes.
  EXPECT_TRUE(response.IsKeepAlive());
  HttpHeaderMap map;
  map.Set("CONTENT-TYPE", "a");
  map.Set("Content-Type", "b");
  ASSERT_EQ(map.Fields().size(), 1u);
  EXPECT_EQ(map.Fields().begin()->first, "CONTENT-TYPE");
  EXPECT_EQ(map.Fields().begin()->second, "b");
}

TEST(HttpRequestTest, ARequestCarriesItsLineHostOneContentTypeAndItsBody) {
  HttpRequest soap(HttpRequestType::POST, "http://192.168.200.1:5000/ctl/IPConn?x=1");
  soap.headers.Set("CONTENT-TYPE", "text/xml; charset=\"utf-8\"");
  soap.SetBody(ByteVector("<b/>", 4), HttpContentType::NONE);
  soap.headers.Set("Connection", "close");
  const std::string text = soap.Serialize();
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "POST /ctl/IPConn?x=1 HTTP/1.1");
  EXPECT_NE(text.find("\r\nHost: 192.168.200.1:5000\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"), std::string::npos);
  EXPECT_EQ(text.find("Content-Type"), std::string::npos);
  EXPECT_NE(text.find("\r\nContent-Length: 4\r\n\r\n<b/>"), std::string::npos) << text;
  // A typed body names its type once, whatever the case of the name.
  HttpRequest typed(HttpRequestType::PUT, "http://h/");
  typed.headers.Set("content-type", "x");
  typed.SetBody(ByteVector("{}", 2), HttpContentType::JSON);
  EXPECT_EQ(typed.headers.Fields().size(), 1u);
  EXPECT_EQ(*typed.headers.Find("Content-Type"), "application/json");
  // User information becomes Basic authorisation.
  HttpRequest user(HttpRequestType::GET, "http://me:pw@h/desc.xml");
  EXPECT_NE(user.Serialize().find("\r\nAuthorization: Basic bWU6cHc=\r\n"), std::string::npos);
  EXPECT_EQ(user.Serialize().substr(0, 25), "GET /desc.xml HTTP/1.1\r\nH");
}

// A loopback server that answers each connection as its case says, on a
// thread of its own; it records every request it read.
class HttpClientTestServer {
 public:
  // answer: what to write once the request's head is read; empty: write
  // nothing and hold the connection until the test ends.
  explicit HttpClientTestServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 4);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpClientTestServer() {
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
    while (!stopping_.load() && poll(&entry, 1, 50) == 0) {
    }
    if (stopping_.load()) return;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buffer[4096];
    while (got.find("\r\n\r\n") == std::string::npos && !stopping_.load()) {
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, 50) != 1) continue;
      const ssize_t n = read(connection, buffer, sizeof(buffer));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      request_ = got;
    }
    if (!answer_.empty() && write(connection, answer_.data(), answer_.size()) < 0) {
      perror("write");
    }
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
    SyncMessageThread::Instance().SetStopFlag(false);
    manager_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return manager_.IsLoopRunning(); }));
  }
  ~HttpClientConnectionTest() override {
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
            std::lock_guard<std::mutex> guard(mutex);
            shown = HttpClientShow(*finished->GetResponse(), 1);
            done = true;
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
    EXPECT_EQ(shown.find(" error 0 "), std::string::npos) << shown;
  }
  {
    // A responder that never answers ends after the time-out.
    HttpClientTestServer server("");
    const auto start = std::chrono::steady_clock::now();
    const std::string shown = Exchange(Url(server.Port(), "/"), 1);
    EXPECT_EQ(shown.find(" error 0 "), std::string::npos) << shown;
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
  EXPECT_TRUE(WaitFor([&] { return !server.Request().empty(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(core_.RunAndWait([&] { HttpClientConnection::ForceClose(connection); }));
  EXPECT_TRUE(WaitFor([&] { return manager_.PipeCount() == 0; }, std::chrono::seconds(20)));
  ASSERT_TRUE(core_.RunAndWait([] {}));
  EXPECT_EQ(callbacks.load(), 0);
}

}  // namespace
