/*
 * Feeds raw HTTP replies to HttpServerResponse and checks the status, body, error and number of
 * completions that result. TransportFeed plays the socket's part, and ParseReply drives it with a
 * reply cut into pieces, ends the message if the bytes did not, and returns one line to compare.
 * Further tests cover header lookup, connection reuse, gzip bodies inflated in place or on a
 * worker, and which failures are worth a retry. The last ones read ReportText() and check that
 * credentials do not reach the log. Those that register a held value in the process-wide
 * LogSecrets remove it again.
 */
#include "net/http/HttpIncomingMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "crypto/Sha1.h"
#include "fs/WorkerPool.h"
#include "logging/LogSecrets.h"
#include "net/ConnectionPool.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"
#include "util/string/HexText.h"

namespace {

// How the reply's bytes reach the parser.
enum class Split { kWhole, kByteByByte, kRandom };

// What a finished response shows, on one line.
std::string ParsedShow(const HttpServerResponse& response, int completions) {
  std::string text = "status " + std::to_string(response.GetStatusCode()) + " body '" +
                     response.GetBodyString() + "' error " +
                     std::to_string(static_cast<uint64_t>(response.GetError()));
  if (!response.GetErrorText().empty()) text += " (" + response.GetErrorText() + ")";
  return text + " completions " + std::to_string(completions);
}

// Feeds bytes the way a socket pipe does: a region the parser names is
// filled from the bytes first, its continuation called once it is full,
// and only then are the following bytes offered again.
class TransportFeed {
 public:
  explicit TransportFeed(HttpIncomingMessage* message) : message_(message) {}

  void Deliver(const uint8_t* data, size_t length) {
    // The cast only suits the span's type; the bytes are read from here and never written.
    std::span<uint8_t> received(const_cast<uint8_t*>(data), length);
    while (!received.empty()) {
      // While a region is open, bytes go straight into it and the parser does not see them. With a
      // region of 5 bytes and 3 received, 2 stay open for the next Deliver.
      if (!next_.destination.empty()) {
        const size_t count = std::min(next_.destination.size(), received.size());
        std::copy_n(received.data(), count, next_.destination.data());
        next_.Advance(count);
        received = received.subspan(count);
        if (next_.destination.empty() && next_.HasContinuation()) next_.Call();
        continue;
      }
      std::span<const uint8_t> view(received.data(), received.size());
      const size_t before = view.size();
      // Consume moves the view past what it used; true means it has named a region in next_ that
      // must be filled before it is offered more.
      if (message_->Consume(&view, &next_)) {
        // A full region is reported by calling Consume with no bytes. The parser has nothing left
        // to place at that point, so asking for another region counts as a failure.
        next_.continuation = [](void* self, SocketPipe::WriteContinue* record) {
          auto* feed = static_cast<TransportFeed*>(self);
          std::span<const uint8_t> none;
          if (feed->message_->Consume(&none, record)) ADD_FAILURE() << "a second region";
        };
        next_.object = this;
      }
      // What the parser used is the difference in the view's size, so unused bytes are offered
      // again in the next round.
      received = received.subspan(before - view.size());
      // Neither bytes taken nor a region named: the parser wants no more, as after a complete
      // body. The rest is dropped; without this the loop would not end.
      if (view.size() == before && next_.destination.empty()) break;
    }
  }

 private:
  HttpIncomingMessage* message_;
  // Kept between calls to Deliver, because a region may be filled by many small deliveries.
  SocketPipe::WriteContinue next_;
};

// The response parsed from bytes split as asked, ended from outside
// (Finish(false)) when the bytes did not complete it, or Finish(true) when
// closeEnds says the stream's end ends the body.
std::string ParseReply(const std::string& bytes, Split split, bool head = false,
                       uint64_t limit = 16 * 1048576, bool closeEnds = false,
                       std::string* body = nullptr) {
  int completions = 0;
  HttpServerResponse response([&completions](HttpIncomingMessage*) { ++completions; }, nullptr,
                              limit);
  // A reply to HEAD may announce a length and send no body, and the bytes alone do not tell, so
  // this is set before the first of them is fed.
  response.SetNoBody(head);
  TransportFeed feed(&response);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Seeded with the reply's length, so a given reply is cut at the same places in every run and a
  // failure can be repeated.
  std::mt19937 random(static_cast<uint32_t>(bytes.size()));
  size_t at = 0;
  while (at < bytes.size()) {
    size_t count = bytes.size() - at;
    if (split == Split::kByteByByte) count = 1;
    // Pieces of 1 to 700 bytes, and never more than is left.
    if (split == Split::kRandom) count = std::min(count, 1 + random() % 700);
    feed.Deliver(data + at, count);
    at += count;
  }
  // A stream's end completes a body only if the reply gave neither a length nor chunks; in the
  // other cases Finish(false) reports what is missing. A message already completed is not finished
  // a second time, which would spoil the completion count.
  if (!response.IsCompleted()) response.Finish(closeEnds && response.ReadsUntilClose());
  if (body != nullptr) *body = response.GetBodyString();
  return ParsedShow(response, completions);
}

TEST(HttpIncomingMessageTest, RepliesParseTheSameHoweverTheirBytesAreSplit) {
  // Only the headers are sent: the announced length alone must fail the reply, before any body
  // arrives.
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
  const std::string longLine = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n";
  // Each row gives the reply, the line expected, whether it answers a HEAD, and whether the
  // stream's end may end the body. Two sizes sit just past a bound: 17 hex digits starting with 1
  // are 2^64, one more than 64 bits hold, and the chunk size 1000001 is 16,777,217, one byte above
  // the 16 MiB limit. Where chunks and a Content-Length of 99 meet, the chunks count.
  const struct {
    const char* name;
    std::string bytes;
    std::string shown;
    bool head = false;
    bool closeEnds = false;
  } kCases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "status 200 body 'hello' error 0 completions 1"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
       "status 200 body 'ok' error 0 completions 1"},
      {"bytes past the length are dropped", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef",
       "status 200 body 'abc' error 0 completions 1"},
      {"lower-case content-length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nxy",
       "status 200 body 'xy' error 0 completions 1"},
      {"chunked with an extension and extra empty lines",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5;ext=1\r\nhello\r\n\r\n\r\n2\r\nde\r\n"
       "0\r\n\r\n",
       "status 200 body 'hellode' error 0 completions 1"},
      {"Chunked in capitals is chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\nContent-Length: "
       "99\r\n\r\n2\r\nxy\r\n0\r\n\r\n",
       "status 200 body 'xy' error 0 completions 1"},
      {"a size line zz fails",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\ncd",
       "status 200 body 'ab' error 1000000036887 (invalid chunk size) completions 1"},
      {"a size of 17 hex digits fails",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n10000000000000000\r\ncd",
       "status 200 body 'ab' error 1000000036887 (invalid chunk size) completions 1"},
      {"a chunked body cut short fails",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       "status 200 body 'ab' error 1000000036889 (Incomplete HTTP response body) completions 1"},
      {"a chunk cut short inside its data fails",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc",
       "status 200 body 'abc' error 1000000036889 (Incomplete HTTP response body) completions 1"},
      {"neither length nor chunks: read until the close", "HTTP/1.1 200 OK\r\n\r\nuntil close",
       "status 200 body 'until close' error 0 completions 1", false, true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello",
       "status 204 body '' error 0 completions 1"},
      {"204 chunked has no body", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
       "status 204 body '' error 0 completions 1"},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n",
       "status 304 body '' error 0 completions 1"},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n",
       "status 200 body '' error 0 completions 1", true},
      // The length of an object far above the body limit only names it.
      {"HEAD of a large object", "HTTP/1.1 200 OK\r\nContent-Length: 134217728\r\n\r\n",
       "status 200 body '' error 0 completions 1", true},
      {"length -1 has no body", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "status 200 body '' error 0 completions 1"},
      {"an empty reason", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n",
       "status 404 body '' error 0 completions 1"},
      {"a status without its reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
       "status 0 body '' error 1000000036887 (invalid http reply) completions 1"},
      {"a long version", "HTTP/1.10 200 OK\r\nContent-Length: 0\r\n\r\n",
       "status 0 body '' error 1000000036887 (invalid http reply) completions 1"},
      // Outside input is bounded.
      {"a body announced as 2^40 bytes", big,
       "status 200 body '' error 1000000036887 (HTTP body too large) completions 1"},
      {"a 70,000-byte header line", longLine,
       "status 200 body '' error 1000000036887 (HTTP header block too large) completions 1"},
      {"chunks above the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n",
       "status 200 body '' error 1000000036887 (HTTP body too large) completions 1"},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n",
       "status 200 body '' error 1000000036887 (invalid HTTP Content-Length) completions 1"},
      // Ended from outside.
      {"short of its headers", "HTTP/1.1 200 OK\r\nContent-Le",
       "status 200 body '' error 1000000036888 (Incomplete HTTP header) completions 1"},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       "status 200 body 'abc' error 1000000036889 (Incomplete HTTP response body) completions 1"},
      {"until close, ended from outside", "HTTP/1.1 200 OK\r\n\r\npart",
       "status 200 body 'part' error 1000000036889 (Incomplete HTTP response body) completions 1"},
  };
  for (const auto& each : kCases) {
    SCOPED_TRACE(each.name);
    // The same line is expected of all three splits, so a result that depends on where a read
    // ended shows up as a mismatch.
    for (Split split : {Split::kWhole, Split::kByteByByte, Split::kRandom}) {
      EXPECT_EQ(ParseReply(each.bytes, split, each.head, 16 * 1048576, each.closeEnds), each.shown)
          << static_cast<int>(split);
    }
  }
}

TEST(HttpIncomingMessageTest, HeadersMatchWithoutCaseAndKeepAliveReadsTokens) {
  HttpServerResponse response([](HttpIncomingMessage*) {}, nullptr, 1024);
  // No empty line ends this block. The line without a colon does, and with a length of 0 the
  // message is complete there, so After is not taken as a header.
  const std::string bytes =
      "HTTP/1.1 200 OK\r\ncontent-type:   v  \r\nX-Twice: one\r\nx-twice: two\r\n"
      "Content-Length: 0\r\nNoColonHere\r\nAfter: the block\r\n";
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  response.Consume(&view);
  EXPECT_TRUE(response.IsCompleted());
  // Spaces before the value are dropped, those after it are kept.
  EXPECT_EQ(response.GetHeader("Content-Type"), "v  ");
  // The later of two headers with the same name replaces the earlier one, whatever the case of
  // their names.
  EXPECT_EQ(response.GetHeader("X-TWICE"), "two");
  EXPECT_EQ(response.GetHeader("After"), "");
  EXPECT_TRUE(response.HeaderEquals("x-twice", "two"));
  EXPECT_TRUE(response.IsKeepAlive());

  const struct {
    const char* headers;
    bool keepAlive;
  } kCases[] = {{"Connection: close\r\nContent-Length: 0\r\n", false},
                {"Connection: Close\r\nContent-Length: 0\r\n", false},
                {"Connection: keep-alive\r\nContent-Length: 0\r\n", true},
                {"Content-Length: 0\r\n", true},
                // A body read until the close cannot be followed by another.
                {"", false}};
  for (const auto& each : kCases) {
    HttpServerResponse reply([](HttpIncomingMessage*) {}, nullptr, 1024);
    const std::string text = std::string("HTTP/1.1 200 OK\r\n") + each.headers + "\r\n";
    std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    reply.Consume(&all);
    // Only the row without any header is still open here, as its body runs until the close; the
    // others complete on their length of 0.
    if (!reply.IsCompleted()) reply.Finish(true);
    EXPECT_EQ(reply.IsKeepAlive(), each.keepAlive) << each.headers;
  }
  // A response made from an error has no connection behind it that could be used again.
  HttpServerResponse failed(SE_NET_TIMEOUT, "timed out");
  EXPECT_FALSE(failed.IsKeepAlive());
}

// python3's gzip.compress of size pseudo-random bytes: the sha1 of the
// plain bytes and the compressed ones.
struct GzipSample {
  // The 40 hex digits of the hash over the plain bytes.
  std::string sha1;
  std::string gzip;
};
// The generator's seed is fixed, so a size always gives the same plain bytes. With corrupt set,
// all bits of the byte in the middle of the packed data are flipped, which leaves the gzip header
// whole and damages what follows.
GzipSample PythonGzip(size_t size, bool corrupt = false) {
  const std::string script =
      "import gzip, hashlib, random, sys\n"
      "r = random.Random(7)\n"
      "plain = bytes(r.choice(b'abcdefgh ') for _ in range(" +
      std::to_string(size) +
      "))\n"
      "packed = bytearray(gzip.compress(plain))\n" +
      (corrupt ? "packed[len(packed) // 2] ^= 0xff\n" : "") +
      "sys.stdout.buffer.write(hashlib.sha1(plain).hexdigest().encode() + b'\\n' + packed)\n";
  const ToolResult result = RunTool({"python3", "-c", script});
  EXPECT_EQ(result.exitCode, 0);
  // The output is 40 hex digits, a line feed, then the packed bytes, which therefore start at 41.
  // Anything shorter comes from a failed run and gives an empty sample.
  if (result.output.size() < 41) return {};
  return {result.output.substr(0, 40), result.output.substr(41)};
}

// Lower-case hex, to match the form of Python's hexdigest.
std::string Sha1Of(const std::string& bytes) {
  Sha1 hash;
  hash.Update(bytes.data(), bytes.size());
  unsigned char digest[Sha1::kDigestSize];
  EXPECT_TRUE(hash.Final(digest, sizeof(digest)));
  return LowerHex(digest, sizeof(digest));
}

// Frames a body as chunks of at most 40,000 bytes: 100,000 bytes become two chunks headed 9c40 and
// one headed 4e20, then the closing chunk of size 0. An empty body gives the closing chunk alone.
std::string Chunked(const std::string& body) {
  std::string text;
  for (size_t at = 0; at < body.size(); at += 40000) {
    const std::string piece = body.substr(at, 40000);
    char size[32];
    snprintf(size, sizeof(size), "%zx\r\n", piece.size());
    text += size + piece + "\r\n";
  }
  return text + "0\r\n\r\n";
}

TEST(HttpIncomingMessageTest, GzipBodiesInflateWholeAndDamagedOnesFail) {
  // The sizes are those of the plain bytes; the largest, 8 MiB, still lies below the 16 MiB limit
  // given to the parser.
  for (size_t size : {size_t{100}, size_t{51200}, size_t{8 * 1048576}}) {
    SCOPED_TRACE(size);
    const GzipSample sample = PythonGzip(size);
    const std::string byLength = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(sample.gzip.size()) + "\r\n\r\n" + sample.gzip;
    // The coding's name is in capitals here and in lower case above, and both must be recognised.
    const std::string byChunks =
        "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\nTransfer-Encoding: chunked\r\n\r\n" +
        Chunked(sample.gzip);
    for (const std::string* reply : {&byLength, &byChunks}) {
      std::string body;
      const std::string shown =
          ParseReply(*reply, Split::kRandom, false, 16 * 1048576, false, &body);
      // Complete as the length is reached, not when the stream ends.
      EXPECT_NE(shown.find("error 0 completions 1"), std::string::npos) << shown.substr(0, 200);
      EXPECT_EQ(Sha1Of(body), sample.sha1);
    }
    // Inflated up to the caller's limit, and no further.
    const std::string over =
        ParseReply(byLength, Split::kWhole, false, static_cast<uint64_t>(size - 1));
    // The limit is one byte less than the plain size, so it applies to the inflated bytes and not
    // just to the announced length.
    EXPECT_NE(over.find("error 1000000036887 (HTTP body too large)"), std::string::npos) << over;
  }
  const GzipSample damaged = PythonGzip(5000, true);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(damaged.gzip.size()) + "\r\n\r\n" + damaged.gzip;
  const std::string shown = ParseReply(reply, Split::kWhole);
  // Damage must still end in exactly one completion, so that the caller is not left waiting.
  EXPECT_NE(shown.find("error 1000000036887 (invalid gzip body) completions 1"), std::string::npos)
      << shown.substr(shown.size() - 80);
}

// A large gzip body is inflated on a worker and completes on the pool's
// network thread afterwards; one whose owner cancels it never completes.
TEST(HttpIncomingMessageTest, LargeGzipBodiesInflateOnAWorker) {
  auto workers = std::make_shared<WorkerPool>("workers", 2);
  // Gives the workers a queue for their completions; its wake-up function has nothing to do here.
  workers->SetDefaultCompletionQueue(static_cast<int32_t>(workers->RegisterQueue([] {})));
  // No thread is started for this pool. The test thread stands in for the network thread by
  // calling RunPostedFunctions itself.
  ConnectionPool pool("HttpTestPool", 0, false, 0);
  const GzipSample sample = PythonGzip(200000);
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(sample.gzip.size()) + "\r\n\r\n" + sample.gzip;
  for (bool cancel : {false, true}) {
    int completions = 0;
    // The counter is declared before the response that refers to it, so it outlives the response
    // in each round.
    HttpServerResponse response([&](HttpIncomingMessage*) { ++completions; }, &pool, 1048576);
    response.SetWorkers(workers);
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    response.Consume(&view);
    EXPECT_TRUE(response.IsInflating());
    // This cannot race with the worker: the completion is posted to the pool, and nothing has run
    // the pool's functions yet.
    EXPECT_EQ(completions, 0);
    if (cancel) response.CancelUnzip();
    // Each try runs what has been posted, since the result would otherwise never be delivered. A
    // cancelled response has no completion to wait for, so the end of its inflating is awaited
    // instead.
    EXPECT_TRUE(WaitFor([&] {
      pool.RunPostedFunctions();
      return cancel ? !response.IsInflating() : completions == 1;
    }));
    if (!cancel) {
      EXPECT_EQ(Sha1Of(response.GetBodyString()), sample.sha1);
    }
    if (cancel) {
      // Give the worker's result time to arrive and be dropped.
      workers->RunAsync([] { return 0; }).wait();
      // Runs whatever the worker may still have posted; a result that was not dropped would raise
      // the count now.
      pool.RunPostedFunctions();
      EXPECT_EQ(completions, 0);
    }
  }
  // Comes after the loop, when both responses that used the workers are gone.
  workers->Stop();
}

// The error is weighed along with the status: a 200 whose header was cut short is worth a retry,
// while status 0 is judged by its error alone, so a time-out is retried and a shutdown is not.
TEST(HttpIncomingMessageTest, RetryableCloudErrors) {
  const struct {
    int32_t status;
    SYNC_ERROR error;
    bool listed409;
    bool retryable;
  } kCases[] = {
      {404, SE_OBJECT_NOT_FOUND, false, false},
      {200, SE_HTTP_CLIENT_INCOMPLETE_HEADER, false, true},
      {503, SE_NO_ERROR, false, true},
      {500, SE_NO_ERROR, false, true},
      {429, SE_NO_ERROR, false, true},
      {423, SE_NO_ERROR, false, true},
      {408, SE_NO_ERROR, false, true},
      {409, SE_NO_ERROR, false, false},
      {409, SE_NO_ERROR, true, true},
      {400, SE_NO_ERROR, false, false},
      {0, SE_SHUTTING_DOWN, false, false},
      {0, SE_NET_TIMEOUT, false, true},
      {0, SE_ENC_PEER_VERIFY_ERROR, false, false},
      {0, SE_ENC_UNKNOWN_ERROR, false, true},
      {0, SE_INVALID_PARAMETER_VALUE, false, false},
      {200, SE_HTTP_CLIENT_ERROR, false, true},
  };
  for (const auto& each : kCases) {
    // A 409 is final unless the caller lists it as a further status to retry, which the two 409
    // rows show.
    const std::set<int32_t> further = each.listed409 ? std::set<int32_t>{409} : std::set<int32_t>{};
    EXPECT_EQ(IsRetryableCloudError(each.status, each.error, further), each.retryable)
        << each.status << " " << each.error;
  }
}

TEST(HttpServerResponseTest, FailureJudgements) {
  ErrorInfo clean;
  ErrorInfo notFound;
  notFound.http_code = 404;
  // An error that carries a 404 makes the request failed even though the status passed in is 200.
  EXPECT_TRUE(HttpServerResponse::IsFailed(200, notFound));
  // Status 0 means no answer came, which is a failure even without an error; 299 is still a
  // success.
  EXPECT_TRUE(HttpServerResponse::IsFailed(0, clean));
  EXPECT_FALSE(HttpServerResponse::IsFailed(299, clean));
  HttpServerResponse made(401, "no credentials");
  EXPECT_EQ(made.GetStatusCode(), 401);
  EXPECT_TRUE(made.IsStatusFailed());
  HttpServerResponse fine(200, "");
  EXPECT_FALSE(fine.IsStatusFailed());
  // Sets the error alone; the status keeps the 200 it had.
  fine.SetFixedError();
  EXPECT_EQ(fine.GetError(), SE_NET_REQUEST_RESTART);
  EXPECT_EQ(fine.GetStatusCode(), 200);
}

}  // namespace

namespace {

// The response log's text for a reply, parsed whole.
std::string ReportOf(const std::string& reply) {
  // The limit is 1 MiB, so a reply given to this helper must have a smaller body, or its report
  // would be that of a failed one.
  HttpServerResponse response([](HttpIncomingMessage*) {}, nullptr, 1 << 20);
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  response.Consume(&view);
  return response.ReportText();
}

TEST(HttpServerResponseTest, TheResponseLogMasksSecretsOfJsonBodies) {
  const std::string json = R"({"access_token":"tok-123","nested":{"password":"pw-9"},"n":1})";
  const std::string shown = ReportOf(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(json.size()) + "\r\n\r\n" + json);
  EXPECT_NE(shown.find("RESP_CODE: 200\n"), std::string::npos) << shown;
  // The body must be shown at all, or the checks for missing secrets below would pass on an empty
  // report.
  EXPECT_NE(shown.find("RESP_BODY: {"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("tok-123"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("pw-9"), std::string::npos) << shown;
  // Large JSON by its size.
  const std::string big = "[" + std::string(131071, ' ') + "]";
  // The two brackets and 131,071 spaces make 131,073 bytes, one more than 128 KiB; the report
  // names this size in place of the content.
  EXPECT_NE(ReportOf("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(big.size()) + "\r\n\r\n" + big)
                .find("RESP_BODY: {...} size 131073"),
            std::string::npos);
}

// A service's JSON that quotes a held value in another spelling than its own:
// every JSON escape is read before the mask, and the forms the value is
// registered in (percent-encoded, base64) are masked inside the texts too.
TEST(HttpServerResponseTest, TheResponseLogMasksAHeldValueHoweverTheJsonSpellsIt) {
  const std::string held = "QMTESTSECRETjsonHeld+/7x";
  LogSecrets::Instance().Add(held);
  struct Case {
    const char* what;
    std::string json;
  };
  const Case cases[] = {
      {"\\u escapes", R"({"m":"key \u0051MTESTSECRET\u006asonHeld\u002b\/7x"})"},
      {"\\/ escape", R"({"m":"QMTESTSECRETjsonHeld+\/7x"})"},
      {"percent-encoded in a URL", R"({"next":"https://h/x?k=QMTESTSECRETjsonHeld%2B%2F7x&a=1"})"},
      {"base64", R"({"basic":"UU1URVNUU0VDUkVUanNvbkhlbGQrLzd4"})"},
      {"under an identifier key",
       R"({"sig":"QMTESTSECRETjsonHeld+/7x","p":["\u0051MTESTSECRETjsonHeld+/7x"]})"},
  };
  for (const Case& c : cases) {
    const std::string shown =
        ReportOf("HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(c.json.size()) + "\r\n\r\n" + c.json);
    EXPECT_NE(shown.find("RESP_BODY: {"), std::string::npos) << c.what << ": " << shown;
    // Parts of the value are searched for, so that a mask which leaves its start or end readable
    // fails too. The tail begins after the j because the first case writes the Q and the j as
    // escapes: left undecoded, that text would not contain the first form, but it would contain
    // the tail.
    for (const char* form : {"QMTESTSECRET", "sonHeld", "UU1URVNUU0VDUkVU",
                             "514D5445535453454352455", "514d5445535453454352455"}) {
      EXPECT_EQ(shown.find(form), std::string::npos) << c.what << ": " << form << " in " << shown;
    }
  }
  // The list of held values is shared by the process, so one left in it would mask text in later
  // tests.
  LogSecrets::Instance().Remove(held);
}

// A service's XML is never shown: an error by its Code and Message (bounded,
// with what they quote of credentials masked), anything else by its size and
// the keys it names. A signature error quotes the canonical request with the
// session token, the string to sign and the key id; a hostile service
// echoes them in its Message, its headers, or pages a listing of any size.
TEST(HttpServerResponseTest, TheResponseLogShowsNoXmlBodyNorAnyCredentialItQuotes) {
  const std::string token = "FQoGZXIvYXdzEToken0123456789SESSION";
  // The token stands in the message, the string to sign and the canonical request, and the key id
  // both in the message and in an element of its own. The byte order mark in front must not keep
  // the error from being recognised.
  const std::string error =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><Error><Code>SignatureDoesNotMatch</Code><Message>The "
      "signature x-amz-security-token:" +
      token +
      " Authorization: AWS4-HMAC-SHA256 "
      "Credential=AKIDSECRETID/20260101/us-east-1/s3/aws4_request, Signature=abcdef0123, and "
      "sig=SASSIG&sv=1 do not match</Message><AWSAccessKeyId>AKIDSECRETID</AWSAccessKeyId>"
      "<StringToSign>AWS4-HMAC-SHA256 " +
      token +
      "</StringToSign><CanonicalRequest>GET /\n"
      "x-amz-security-token:" +
      token + "\n</CanonicalRequest><UploadId>u-1</UploadId></Error>";
  const std::string shown = ReportOf(
      "HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nx-amz-security-token: " + token +
      "\r\nAuthorization: AWS AKIDSECRETID:sig\r\nContent-Length: " + std::to_string(error.size()) +
      "\r\n\r\n" + error);
  // The upload id is no credential but sits outside Code and Message, so its absence shows that
  // other elements are left out altogether.
  for (const std::string& secret : {token, std::string("AKIDSECRETID"), std::string("abcdef0123"),
                                    std::string("SASSIG"), std::string("u-1")}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
  }
  EXPECT_NE(shown.find("RESP_CODE: 403\n"), std::string::npos) << shown;
  // The header's name stays in the message and only its value is masked, so the log still tells
  // what was quoted.
  EXPECT_NE(shown.find("Code: SignatureDoesNotMatch, Message: The signature "
                       "x-amz-security-token:***"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("x-amz-security-token: ***\n"), std::string::npos) << shown;

  // A held value with characters written as references is still the value.
  const std::string held = "QMTESTSECRETxmlHeld42";
  LogSecrets::Instance().Add(held);
  // The references stand for Q (81), x (hex 78) and 4 (52), so the text holds the value only once
  // they are decoded. The mask must therefore come after the decoding.
  const std::string referenced =
      "<Error><Code>AccessDenied</Code><Message>key &#81;MTESTSECRET&#x78;mlHeld&#52;2 &amp; "
      "more</Message></Error>";
  const std::string decoded =
      ReportOf("HTTP/1.1 403 Forbidden\r\nContent-Type: application/xml\r\nContent-Length: " +
               std::to_string(referenced.size()) + "\r\n\r\n" + referenced);
  // Removed as soon as the report is made and before the check, so a failing check does not leave
  // it behind.
  LogSecrets::Instance().Remove(held);
  EXPECT_NE(decoded.find("Code: AccessDenied, Message: key *** & more"), std::string::npos)
      << decoded;

  const std::string longMessage =
      "<Error><Code>X</Code><Message>" + std::string(100000, 'm') + "</Message></Error>";
  const std::string cut = ReportOf(
      "HTTP/1.1 500 Oops\r\nContent-Type: application/xml\r\n"
      "Content-Length: " +
      std::to_string(longMessage.size()) + "\r\n\r\n" + longMessage);
  // The body has over 100,000 bytes, yet the whole report stays below 1 KiB: the message is cut to
  // 256 characters and three dots.
  EXPECT_LT(cut.size(), 1024u) << cut.substr(0, 2000);
  EXPECT_NE(cut.find("Message: " + std::string(256, 'm') + "..."), std::string::npos);

  std::string page = "<ListBucketResult><MaxKeys>1000</MaxKeys>";
  // The 20,000 entries bring the page to 748,950 bytes, which still fits the 1 MiB limit of
  // ReportOf; many more would turn this into a test of a body that is too large.
  for (int i = 0; i < 20000; ++i)
    page += "<Contents><Key>k" + std::to_string(i) + "</Key></Contents>";
  page += "</ListBucketResult>";
  const std::string listed = ReportOf(
      "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n"
      "Content-Length: " +
      std::to_string(page.size()) + "\r\n\r\n" + page);
  EXPECT_LT(listed.size(), 512u) << listed.substr(0, 2000);
  // The count is of the Key elements; MaxKeys, with its similar name, does not add to it.
  EXPECT_NE(listed.find("RESP_BODY: xml, size " + std::to_string(page.size()) + ", keys 20000"),
            std::string::npos)
      << listed;
}

}  // namespace
