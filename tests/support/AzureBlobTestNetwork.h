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
#include "support/RunningProgram.h"
#include "support/S3TestNetwork.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

using AzConnection = CloudConnection<AzRequest, AzCredentials>;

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
  credentials.key = Secrets::String(key.empty() ? std::string(CloudEndpoints::kEmulatorAccountKey)
                                                : key);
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

// The emulator's blob service, stopped when the object goes. With an
// account, that account (and only it) is served with key.
class Azurite {
 public:
  Azurite(const std::string& account = std::string(), const std::string& key = std::string()) {
    const std::string accounts = account.empty() ? std::string() : account + ":" + key;
    ScopedEnv served("AZURITE_ACCOUNTS", account.empty() ? nullptr : accounts.c_str());
    program_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{"node", SourceDir() + "/tools/node_modules/azurite/dist/src/blob/main.js",
                                 "--blobHost", "127.0.0.1", "--blobPort", "0", "--location",
                                 folder_.Path(), "--disableTelemetry"},
        folder_.Path(), folder_ / "server.log");
    EXPECT_TRUE(WaitFor([&] { return ReadPort() != 0; }, std::chrono::seconds(60)))
        << ReadFileText(folder_ / "server.log");
    port_ = ReadPort();
  }
  ~Azurite() { program_->Stop(); }

  int Port() const { return port_; }
  std::string Log() const { return ReadFileText(folder_ / "server.log"); }

 private:
  int ReadPort() const {
    const std::string log = ReadFileText(folder_ / "server.log");
    const std::string mark = "listens on http://127.0.0.1:";
    const size_t at = log.find(mark);
    return at == std::string::npos ? 0 : atoi(log.c_str() + at + mark.size());
  }

  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  int port_ = 0;
};
