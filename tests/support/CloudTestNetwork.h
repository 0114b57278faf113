#pragma once

// The network thread and an HTTP client pool of the cloud back-ends' tests'
// own, with retry pauses that end at once, and connections of any back-end
// on that pool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "cloud/util/CloudConnection.h"
#include "core/RunContext.h"
#include "net/ServiceConnectionManager.h"
#include "support/WaitFor.h"

class CloudTestNetwork {
 public:
  CloudTestNetwork() : network_("ServiceConnectionManager", 0) {
    network_.StartThreads();
    EXPECT_TRUE(WaitFor([&] { return network_.IsLoopRunning(); }));
    HttpConnectionPool::Environment environment;
    environment.networkState = [] { return 2; };
    environment.shuttingDown = [] { return false; };
    environment.networkPoolCount = [] { return size_t{1}; };
    environment.networkPool = [this](size_t) { return &network_; };
    pool_ = std::make_unique<HttpConnectionPool>(std::make_shared<RunContext>(),
                                                 std::move(environment));
    // No test waits out a retry pause.
    CloudConnectionDetail::PauseHook() = [](int64_t) { return int64_t{0}; };
  }
  ~CloudTestNetwork() {
    CloudConnectionDetail::PauseHook() = nullptr;
    pool_.reset();
    EXPECT_TRUE(WaitFor([&] { return network_.PipeCount() == 0; }, std::chrono::seconds(20)));
    network_.Stop();
  }
  CloudTestNetwork(const CloudTestNetwork&) = delete;
  CloudTestNetwork& operator=(const CloudTestNetwork&) = delete;

  template <typename Request, typename Credentials>
  std::shared_ptr<CloudConnection<Request, Credentials>> Connect(const Credentials& credentials,
                                                                 int32_t tries = 1) {
    auto connection = std::make_shared<CloudConnection<Request, Credentials>>(credentials);
    connection->SetPool(pool_.get());
    connection->tries = tries;
    return connection;
  }

  HttpConnectionPool* Pool() { return pool_.get(); }

 private:
  ServiceConnectionManager network_;
  std::unique_ptr<HttpConnectionPool> pool_;
};
