// The Shared Key signature of the requests as they arrive: sent by the HTTP
// client to the recording responder on 127.0.0.1, and recomputed by the
// Python signer from the received head alone, so nothing the client adds or
// changes after signing goes unnoticed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/util/CloudEndpoints.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "net/ServiceConnectionManager.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/HttpIncomingMessage.h"
#include "support/HttpResponder.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// With a length of zero the client knows that the answer is complete and need not wait for the
// connection to close.
const char kAnswer[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";

class SentRequest : public AfRequest {
 public:
  SentRequest(std::string objectPath, HttpRequestType method, ByteVector body)
      : AfRequest(std::move(objectPath)), method_(method), body_(std::move(body)) {}
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override {
    // Date and signature are made in this call, so the test makes it right before each sending.
    return BuildHttpRequest(method_, body_, credentials);
  }
  bool ProcessResponse(const HttpServerResponse&) override { return true; }

 private:
  HttpRequestType method_;
  ByteVector body_;
};

// Escapes quotes and backslashes only; the parts of a request head passed in here have had their
// line ends removed.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One received head as the reference signer reads it, and the Authorization
// it carried.
struct Received {
  std::string json;
  std::string authorization;
};

// Takes the request line and the header lines of one request, without its body. Path and query
// stay percent-escaped just as they arrived, since nothing here decodes them.
Received FromHead(const std::string& head, const std::string& account, const std::string& key) {
  Received out;
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  // getline removes the "\n" and leaves the "\r", which would otherwise end up in the last field.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const size_t space = line.find(' ');
  const std::string method = line.substr(0, space);
  // The target lies between the first and the last space. In "PUT /acct/s/d?restype=directory
  // HTTP/1.1" these are at 3 and 31, so 31 - 3 - 1 = 27 characters are taken.
  const std::string target = line.substr(space + 1, line.rfind(' ') - space - 1);
  const size_t mark = target.find('?');
  // Without a "?" mark is npos, and substr then gives the whole target.
  const std::string path = target.substr(0, mark);
  std::string query = "[";
  if (mark != std::string::npos) {
    std::istringstream pairs(target.substr(mark + 1));
    std::string pair;
    while (std::getline(pairs, pair, '&')) {
      const size_t equals = pair.find('=');
      // Split at the first "=", so a value may contain more of them. A pair without one gets an
      // empty value.
      query += (query.size() > 1 ? "," : "") + std::string("[") + JsonText(pair.substr(0, equals)) +
               "," + JsonText(equals == std::string::npos ? "" : pair.substr(equals + 1)) + "]";
    }
  }
  std::string fields = "[";
  size_t bodyLength = 0;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    // The first colon ends the name. Later ones belong to the value, as in the time of x-ms-date.
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // Only the one separating blank is removed. Others would be part of what the client sent and
    // stay visible to the signer.
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (name == "Authorization") {
      out.authorization = value;
      continue;
    }
    // Stays 0 when the header is absent. The header is also kept among the fields.
    if (name == "Content-Length") bodyLength = std::stoul(value);
    fields += (fields.size() > 1 ? "," : "") + std::string("[") + JsonText(name) + "," +
              JsonText(value) + "]";
  }
  out.json = "{\"method\":" + JsonText(method) + ",\"path\":" + JsonText(path) +
             ",\"query\":" + query + "],\"headers\":" + fields +
             "],\"body_length\":" + std::to_string(bodyLength) +
             ",\"account\":" + JsonText(account) + ",\"key\":" + JsonText(key) + "}";
  return out;
}

TEST(AfRequestWireTest, ReceivedRequestsCarryTheReferenceSignature) {
  ServiceConnectionManager network{"ServiceConnectionManager", 0};
  network.StartThreads();
  // The loop runs on a thread of its own, so the test waits until it is up before it sends
  // anything.
  ASSERT_TRUE(WaitFor([&] { return network.IsLoopRunning(); }));
  HttpConnectionPool::Environment environment;
  environment.networkState = [] { return int32_t{2}; };
  environment.shuttingDown = [] { return false; };
  environment.networkPoolCount = [] { return size_t{1}; };
  // The pool gets a pointer to the local object, which must therefore outlive it. The index can be
  // ignored because the count is 1.
  environment.networkPool = [&network](size_t) { return &network; };
  auto pool =
      std::make_unique<HttpConnectionPool>(std::make_shared<RunContext>(), std::move(environment));

  HttpResponder responder("answer", kAnswer);
  AfCredentials credentials;
  credentials.account = "acct";
  credentials.container = "s";
  credentials.endpoint = "127.0.0.1:" + std::to_string(responder.Port());
  credentials.proto = "http";
  credentials.auth_type = AfCredentials::kAuthAccountKey;
  credentials.key = Secrets::String(std::string(CloudEndpoints::kEmulatorAccountKey));

  SentRequest put("a/b c", HttpRequestType::PUT, ByteVector("0123456789abcdef", 16));
  // Has to equal the 16 bytes of the body, as it gives the range header.
  put.range_length = 16;
  put.AddQueryParam("comp", "range");
  put.SetHeader("x-ms-write", "update");
  SentRequest create("d", HttpRequestType::PUT, ByteVector());
  create.AddQueryParam("restype", "directory");
  // -1 is sent as the word "now", so a header without a real time is signed here too.
  create.SetTimeHeader("x-ms-file-creation-time", -1);
  SentRequest list("", HttpRequestType::GET, ByteVector());
  list.AddQueryParam("restype", "directory");
  list.AddQueryParam("comp", "list");
  // A capital in the name and a blank, a slash and a two-byte UTF-8 character in the value: the
  // places where escaping by the client could part from what was signed.
  list.AddQueryParam("Prefix", "a b/\xC3\xA9");
  SentRequest* sent[] = {&put, &create, &list};
  for (SentRequest* request : sent) {
    const HttpConnectionPool::Response response =
        pool->SendRequest(request->MakeHttpRequest(credentials));
    ASSERT_EQ(response->GetError(), SE_NO_ERROR) << response->GetErrorText();
    EXPECT_EQ(response->GetStatusCode(), 201);
  }
  // The pool goes first, then its connections are given up to 20 seconds to close, and only then
  // does the network stop. In another order the pool could still use a stopped network.
  pool.reset();
  EXPECT_TRUE(WaitFor([&] { return network.PipeCount() == 0; }, std::chrono::seconds(20)));
  network.Stop();

  // "=== connection N request M LENGTH\n" and the raw bytes of each.
  const std::string recorded = responder.Requests();
  std::vector<Received> received;
  // Starting one character further on keeps the search from finding the same marker again. The
  // result stays in the order of arrival.
  for (size_t at = recorded.find("=== connection"); at != std::string::npos;
       at = recorded.find("=== connection", at + 1)) {
    const size_t start = recorded.find('\n', at) + 1;
    const size_t end = recorded.find("\r\n\r\n", start);
    ASSERT_NE(end, std::string::npos);
    // end + 2 keeps the line end of the last header and leaves out the empty line and the body.
    received.push_back(FromHead(recorded.substr(start, end + 2 - start), credentials.account,
                                credentials.key.Text()));
  }
  // Exactly one record per request: a request that was repeated or lost would shift the comparison
  // below.
  ASSERT_EQ(received.size(), 3u) << recorded;
  std::string json = "[";
  for (const Received& one : received) json += (json.size() > 1 ? "," : "") + one.json;
  json += "]";
  TempFolder folder;
  const std::string file = folder.Write("requests.json", json);
  std::string output;
  ASSERT_TRUE(RunProgram({"python3", SourceDir() + "/tests/support/azure-sharedkey-sign.py", file},
                         output));
  std::istringstream lines(output);
  for (const Received& one : received) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // A header that is absent leaves this empty, and the failure then shows the request it belongs
    // to.
    EXPECT_FALSE(one.authorization.empty()) << one.json;
    // Only the part before the tab is needed: the text to sign was never on the wire, so there is
    // nothing received to compare it with.
    EXPECT_EQ(one.authorization, line.substr(0, line.find('\t'))) << one.json;
  }
}

}  // namespace
