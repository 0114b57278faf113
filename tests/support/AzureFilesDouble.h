#pragma once

// What the Azure Files back-end's tests talk through: the network thread and
// an HTTP client pool of their own, the account "acct" with the storage
// emulator's published key, and our Azure Files double
// (tools/azure-files-double) in a folder of the test's own on 127.0.0.1,
// with its control port and its request log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/azure-files/AfConnectionTraits.h"
#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/util/CloudEndpoints.h"
#include "core/RunContext.h"
#include "net/ServiceConnectionManager.h"
#include "support/ReferenceClient.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/Base64.h"

using AfConnection = CloudConnection<AfRequest, AfCredentials>;

class AfTestNetwork {
 public:
  AfTestNetwork() : network_("ServiceConnectionManager", 0) {
    network_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return network_.IsLoopRunning(); }));
    HttpConnectionPool::Environment environment;
    environment.networkState = [] { return 2; };
    environment.shuttingDown = [this] { return shuttingDown_.load(); };
    environment.networkPoolCount = [] { return size_t{1}; };
    environment.networkPool = [this](size_t) { return &network_; };
    pool_ = std::make_unique<HttpConnectionPool>(std::make_shared<RunContext>(),
                                                 std::move(environment));
    // Pauses are recorded, never waited out.
    CloudConnectionDetail::PauseHook() = [this](int64_t milliseconds) {
      std::lock_guard<std::mutex> guard(mutex_);
      pauses_.push_back(milliseconds);
      return int64_t{0};
    };
    saved_ = HttpConnectionPool::SetCurrent(pool_.get());
  }
  ~AfTestNetwork() {
    HttpConnectionPool::SetCurrent(saved_);
    CloudConnectionDetail::PauseHook() = nullptr;
    pool_.reset();
    EXPECT_TRUE(WaitFor([&] { return network_.PipeCount() == 0; }, std::chrono::seconds(20)));
    network_.Stop();
    CloudStorage::Instance().GetStorage<AfCredentials>()->Clear();
  }

  static AfCredentials Credentials(int port, const std::string& share = "s") {
    AfCredentials credentials;
    credentials.account = "acct";
    credentials.container = share;
    credentials.endpoint = "127.0.0.1:" + std::to_string(port);
    credentials.proto = "http";
    credentials.auth_type = AfCredentials::kAuthAccountKey;
    credentials.key = Secrets::String(std::string(CloudEndpoints::kEmulatorAccountKey));
    return credentials;
  }

  // The back-end's own connections find these credentials in the store.
  static void Serve(const AfCredentials& credentials) {
    CloudStorage::Instance().GetStorage<AfCredentials>()->Set(credentials, true);
  }

  std::shared_ptr<AfConnection> Connect(const std::string& share = "s") {
    return std::make_shared<AfConnection>(CloudPath("cloud://af/acct/" + share, false));
  }

  HttpConnectionPool* Pool() { return pool_.get(); }
  // The pool answers SE_SHUTTING_DOWN itself while set.
  void SetShuttingDown(bool on) { shuttingDown_ = on; }
  std::vector<int64_t> Pauses() {
    std::lock_guard<std::mutex> guard(mutex_);
    return pauses_;
  }
  void ClearPauses() {
    std::lock_guard<std::mutex> guard(mutex_);
    pauses_.clear();
  }

 private:
  ServiceConnectionManager network_;
  std::unique_ptr<HttpConnectionPool> pool_;
  HttpConnectionPool* saved_ = nullptr;
  std::atomic<bool> shuttingDown_{false};
  std::mutex mutex_;
  std::vector<int64_t> pauses_;
};

// The double with the account "acct", stopped when the object goes.
class AfDouble {
 public:
  explicit AfDouble(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> command = {
        "python3", SourceDir() + "/tools/azure-files-double/afdouble.py", folder_.Path(), "acct",
        CloudEndpoints::kEmulatorAccountKey};
    command.insert(command.end(), extra.begin(), extra.end());
    program_ = std::make_unique<RunningProgram>(command, folder_.Path(), folder_ / "double.log");
    EXPECT_TRUE(
        WaitFor([&] { return !ReadFileText(folder_ / "port").empty(); }, std::chrono::seconds(30)))
        << ReadFileText(folder_ / "double.log");
    port_ = atoi(ReadFileText(folder_ / "port").c_str());
    controlPort_ = atoi(ReadFileText(folder_ / "control-port").c_str());
    sdk_ = std::make_unique<ReferenceClient>(
        std::vector<std::string>{"node", SourceDir() + "/tools/azure-files-double/sdk-client.mjs"},
        std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port_) + "/acct", "acct",
                                 CloudEndpoints::kEmulatorAccountKey});
  }
  ~AfDouble() { program_->Stop(); }

  int Port() const { return port_; }

  // A control action; the reply's body ("" when the control port cannot be
  // reached).
  std::string Control(const std::string& action, const std::string& json = "{}") const {
    std::string head;
    const std::string body = Exchange(action, json, head);
    EXPECT_NE(head.find(" 200 "), std::string::npos) << action << " " << json << ": " << head;
    return body;
  }
  // The same without expecting success; head receives the status line.
  std::string Exchange(const std::string& action, const std::string& json,
                       std::string& head) const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(controlPort_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      const std::string request =
          "POST /" + action + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
          "Connection: close\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
      size_t sent = 0;
      while (sent < request.size()) {
        const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      char buffer[65536];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        reply.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    head = reply.substr(0, reply.find("\r\n"));
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : reply.substr(body + 4);
  }

  void Share(const std::string& name) const { Control("share", "{\"name\":\"" + name + "\"}"); }
  void MakeDirectory(const std::string& path, const std::string& share = "s") const {
    Control("mkdir", "{\"share\":\"" + share + "\",\"path\":\"" + path + "\"}");
  }
  void MakeFile(const std::string& path, size_t size, const std::string& share = "s") const {
    Control("mkfile", "{\"share\":\"" + share + "\",\"path\":\"" + path +
                          "\",\"size\":" + std::to_string(size) + "}");
  }
  void SetReadOnly(const std::string& path, bool on = true) const {
    Control("readonly",
            "{\"share\":\"s\",\"path\":\"" + path + "\",\"on\":" + (on ? "true" : "false") + "}");
  }
  // Fails the nth (from 1) request whose method is method (any when empty)
  // and whose target holds contains, and count - 1 after it; status 0 drops
  // the connection instead.
  void Fail(const std::string& method, const std::string& contains, int nth, int status,
            int count = 1) const {
    Control("fail",
            "{\"method\":\"" + method + "\",\"contains\":\"" + contains +
                "\",\"nth\":" + std::to_string(nth) + ",\"count\":" + std::to_string(count) +
                (status == 0 ? ",\"drop\":true" : ",\"status\":" + std::to_string(status)) + "}");
  }
  // The stored file's bytes, or "<none>".
  std::string FileText(const std::string& path, const std::string& share = "s") const {
    std::string head;
    const std::string reply =
        Exchange("file", "{\"share\":\"" + share + "\",\"path\":\"" + path + "\"}", head);
    const size_t start = reply.find("\"data\": \"");
    if (start == std::string::npos) return "<none>";
    const size_t begin = start + 9;
    const ByteVector bytes = DecodeBase64(reply.substr(begin, reply.find('"', begin) - begin));
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // The stored attribute bits, or -1.
  int64_t Attributes(const std::string& path) const {
    std::string head;
    const std::string reply = Exchange("file", "{\"share\":\"s\",\"path\":\"" + path + "\"}", head);
    const size_t start = reply.find("\"attributes\": ");
    return start == std::string::npos ? -1 : atoll(reply.c_str() + start + 15);
  }

  void ClearLog() const { Control("clearlog"); }
  // "METHOD TARGET" of each request received, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const std::string& line : LogLines()) out.push_back(line.substr(0, line.find('\t')));
    return out;
  }
  // Whole log lines: "METHOD TARGET" then "\tname: value" per header.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    std::istringstream lines(ReadFileText(folder_ / "requests.log"));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  // The service's own client library (tools/azure-files-double/
  // sdk-client.mjs) run against the double with arguments; its output in
  // output.
  bool RunSdk(const std::vector<std::string>& arguments, std::string& output) const {
    ToolResult result = sdk_->Run(arguments);
    output = std::move(result.output);
    return result.exitCode == 0;
  }
  const TempFolder& Folder() const { return folder_; }
  // What the double wrote on its standard output and error.
  std::string Output() const { return ReadFileText(folder_ / "double.log"); }

 private:
  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  std::unique_ptr<ReferenceClient> sdk_;
  int port_ = 0;
  int controlPort_ = 0;
};
