#include "net/http/HttpClientConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "crypto/CryptoFactory.h"
#include "crypto/Sha1.h"
#include "net/ServiceConnectionManager.h"
#include "net/TcpSocketPipe.h"
#include "net/util/DnsResolver.h"
#include "support/AllocatedBytes.h"
#include "support/HttpResponder.h"
#include "support/LogCapture.h"
#include "support/NginxServer.h"
#include "support/OpenSslServer.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "support/TestCertificates.h"
#include "support/WaitFor.h"
#include "util/linux/SocketCalls.h"
#include "util/string/HexText.h"

namespace {

std::string Sha1Hex(const void* data, size_t length) {
  Sha1 hash;
  hash.Update(static_cast<const unsigned char*>(data), length);
  unsigned char digest[Sha1::kDigestSize];
  EXPECT_TRUE(hash.Final(digest, sizeof(digest)));
  return LowerHex(digest, sizeof(digest));
}

// text as one gzip member.
std::string Gzipped(const std::string& text) {
  z_stream stream = {};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string packed(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(packed.data());
  stream.avail_out = static_cast<uInt>(packed.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  packed.resize(stream.total_out);
  deflateEnd(&stream);
  return packed;
}

// What one finished exchange showed its callback.
struct Outcome {
  int32_t status = 0;
  SYNC_ERROR error = SE_NO_ERROR;
  std::string errorText;
  std::string body;
  HttpClientConnection::ConnState state = HttpClientConnection::New;
  // Where the response kept its body.
  uintptr_t bodyAddress = 0;
  int calls = 0;
};

// Connections on a service pool, their callbacks on the core thread.
class HttpClientConnectionTest : public ::testing::Test {
 protected:
  HttpClientConnectionTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    manager_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return manager_.IsLoopRunning(); }));
  }
  ~HttpClientConnectionTest() override {
    EXPECT_TRUE(core_.RunAndWait([&] { connection_.reset(); }));
    EXPECT_TRUE(WaitFor([&] { return manager_.PipeCount() == 0; }, std::chrono::seconds(20)));
    core_.Stop();
    manager_.Stop();
  }

  // A new connection held by the test (released when the test ends).
  void Open(bool keepAlive, int64_t timeout = 30, bool allowUntrusted = false) {
    ASSERT_TRUE(core_.RunAndWait([&] {
      connection_.reset(
          new HttpClientConnection(&manager_, keepAlive, DataPipeMessageThreadConfig::Default()),
          DataPipe::Delete);
      connection_->SetTimeoutSeconds(timeout);
      connection_->SetAllowUntrusted(allowUntrusted);
    }));
  }
  // Sends on the held connection and waits for the callback.
  // whenConnected: through SendRequestWhenConnected, which a closed
  // connection may be given too.
  Outcome Send(HttpRequest&& request, bool whenConnected = false) {
    auto outcome = std::make_shared<Outcome>();
    auto shared = std::make_shared<HttpRequest>(std::move(request));
    EXPECT_TRUE(core_.RunAndWait([&, outcome, shared] {
      auto done = [this, outcome](HttpClientConnection* done) {
        std::lock_guard<std::mutex> hold(mutex_);
        const HttpServerResponse& response = *done->GetResponse();
        outcome->status = response.GetStatusCode();
        outcome->error = response.GetError();
        outcome->errorText = response.GetErrorText();
        outcome->body = response.GetBodyString();
        outcome->bodyAddress = reinterpret_cast<uintptr_t>(response.GetBody().data());
        outcome->state = done->GetConnState();
        ++outcome->calls;
      };
      if (whenConnected) {
        connection_->SendRequestWhenConnected(std::move(*shared), done);
      } else {
        connection_->SendRequestOrConnect(std::move(*shared), done);
      }
    }));
    EXPECT_TRUE(WaitFor(
        [&] {
          std::lock_guard<std::mutex> hold(mutex_);
          return outcome->calls > 0;
        },
        std::chrono::seconds(30)));
    // A second call would show here.
    EXPECT_TRUE(core_.RunAndWait([] {}));
    std::lock_guard<std::mutex> hold(mutex_);
    return *outcome;
  }
  Outcome Get(const std::string& url) { return Send(HttpRequest(HttpRequestType::GET, url)); }

  ServiceConnectionManager manager_{"ServiceConnectionManager", 0};
  RunningMessageThread core_;
  std::shared_ptr<HttpClientConnection> connection_;
  std::mutex mutex_;
};

const char kHello[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST_F(HttpClientConnectionTest, TheRequestHeadIsWrittenAsTheClientSendsIt) {
  HttpResponder responder("answer", kHello);
  Open(true);
  const Outcome got = Get(responder.Url("/a?b=1"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.state, HttpClientConnection::Ready);
  const std::string wire = responder.Requests();
  const std::string head = wire.substr(wire.find('\n') + 1);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /a?b=1 HTTP/1.1");
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(responder.Port()) + "\r\n"),
            std::string::npos)
      << head;
  const std::string tail =
      "Connection: keep-alive\r\nUser-Agent: Quorvex Marlund Agent\r\nAccept-Encoding: "
      "gzip\r\n\r\n";
  EXPECT_EQ(head.substr(head.size() - tail.size()), tail) << head;

  // A URL without a path asks for "/".
  HttpResponder bare("answer", kHello);
  Open(false);
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(bare.Port())).status, 200);
  const std::string second = bare.Requests();
  EXPECT_NE(second.find("\nGET / HTTP/1.1\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("\r\nConnection: close\r\n"), std::string::npos);
}

TEST_F(HttpClientConnectionTest, ALargeBodyArrivesWholeWithOneLength) {
  HttpResponder responder("answer", kHello);
  Open(false);
  std::string body(2500000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 7);
  HttpRequest put(HttpRequestType::PUT, responder.Url("/upload"));
  put.SetBody(ByteVector(body.data(), body.size()), HttpContentType::OCTET_STREAM);
  EXPECT_EQ(Send(std::move(put)).status, 200);
  const std::string wire = responder.Requests();
  const size_t start = wire.find("\r\n\r\n") + 4;
  ASSERT_NE(start, std::string::npos + 4);
  EXPECT_EQ(wire.size() - start, body.size());
  EXPECT_EQ(Sha1Hex(wire.data() + start, wire.size() - start), Sha1Hex(body.data(), body.size()));
  size_t lengths = 0;
  for (size_t at = 0; (at = wire.find("Content-Length:", at)) != std::string::npos; ++at) ++lengths;
  EXPECT_EQ(lengths, 1u);
}

// A request's own limit on its response's body, below the connection's,
// refuses a longer answer by its length alone, as framed by a length or by
// chunks; one at the limit arrives whole, and 0 keeps the connection's.
TEST_F(HttpClientConnectionTest, ARequestsOwnBodyLimitRefusesALongerAnswer) {
  struct Case {
    std::string answer;
    uint64_t limit;
    bool taken;
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {kHello, 4, false},  {kHello, 5, true},
      {chunked, 4, false}, {chunked, 5, true},
      {kHello, 0, true},   {kHello, HttpClientConnection::kDefaultBodyLimit + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + " limit " + std::to_string(c.limit));
    HttpResponder responder("answer", c.answer);
    Open(false);
    HttpRequest request(HttpRequestType::GET, responder.Url("/page"));
    request.SetResponseBodyLimit(c.limit);
    const Outcome got = Send(std::move(request));
    EXPECT_EQ(got.error == SE_NO_ERROR, c.taken) << got.errorText;
    EXPECT_EQ(got.body, c.taken ? "hello" : "");
    if (!c.taken) {
      EXPECT_EQ(got.errorText, "HTTP body too large");
    }
  }
}

// An error answer's body beyond the request's error limit ends the answer
// there, its status kept and no error of the client's: by its length before
// a byte of it is read, or, chunked, with what came within the limit. A
// success's body and an error body within the limit are taken whole.
TEST_F(HttpClientConnectionTest, AnErrorAnswerIsReadOnlyToItsLimit) {
  struct Case {
    std::string answer;
    int32_t status;
    std::string body;
  };
  const std::string longError =
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 30000000\r\n\r\n" + std::string(64, 'M');
  const std::string chunkedError =
      "HTTP/1.1 500 Internal\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
      "5\r\nworld\r\n0\r\n\r\n";
  const Case cases[] = {
      {longError, 403, ""},
      {chunkedError, 500, "hello"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", 404, "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhelloworld", 200, "helloworld"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.substr(0, 40));
    HttpResponder responder("raw", c.answer);
    Open(false);
    HttpRequest request(HttpRequestType::GET, responder.Url("/page"));
    request.SetErrorBodyLimit(7);
    const Outcome got = Send(std::move(request));
    EXPECT_EQ(got.error, SE_NO_ERROR) << got.errorText;
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

// Every successful receive of the process: where its bytes went and how
// many there were.
class RecordedReceives final : public SocketCalls {
 public:
  RecordedReceives() { SetSocketCallsForTesting(this); }
  ~RecordedReceives() override { SetSocketCallsForTesting(nullptr); }
  ssize_t Receive(int descriptor, void* bytes, size_t length) override {
    const ssize_t received = SocketCalls::Receive(descriptor, bytes, length);
    if (received > 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      reads_.emplace_back(reinterpret_cast<uintptr_t>(bytes), static_cast<size_t>(received));
    }
    return received;
  }
  // Bytes received into [start, start + length).
  size_t Into(uintptr_t start, size_t length) {
    std::lock_guard<std::mutex> hold(mutex_);
    size_t total = 0;
    for (const auto& [at, count] : reads_) {
      if (at >= start && at + count <= start + length) total += count;
    }
    return total;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<uintptr_t, size_t>> reads_;
};

TEST_F(HttpClientConnectionTest, ABodyOfKnownLengthIsReadFromTheSocketStraightIntoTheResponse) {
  constexpr size_t kBody = 8 << 20;
  std::string body(kBody, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4093);
  HttpResponder responder(
      "answer", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body);
  RecordedReceives receives;
  Open(false);
  const Outcome got = Get(responder.Url("/big"));
  ASSERT_EQ(got.error, SE_NO_ERROR) << got.errorText;
  ASSERT_EQ(got.body.size(), kBody);
  EXPECT_EQ(Sha1Hex(got.body.data(), got.body.size()), Sha1Hex(body.data(), body.size()));
  // Only the bytes that came with the head and a last piece shorter than a
  // read pass through the pool's buffer; the rest is not copied once more.
  EXPECT_GE(receives.Into(got.bodyAddress, kBody), kBody - 2 * TcpSocketPipe::kReadSize);
  // No receive may run on the recorder once it goes.
  EXPECT_TRUE(core_.RunAndWait([&] { connection_.reset(); }));
  EXPECT_TRUE(WaitFor([&] { return manager_.PipeCount() == 0; }, std::chrono::seconds(20)));
}

// An answer as large as the body limit costs the client the body and a
// little more, however it is framed or encoded: no second copy and no block
// that doubling left beside the new one.
TEST_F(HttpClientConnectionTest, AnAnswerAsLargeAsTheLimitCostsItsBodyAndLittleMore) {
  if (!PeakAllocatedBytes::Available()) {
    GTEST_SKIP() << "only a sanitizer's runtime counts every block";
  }
  constexpr size_t kBody = HttpClientConnection::kDefaultBodyLimit;
  constexpr size_t kChunk = 1 << 20;
  enum class Framing { kLength, kChunked, kUntilClose, kGzip };
  // The answer's bytes, built (and let go) before anything is counted.
  const auto answer = [&](Framing framing) {
    std::string piece(kChunk, '\0');
    for (size_t i = 0; i < kChunk; ++i) piece[i] = static_cast<char>('a' + i % 23);
    std::string body;
    body.reserve(kBody + kBody / kChunk * 16 + 8);
    for (size_t at = 0; at < kBody; at += kChunk) {
      if (framing == Framing::kChunked) body += "100000\r\n";
      body += piece;
      if (framing == Framing::kChunked) body += "\r\n";
    }
    switch (framing) {
      case Framing::kLength:
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + body;
      case Framing::kChunked:
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n";
      case Framing::kUntilClose:
        return "HTTP/1.1 200 OK\r\n\r\n" + body;
      case Framing::kGzip:
        break;
    }
    const std::string packed = Gzipped(body);
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(packed.size()) + "\r\n\r\n" + packed;
  };
  const struct {
    const char* name;
    Framing framing;
    const char* mode;
  } cases[] = {
      {"length", Framing::kLength, "answer"},
      {"chunked", Framing::kChunked, "answer"},
      {"until close", Framing::kUntilClose, "raw"},
      {"gzip", Framing::kGzip, "answer"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto responder = std::make_unique<HttpResponder>(row.mode, answer(row.framing));
    const std::string url = responder->Url("/big");
    Open(false);
    std::atomic<bool> done{false};
    size_t size = 0;
    bool whole = false;
    SYNC_ERROR error = SE_UNKNOWN_ERROR;
    int64_t peak = 0;
    {
      PeakAllocatedBytes counted;
      ASSERT_TRUE(core_.RunAndWait([&] {
        connection_->SendRequestOrConnect(
            HttpRequest(HttpRequestType::GET, url), [&](HttpClientConnection* finished) {
              const ByteVector& body = finished->GetResponse()->GetBody();
              error = finished->GetResponse()->GetError();
              size = body.size();
              whole = size == kBody && body[0] == 'a' && body[kBody / 2 + 5] == 'a' + 5 &&
                      body[kBody - 1] == 'a' + (kChunk - 1) % 23;
              done = true;
            });
      }));
      EXPECT_TRUE(WaitFor([&] { return done.load(); }, std::chrono::seconds(60)));
      peak = counted.Bytes();
    }
    std::printf("%s: at most %lld bytes held at once for a body of %zu\n", row.name,
                static_cast<long long>(peak), kBody);
    EXPECT_EQ(error, SE_NO_ERROR);
    EXPECT_EQ(size, kBody);
    EXPECT_TRUE(whole);
    EXPECT_LT(peak, static_cast<int64_t>(kBody + (4 << 20))) << peak;
    EXPECT_GE(peak, static_cast<int64_t>(kBody));
    ASSERT_TRUE(core_.RunAndWait([&] { connection_.reset(); }));
  }
}

TEST_F(HttpClientConnectionTest, KeepAliveReusesTheConnectionUntilTheServerCloses) {
  HttpResponder responder("answer", kHello);
  Open(true);
  EXPECT_EQ(Get(responder.Url("/one")).body, "hello");
  const Outcome second = Get(responder.Url("/two"));
  EXPECT_EQ(second.body, "hello");
  EXPECT_EQ(second.state, HttpClientConnection::Ready);
  EXPECT_EQ(responder.Accepted(), 1);

  HttpResponder closing("answer",
                        "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok");
  Open(true);
  const Outcome once = Get(closing.Url("/"));
  EXPECT_EQ(once.body, "ok");
  EXPECT_EQ(once.state, HttpClientConnection::Closed);
  Open(true);
  EXPECT_EQ(Get(closing.Url("/")).body, "ok");
  EXPECT_EQ(closing.Accepted(), 2);

  // A reply without a length lasts until the server closes.
  HttpResponder untilClose("raw", "HTTP/1.1 200 OK\r\n\r\nall of it");
  Open(true);
  const Outcome read = Get(untilClose.Url("/"));
  EXPECT_EQ(read.error, SE_NO_ERROR) << read.errorText;
  EXPECT_EQ(read.body, "all of it");
  EXPECT_EQ(read.state, HttpClientConnection::Closed);
}

TEST_F(HttpClientConnectionTest, EarlyCloseSilenceAndUnsafeHeadersFailTheRequest) {
  HttpResponder early("close", "");
  Open(true);
  const Outcome closed = Get(early.Url("/"));
  EXPECT_EQ(closed.error, SE_CONNECTION_EOF);
  EXPECT_EQ(closed.state, HttpClientConnection::Closed);
  EXPECT_EQ(closed.calls, 1);
  // A closed connection answers a later request at once.
  const Outcome after = Send(HttpRequest(HttpRequestType::GET, early.Url("/")), true);
  EXPECT_EQ(after.error, SE_CONNECTION_EOF);
  EXPECT_EQ(after.calls, 1);

  // A body cut short while the socket reads it straight into place.
  HttpResponder cut("raw",
                    "HTTP/1.1 200 OK\r\nContent-Length: 500000\r\n\r\n" + std::string(100000, 'c'));
  Open(true);
  const Outcome cutShort = Get(cut.Url("/"));
  EXPECT_NE(cutShort.error, SE_NO_ERROR);
  EXPECT_EQ(cutShort.calls, 1);

  HttpResponder silent("silent", "");
  Open(true, 2);
  const auto start = std::chrono::steady_clock::now();
  const Outcome timedOut = Get(silent.Url("/"));
  EXPECT_EQ(timedOut.error, SE_NET_TIMEOUT) << timedOut.errorText;
  EXPECT_EQ(timedOut.state, HttpClientConnection::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // Never idle, never done: a head trickled after its status line, and a
  // body trickled after a whole head, a byte every 0.2 s, read through the
  // pool's buffer or straight into place (a length past a socket read).
  // The head's deadline and the body's least rate (both of the time-out)
  // end them, each naming itself.
  const struct {
    std::string answer;
    int64_t timeout;
    const char* text;
  } kTrickles[] = {
      {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n", 2,
       "response head not complete within the time-out"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9999\r\n\r\n" + std::string(300, 'b'), 6,
       "response body slower than the least rate"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 500000\r\n\r\n" + std::string(300, 'b'), 6,
       "response body slower than the least rate"},
  };
  for (const auto& trickle : kTrickles) {
    SCOPED_TRACE(trickle.answer.substr(0, 40));
    HttpResponder slow("trickle", trickle.answer);
    Open(true, trickle.timeout);
    const auto began = std::chrono::steady_clock::now();
    const Outcome cut = Get(slow.Url("/"));
    EXPECT_EQ(cut.error, SE_NET_TIMEOUT) << cut.errorText;
    EXPECT_NE(cut.errorText.find(trickle.text), std::string::npos) << cut.errorText;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(40));
  }

  HttpResponder unsafe("answer", kHello);
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"X-A", "1\r\nX-Evil: 2"},
                                    {"X-B\nC", "1"},
                                    {"X-Nul", std::string("a\0b", 3)}}) {
    Open(true);
    HttpRequest request(HttpRequestType::GET, unsafe.Url("/"));
    request.headers.Set(name, value);
    const Outcome refused = Send(std::move(request));
    EXPECT_EQ(refused.error, SE_INVALID_PARAMETER_VALUE);
    EXPECT_EQ(refused.calls, 1);
  }
  EXPECT_EQ(unsafe.Accepted(), 0);
  EXPECT_EQ(unsafe.Requests(), "");
}

// An answer slow but steady, one way, outlasts its time-out many times over:
// every byte received is activity, and its rate is far above the least.
TEST_F(HttpClientConnectionTest, ASlowButSteadyAnswerIsNeverIdle) {
  // 100,000 bytes a second for about 6 s under a time-out of 2 s.
  const std::string body(600000, 's');
  HttpResponder steady("steady", "HTTP/1.1 200 OK\r\nContent-Length: 600000\r\n\r\n" + body);
  Open(true, 2);
  const Outcome whole = Get(steady.Url("/"));
  EXPECT_EQ(whole.error, SE_NO_ERROR) << whole.errorText;
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), body.size());
}

// A request's body keeps the least rate of an answer's body on its way out:
// a server that reads an upload below it (16 KiB in every 10 s) ends the
// request with the error that names it, though the bytes it takes keep the
// connection from being idle; one that reads above it, for longer than the
// time-out, takes the whole body.
TEST_F(HttpClientConnectionTest, AnUploadReadBelowTheLeastRateEndsByIt) {
  HttpResponder service("answer", kHello);
  HttpResponder reader("proxy", std::to_string(service.Port()) + "\n");
  const struct {
    int64_t readRate;
    size_t size;
    bool cut;
  } kCases[] = {
      {1000, 1u << 20, true},
      {60000, 1u << 20, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.readRate);
    reader.SetRates(c.readRate, 0);
    Open(false, 10);
    const std::string body(c.size, 'u');
    HttpRequest put(HttpRequestType::PUT, reader.Url("/upload"));
    put.SetBody(ByteVector(body.data(), body.size()), HttpContentType::OCTET_STREAM);
    const auto began = std::chrono::steady_clock::now();
    // A request the least rate does not end is read at speed after a
    // minute, so that the test fails instead of waiting for the trickle.
    std::mutex ending;
    std::condition_variable ended;
    bool done = false;
    std::thread hurry([&] {
      std::unique_lock<std::mutex> lock(ending);
      if (!ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
        reader.SetRates(0, 0);
      }
    });
    const Outcome outcome = Send(std::move(put));
    {
      std::lock_guard<std::mutex> lock(ending);
      done = true;
    }
    ended.notify_all();
    hurry.join();
    if (c.cut) {
      EXPECT_EQ(outcome.error, SE_NET_TIMEOUT) << outcome.errorText;
      EXPECT_NE(outcome.errorText.find("request body slower than the least rate"),
                std::string::npos)
          << outcome.errorText;
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
    } else {
      EXPECT_EQ(outcome.error, SE_NO_ERROR) << outcome.errorText;
      EXPECT_EQ(outcome.status, 200);
    }
  }
}

// A request given up while its body goes out (Abort, as new credentials do,
// and ForceClose) resets its connection at once, though its owner still
// holds the connection: the server, which stopped reading, sees the reset,
// and of the megabytes queued on the client's side no more than was in
// flight reaches it. A connection only taken off the poll kept its
// descriptor, and the kernel went on sending its queue.
TEST_F(HttpClientConnectionTest, ARequestGivenUpResetsItsConnectionAtOnce) {
  const struct {
    const char* name;
    bool abort;
  } kCases[] = {{"Abort", true}, {"ForceClose", false}};
  const std::string body(8u << 20, 'b');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A listener whose connections take little: the body queues at the
    // client.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int small = 16384;
    ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    Open(false, 60);
    HttpRequest put(HttpRequestType::PUT,
                    "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/upload");
    put.SetBody(ByteVector(body.data(), body.size()), HttpContentType::OCTET_STREAM);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto error = std::make_shared<std::atomic<SYNC_ERROR>>(SE_NO_ERROR);
    ASSERT_TRUE(core_.RunAndWait([&] {
      connection_->SendRequestOrConnect(std::move(put), [calls, error](HttpClientConnection* done) {
        error->store(done->GetResponse()->GetError());
        ++*calls;
      });
    }));
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 20000), 1);
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    ASSERT_GE(server, 0);
    // The head has arrived, so the whole body was written to the client's
    // pipe with it.
    waiting = {server, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 20000), 1);

    ASSERT_TRUE(core_.RunAndWait([&] {
      if (c.abort) {
        connection_->Abort(SE_NET_RESTART);
      } else {
        connection_->ForceClose();
      }
    }));
    EXPECT_EQ(calls->load(), c.abort ? 1 : 0);
    if (c.abort) {
      EXPECT_EQ(error->load(), SE_NET_RESTART);
    }

    // The server reads nothing until the connection ends, so that what it
    // then finds is what reached it. The bound only ends a hang: the reset
    // follows at once.
    waiting = {server, 0, 0};
    EXPECT_EQ(poll(&waiting, 1, 30000), 1) << "the connection is still open";
    int pending = 0;
    socklen_t size = sizeof(pending);
    ASSERT_EQ(getsockopt(server, SOL_SOCKET, SO_ERROR, &pending, &size), 0);
    EXPECT_EQ(pending, ECONNRESET) << "the connection was not reset";
    std::vector<char> buffer(65536);
    uint64_t received = 0;
    for (;;) {
      const ssize_t got = recv(server, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got <= 0) break;
      received += static_cast<uint64_t>(got);
    }
    close(server);
    EXPECT_LT(received, body.size() / 8) << "queued bytes went on to the server";
  }
}

TEST_F(HttpClientConnectionTest, TheLogMasksCredentialsThatTheWireCarries) {
  LogCapture log(0x80000000u | LogCategory::kNetwork);
  HttpResponder responder("answer", kHello);
  Open(true);
  HttpRequest request(HttpRequestType::GET,
                      responder.Url("/s?X-Amz-Signature=sig-value&plain=shown&token=tok-value"));
  request.headers.Set("authorization", "Bearer secret-bearer");
  request.headers.Set("Cookie", "session=cookie-value");
  EXPECT_EQ(Send(std::move(request)).status, 200);
  EXPECT_TRUE(log.Contains("authorization: ***"));
  EXPECT_TRUE(log.Contains("Params: X-Amz-Signature=***&plain=shown&token=***"));
  for (const char* secret : {"secret-bearer", "cookie-value", "sig-value", "tok-value"}) {
    EXPECT_FALSE(log.Contains(secret)) << secret;
    EXPECT_NE(responder.Requests().find(secret), std::string::npos) << secret;
  }
}

// openssl s_server with a certificate for localhost from a test CA that the
// client trusts.
class HttpsConnectionTest : public HttpClientConnectionTest {
 protected:
  HttpsConnectionTest() : certificates_(folder_.Path()) {
    // "localhost" is resolved by the core manager's resolver.
    SyncManager::Create()->GetRunContext()->dnsResolver = resolver_;
    certificates_.MakeKey("ca");
    certificates_.MakeSelfSigned("ca", "/CN=Test CA", "ca");
    certificates_.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
    trustedPath_ = certificates_.Path("ca.crt");
    trusted_[0] = {trustedPath_.c_str(), false};
    SetTrustedCaLocations(trusted_);
  }
  ~HttpsConnectionTest() override {
    SetTrustedCaLocations({});
    // The connections go before the manager whose run context they hold.
    EXPECT_TRUE(core_.RunAndWait([&] { connection_.reset(); }));
    EXPECT_TRUE(WaitFor([&] { return manager_.PipeCount() == 0; }, std::chrono::seconds(20)));
    SyncManager::Destroy();
  }

  std::shared_ptr<DnsResolver> resolver_ = std::make_shared<DnsResolver>();
  TempFolder folder_;
  TestCertificates certificates_;
  std::string trustedPath_;
  TrustedCaLocation trusted_[1] = {};
};

TEST_F(HttpsConnectionTest, TheServerIsVerifiedByItsChainAndName) {
  OpenSslServer server(folder_.Path(), "tls",
                       {"-cert", certificates_.Path("server.crt"), "-key",
                        certificates_.Path("server.key"), "-www", "-tlsextdebug"});
  const std::string port = std::to_string(server.Port());
  ASSERT_NE(port, "0");
  Open(true);
  const Outcome verified = Get("https://localhost:" + port + "/");
  EXPECT_EQ(verified.error, SE_NO_ERROR) << verified.errorText;
  EXPECT_EQ(verified.status, 200);
  EXPECT_NE(verified.body.find("s_server"), std::string::npos);
  // The server name went in the ClientHello (the extension's dump shows it
  // as text).
  const std::string output = server.Output();
  const size_t extension = output.find("\"server name\"");
  ASSERT_NE(extension, std::string::npos) << output;
  EXPECT_NE(output.find("localhost", extension), std::string::npos) << output;

  Open(true);
  const Outcome wrongName = Get("https://127.0.0.1:" + port + "/");
  EXPECT_EQ(wrongName.error, SE_ENC_PEER_VERIFY_ERROR) << wrongName.errorText;
  // The response names the refusal, not a closed connection.
  EXPECT_EQ(wrongName.errorText, "SE_ENC_PEER_VERIFY_ERROR");
  EXPECT_EQ(wrongName.state, HttpClientConnection::Failed);

  Open(true, 30, true);
  const Outcome untrusted = Get("https://127.0.0.1:" + port + "/");
  EXPECT_EQ(untrusted.error, SE_NO_ERROR) << untrusted.errorText;
  EXPECT_EQ(untrusted.status, 200);
}

}  // namespace

namespace {

// Against Debian's nginx: what a real server answers, on one kept
// connection where the answers allow it.
class NginxConnectionTest : public HttpClientConnectionTest {
 protected:
  NginxServer nginx_;
};

TEST_F(NginxConnectionTest, KeepAliveGzipHeadRangesAnd204And304) {
  std::string text;
  for (int line = 0; text.size() < 300000; ++line) text += "line " + std::to_string(line) + "\n";
  nginx_.Put("text.txt", text);
  nginx_.Put("data.bin", std::string(1000, 'x') + std::string(1000, 'y'));
  Open(true);
  // gzip: nginx compresses the text, chunked; it arrives inflated.
  const Outcome gzipped = Get(nginx_.Url("/text.txt"));
  EXPECT_EQ(gzipped.status, 200) << gzipped.errorText;
  EXPECT_EQ(Sha1Hex(gzipped.body.data(), gzipped.body.size()), Sha1Hex(text.data(), text.size()));
  EXPECT_EQ(gzipped.state, HttpClientConnection::Ready);
  // HEAD: the length is announced and no body follows.
  const Outcome head = Send(HttpRequest(HttpRequestType::HEAD, nginx_.Url("/data.bin")));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // A range.
  HttpRequest ranged(HttpRequestType::GET, nginx_.Url("/data.bin"));
  ranged.SetRange(995, 1004);
  const Outcome part = Send(std::move(ranged));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "xxxxxyyyyy");
  // 204 and 304 end at their headers.
  EXPECT_EQ(Get(nginx_.Url("/empty")).status, 204);
  HttpRequest conditional(HttpRequestType::GET, nginx_.Url("/data.bin"));
  conditional.headers.Set("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT");
  const Outcome unchanged = Send(std::move(conditional));
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  // Everything went over the one connection, which still carries requests.
  const Outcome last = Get(nginx_.Url("/data.bin"));
  EXPECT_EQ(last.body.size(), 2000u);
  EXPECT_EQ(last.state, HttpClientConnection::Ready);
  std::set<std::string> connections;
  std::istringstream lines(nginx_.AccessLog());
  for (std::string line; std::getline(lines, line);)
    connections.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(connections.size(), 1u) << nginx_.AccessLog();
}

}  // namespace

namespace {

// A core thread that takes no more work gives no connection, at once,
// instead of leaving the caller waiting for ever.
TEST(HttpClientConnectionMakeTest, AStoppingCoreThreadGivesNoConnection) {
  SyncMessageThread::Instance().SetStopFlag(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HttpClientConnection::MakeConnection(), nullptr);
  EXPECT_EQ(HttpClientConnection::SendRequest(
                HttpRequest(HttpRequestType::GET, "http://127.0.0.1:1/"),
                [](HttpClientConnection*) { ADD_FAILURE(); }, false),
            nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  SyncMessageThread::Instance().SetStopFlag(false);
}

}  // namespace
