#pragma once

// What the Azure Blob back-end's tests talk through: the network thread and
// HTTP client pool of the cloud tests (S3TestNetwork), Azure Blob connections
// on loopback, and the storage emulator itself (npm azurite's azurite-blob,
// in a folder of the test's own, on 127.0.0.1 and a port of the system's
// choosing, with the emulator's published account or an account of the
// test's own).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "cloud/azure/AzConnectionTraits.h"
#include "cloud/azure/requests/AzRequest.h"
#include "cloud/util/CloudEndpoints.h"
#include "support/ReferenceClient.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/S3TestNetwork.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

using AzConnection = CloudConnection<AzRequest, AzCredentials>;

// Answers for the responder's "sequence" mode, one per request in turn.
inline std::string ResponderScript(const std::vector<std::string>& answers) {
  std::string script;
  for (const std::string& answer : answers) script += (script.empty() ? "" : "=== next\n") + answer;
  return script;
}

// Credentials of account (the emulator's when key is empty) on 127.0.0.1.
inline AzCredentials AzureTestCredentials(int port, const std::string& container,
                                          const std::string& account = std::string(),
                                          const std::string& key = std::string()) {
  AzCredentials credentials;
  credentials.account = account.empty() ? CloudEndpoints::kEmulatorAccount : account;
  credentials.container = container;
  credentials.endpoint = "127.0.0.1:" + std::to_string(port);
  credentials.proto = "http";
  credentials.auth_type = AzCredentials::kAuthAccountKey;
  credentials.key =
      Secrets::String(key.empty() ? std::string(CloudEndpoints::kEmulatorAccountKey) : key);
  return credentials;
}

inline std::shared_ptr<AzConnection> AzureConnect(S3TestNetwork& network,
                                                  const AzCredentials& credentials,
                                                  int32_t tries = 1) {
  auto connection = std::make_shared<AzConnection>(credentials);
  connection->SetPool(network.Pool());
  connection->tries = tries;
  return connection;
}

// The back-end's own connections (file information, listings, handles)
// find the pool and the container's credentials where the agent keeps
// them, for the life of the object.
class AzureServing {
 public:
  AzureServing(S3TestNetwork& network, const AzCredentials& credentials)
      : saved_(HttpConnectionPool::SetCurrent(network.Pool())) {
    CloudStorage::Instance().GetStorage<AzCredentials>()->Set(credentials, true);
  }
  ~AzureServing() {
    HttpConnectionPool::SetCurrent(saved_);
    CloudStorage::Instance().GetStorage<AzCredentials>()->Clear();
  }
  AzureServing(const AzureServing&) = delete;
  AzureServing& operator=(const AzureServing&) = delete;

 private:
  HttpConnectionPool* saved_;
};

// The emulator's blob service, stopped when the object goes. With an
// account, that account (and only it) is served with key; with a
// certificate and its key, over https.
class Azurite {
 public:
  Azurite(const std::string& account = std::string(), const std::string& key = std::string(),
          const std::string& certificate = std::string(),
          const std::string& certificateKey = std::string()) {
    const std::string accounts = account.empty() ? std::string() : account + ":" + key;
    ScopedEnv served("AZURITE_ACCOUNTS", account.empty() ? nullptr : accounts.c_str());
    std::vector<std::string> command = {
        "node",
        SourceDir() + "/tools/node_modules/azurite/dist/src/blob/main.js",
        "--blobHost",
        "127.0.0.1",
        "--blobPort",
        "0",
        "--location",
        folder_.Path(),
        "--disableTelemetry"};
    if (!certificate.empty()) {
      command.insert(command.end(), {"--cert", certificate, "--key", certificateKey});
    }
    program_ = std::make_unique<RunningProgram>(command, folder_.Path(), folder_ / "server.log");
    EXPECT_TRUE(WaitFor([&] { return ReadPort() != 0; }, std::chrono::seconds(60)))
        << ReadFileText(folder_ / "server.log");
    port_ = ReadPort();
  }
  ~Azurite() { program_->Stop(); }

  int Port() const { return port_; }
  std::string Log() const { return ReadFileText(folder_ / "server.log"); }
  RunningProgram& Program() { return *program_; }

 private:
  int ReadPort() const {
    const std::string log = ReadFileText(folder_ / "server.log");
    for (const std::string mark :
         {"listens on http://127.0.0.1:", "listens on https://127.0.0.1:"}) {
      const size_t at = log.find(mark);
      if (at != std::string::npos) return atoi(log.c_str() + at + mark.size());
    }
    return 0;
  }

  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  int port_ = 0;
};

// The service's own client library (tools/azure-blob-client.js) on the
// emulator's published account or on account with key; over https it
// trusts the CAs that NODE_EXTRA_CA_CERTS names.
class AzureBlobClient {
 public:
  explicit AzureBlobClient(int port, const std::string& scheme = "http",
                           const std::string& account = CloudEndpoints::kEmulatorAccount,
                           const std::string& key = CloudEndpoints::kEmulatorAccountKey)
      : client_(std::make_unique<ReferenceClient>(
            std::vector<std::string>{"node", SourceDir() + "/tools/azure-blob-client.js"},
            std::vector<std::string>{
                scheme + "://127.0.0.1:" + std::to_string(port) + "/" + account, account, key})) {}

  bool Run(const std::vector<std::string>& arguments, std::string& output) const {
    ToolResult result = client_->Run(arguments);
    output = std::move(result.output);
    return result.exitCode == 0;
  }
  bool Run(const std::vector<std::string>& arguments) const {
    std::string output;
    const bool done = Run(arguments, output);
    EXPECT_TRUE(done) << output;
    return done;
  }

 private:
  std::unique_ptr<ReferenceClient> client_;
};
