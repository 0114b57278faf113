/*
 * Runs the Graph double as a child process behind a certificate from a freshly made test CA, and
 * builds the client side that connects to it. GraphDouble makes the CA, has it trusted, starts the
 * program and reads its three ports. Its helpers then use curl: most go to the control port, while
 * Delete and Rename send real drive requests with an issued token. ODTestNetwork owns a network
 * thread and connection pool, and can install that pool as the current one until it is destroyed.
 */
#include "support/GraphDouble.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>

#include "cloud/util/CloudStorage.h"
#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "crypto/CryptoFactory.h"
#include "support/RunProgram.h"
#include "support/TestCertificates.h"
#include "support/WaitFor.h"
#include "util/BencJsonParser.h"
#include "util/UrlUtil.h"

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parser keeps parsed values in a root list, so the document is element 0. Text that does not
// parse, is no object or lacks the name gives port 0.
int PortOf(const std::string& json, const char* name) {
  BencJson::Parser parser(0);
  if (!parser.ParseText(json.data(), json.size())) return 0;
  const BencEntity* root = parser.Root().AsList().ElementAt(0);
  return root != nullptr && root->IsDict() ? root->AsDict().GetInt(name, 0) : 0;
}

// The test CA's file, which every TLS context made meanwhile trusts.
std::string gCaPath;
TrustedCaLocation gCaLocation[1];

}  // namespace

GraphDouble::GraphDouble() {
  const TestCertificates certificates(folder_.Path());
  certificates.MakeKey("ca");
  certificates.MakeSelfSigned("ca", "/CN=Graph double test CA", "ca");
  // The name is followed by the address: the tests' pool resolves no names.
  certificates.MakeIssued("server", "/CN=localhost", "ca", false, "localhost,IP:127.0.0.1");
  // The string is set before its c_str() is taken, since a later assignment could move the
  // characters. Both live at file scope and so outlast the constructor. They are shared by the
  // process: a second double would replace the first one's CA, so one should live at a time.
  gCaPath = certificates.Path("ca.crt");
  gCaLocation[0] = TrustedCaLocation{gCaPath.c_str(), false};
  SetTrustedCaLocations(std::span<const TrustedCaLocation>(gCaLocation, 1));
  program_ = std::make_unique<RunningProgram>(
      std::vector<std::string>{"python3", SourceDir() + "/tools/graph-double/graph-double.py",
                               folder_.Path(), "--cert", certificates.Path("server.crt"),
                               "--key", certificates.Path("server.key")},
      folder_.Path(), folder_ / "double.log");
  // The ports file is parsed once, right after this wait, so it must have content by then. A
  // timeout shows the program's log.
  EXPECT_TRUE(WaitFor([&] { return !ReadWhole(folder_ / "ports").empty(); },
                      std::chrono::seconds(30)))
      << ReadWhole(folder_ / "double.log");
  const std::string ports = ReadWhole(folder_ / "ports");
  http_ = PortOf(ports, "http");
  https_ = PortOf(ports, "https");
  control_ = PortOf(ports, "control");
}

GraphDouble::~GraphDouble() {
  program_->Stop();
  // The CA file goes away with the folder, so the trust in it is dropped here too.
  SetTrustedCaLocations({});
}

std::string GraphDouble::Control(const std::string& method, const std::string& target,
                                 const std::string& body) const {
  const std::string bodyPath = folder_ / "control-body";
  {
    // The block closes the stream, which flushes the body before curl opens the file. Truncating
    // matters as well: a call without a body must not send the body of the call before. Passing a
    // file keeps the bytes exact, including line breaks and zeros.
    std::ofstream out(bodyPath, std::ios::binary | std::ios::trunc);
    out << body;
  }
  std::string output;
  RunProgram({"curl", "-s", "--max-time", "60", "-X", method, "--data-binary", "@" + bodyPath,
              "http://127.0.0.1:" + std::to_string(control_) + target},
             output);
  return output;
}

std::string GraphDouble::IssueToken(int64_t lifetime) const {
  const std::string reply = Control("POST", "/token?lifetime=" + std::to_string(lifetime));
  BencJson::Parser parser(0);
  parser.ParseText(reply.data(), reply.size());
  const BencEntity* root = parser.Root().AsList().ElementAt(0);
  // Any reply that is not a JSON object gives an empty token.
  return root != nullptr && root->IsDict() ? root->AsDict().GetString("access_token")
                                           : std::string();
}

BencEntity GraphDouble::Log() const {
  const std::string reply = Control("GET", "/log");
  BencJson::Parser parser(0);
  parser.ParseText(reply.data(), reply.size());
  BencVector& root = parser.Root().GetVectorUnchecked();
  // A reply that could not be parsed into anything becomes an empty list, so callers can loop over
  // the result without a check. Otherwise the value is moved out, as the parser that owns it ends
  // with this method.
  if (root.empty()) return BencEntity(BENC_LIST);
  return std::move(root.front());
}

std::vector<std::string> GraphDouble::Requests(const std::string& part) const {
  std::vector<std::string> requests;
  const BencEntity log = Log();
  if (!log.IsList()) return requests;
  for (const BencEntity& record : log.GetVectorUnchecked()) {
    if (!record.IsDict()) continue;
    const std::string path = record.AsDict().GetString("path");
    // An empty part is found at position 0 of any path, so the default argument selects all
    // requests.
    if (path.find(part) == std::string::npos) continue;
    requests.push_back(record.AsDict().GetString("method") + " " + path);
  }
  return requests;
}

void GraphDouble::Put(const std::string& path, const std::string& content, int64_t mtime) const {
  std::string query = "/store/put?path=" + UrlEncode(path);
  // A negative time means not given, and the parameter is left out; 0 is a real time and is sent.
  if (mtime >= 0) query += "&mtime=" + std::to_string(mtime);
  Control("POST", query, content);
}

void GraphDouble::PutFolder(const std::string& path) const {
  Control("POST", "/store/put?kind=folder&path=" + UrlEncode(path));
}

std::string GraphDouble::Get(const std::string& path) const {
  // Asking first tells a missing item from an empty file, which gives an empty string.
  if (!Exists(path)) return "<none>";
  return Control("GET", "/store/get?path=" + UrlEncode(path));
}

int GraphDouble::ItemRequest(const std::string& method, const std::string& path,
                             const std::string& json) const {
  std::string address = "http://127.0.0.1:" + std::to_string(http_) +
                        "/v1.0/sites/S1/drives/D1/root:";
  // Segments are encoded one by one so that the slashes between them stay separators. For
  // "Docs/x.txt" (10 characters) the first end is 4 and adds "/Docs"; start becomes 5, no slash is
  // left, so end is 10 and adds "/x.txt"; start 11 ends the loop. An empty path still runs once
  // and adds "/".
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    address += "/" + UrlEncode(path.substr(start, end - start));
    start = end + 1;
  }
  const std::string bodyPath = folder_ / "item-body";
  {
    std::ofstream out(bodyPath, std::ios::binary | std::ios::trunc);
    out << json;
  }
  std::string output;
  // The reply body is thrown away and curl prints just the status code, so output is a bare
  // number. Without an answer curl prints 000, which atoi turns into 0 and both callers take as
  // failure.
  RunProgram({"curl", "-s", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-X",
              method, "-H", "Authorization: Bearer " + IssueToken(), "-H",
              "Content-Type: application/json", "--data-binary", "@" + bodyPath, address},
             output);
  return atoi(output.c_str());
}

bool GraphDouble::Delete(const std::string& path) const {
  return ItemRequest("DELETE", path, "") == 204;
}

bool GraphDouble::Rename(const std::string& path, const std::string& name) const {
  return ItemRequest("PATCH", path, "{\"name\": \"" + name + "\"}") == 200;
}

bool GraphDouble::Exists(const std::string& path) const {
  const std::string listing = Control("GET", "/store/list");
  BencJson::Parser parser(0);
  parser.ParseText(listing.data(), listing.size());
  const BencEntity* root = parser.Root().AsList().ElementAt(0);
  std::string key = path;
  // The listing is searched by lower-case key, so "Docs/A.txt" is looked up as "docs/a.txt" and
  // case makes no difference.
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return root != nullptr && root->IsDict() && root->AsDict().Find(key) != nullptr;
}

ODTestNetwork::ODTestNetwork() : network_("ServiceConnectionManager", 0) {
  // Credentials computes its expiry times from the cached clock, so the clock is filled before a
  // test can ask for them.
  UpdateCachedClocks();
  network_.StartThreads();
  EXPECT_TRUE(WaitFor([&] { return network_.IsLoopRunning(); }));
  HttpConnectionPool::Environment environment;
  environment.networkState = [] { return 2; };
  environment.shuttingDown = [] { return false; };
  environment.networkPoolCount = [] { return size_t{1}; };
  // The pool count is 1, so the index is ignored. The lambda keeps this object's address, which
  // means the pool must not outlive it.
  environment.networkPool = [this](size_t) { return &network_; };
  pool_ = std::make_unique<HttpConnectionPool>(std::make_shared<RunContext>(),
                                               std::move(environment));
  CloudConnectionDetail::PauseHook() = [](int64_t) { return int64_t{0}; };
}

ODTestNetwork::~ODTestNetwork() {
  // Order matters from here on. The earlier pool is put back while this one still exists, so the
  // current pointer never refers to a destroyed pool. The pool then goes before the network it
  // hands out, and the network is stopped after its pipes are gone or 20 seconds have passed.
  if (serving_) HttpConnectionPool::SetCurrent(saved_);
  CloudConnectionDetail::PauseHook() = nullptr;
  pool_.reset();
  EXPECT_TRUE(WaitFor([&] { return network_.PipeCount() == 0; }, std::chrono::seconds(20)));
  network_.Stop();
  CloudStorage::Instance().GetStorage<ODCredentials>()->Clear();
}

ODCredentials ODTestNetwork::Credentials(const GraphDouble& graph, const std::string& token) {
  ODCredentials credentials;
  credentials.tenant_id = "t1";
  credentials.root_name = "Finance";
  credentials.drive_name = "Documents";
  credentials.endpoint = "127.0.0.1:" + std::to_string(graph.HttpPort()) + "/v1.0";
  credentials.proto = "http";
  credentials.auth_type = ODCredentials::kAuthSecret;
  credentials.client_id = "c";
  credentials.client_secret = Secrets::String(std::string("s3cret"));
  // With a token, the site and drive ids are filled in as well, and both expire 3000 seconds from
  // the cached time. Without one these fields stay at their defaults, leaving the client id and
  // secret.
  if (!token.empty()) {
    credentials.access_token = Secrets::String(token);
    credentials.expiration = CachedWallClockSeconds() + 3000;
    credentials.site_id = "S1";
    credentials.drive_id = "D1";
    credentials.ids_expiration = CachedWallClockSeconds() + 3000;
  }
  return credentials;
}

void ODTestNetwork::Serve(const ODCredentials& credentials) {
  // The earlier pool is saved on the first call alone. Saving again would store this object's own
  // pool, and the destructor would then put that back just before destroying it.
  if (!serving_) saved_ = HttpConnectionPool::SetCurrent(pool_.get());
  serving_ = true;
  CloudStorage::Instance().GetStorage<ODCredentials>()->Set(credentials, true);
}

std::shared_ptr<ODConnection> ODTestNetwork::Connect(const ODCredentials& credentials,
                                                     int32_t tries) {
  auto connection = std::make_shared<ODConnection>(credentials);
  // The pool is set directly, so a connection made here does not depend on Serve.
  connection->SetPool(pool_.get());
  connection->tries = tries;
  return connection;
}
