#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "util/QuotaBucket.h"
#include "util/QuotaConnection.h"
#include "util/QuotaTransfer.h"

namespace {

using Quota::Bucket;
using Quota::Connection;
using Quota::ConnectionClass;
using Quota::Direction;
using Quota::Links;
using Quota::Transfer;
using Quota::TransportKind;

constexpr int kWorkers = 4;
constexpr int kConnectionsPerWorker = 150;
constexpr int kSendsPerConnection = 40;
constexpr uint64_t kLargestWrite = 1500;
constexpr int64_t kTickNanoseconds = 50000000;

struct Sent {
  uint64_t upload = 0;
  uint64_t download = 0;
};

TEST(QuotaConcurrency, ConnectionsConsumeAndComeAndGoWhileTicksRun) {
  int64_t now = 0;  // moved by the tick thread alone
  Bucket upload([&] { return now; });
  Bucket download([&] { return now; });
  const Links links{&upload, &download};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> ticks{0};

  std::vector<std::unique_ptr<Transfer>> transfers;
  for (int i = 0; i < kWorkers; ++i) transfers.push_back(std::make_unique<Transfer>(links));
  std::vector<Sent> sentByOwner(kWorkers);
  std::vector<Sent> sentUnowned(kWorkers);

  // As the network layer's quota thread does, without waiting between ticks.
  std::thread tickThread([&] {
    for (uint64_t tick = 0; !stop.load(); ++tick) {
      now += kTickNanoseconds;
      if (tick % 97 == 0) {
        upload.SetMode(true, tick % 2 == 0);
        download.SetMode(tick % 3 != 0, tick % 2 == 0);
      }
      if (tick % 2 == 0) {
        upload.TickPrecise(400000, 800000);
        download.TickPrecise(600000, 800000);
      } else {
        upload.TickAveraged(400000, 800000);
        download.TickAveraged(600000, 800000);
      }
      ticks.fetch_add(1);
    }
  });
  std::atomic<bool> churning{true};
  // Owners come and go while connections bind to others.
  std::thread churn([&] {
    while (churning.load()) {
      Transfer passing(links);
      Connection connection(links, ConnectionClass::kLocal, TransportKind::kUtp3);
      connection.Request(&passing, false);
    }
  });

  std::vector<std::thread> workers;
  for (int worker = 0; worker < kWorkers; ++worker) {
    workers.emplace_back([&, worker] {
      for (int round = 0; round < kConnectionsPerWorker; ++round) {
        const auto connectionClass = static_cast<ConnectionClass>(round % Quota::kClassCount);
        const auto kind = static_cast<TransportKind>(round % 7);
        Connection connection(links, connectionClass, kind);
        const bool owned = round % 3 != 0;
        connection.Request(owned ? transfers[worker].get() : nullptr, round % 4 != 0);
        Sent& sent = owned ? sentByOwner[worker] : sentUnowned[worker];
        const uint64_t requestedAt = ticks.load();
        for (int send = 0; send < kSendsPerConnection; ++send) {
          const uint64_t up = std::min(connection.Available(Direction::kUpload), kLargestWrite);
          connection.Consume(Direction::kUpload, up);
          sent.upload += up;
          const uint64_t down = std::min(connection.Available(Direction::kDownload), kLargestWrite);
          connection.Consume(Direction::kDownload, down);
          sent.download += down;
          std::this_thread::yield();
        }
        // Stay until a whole tick has run since the request, so that the
        // request is bound and every byte is the owner's.
        while (ticks.load() < requestedAt + 2) std::this_thread::yield();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  churning.store(false);
  churn.join();
  stop.store(true);
  tickThread.join();
  // Removals are applied by the next tick.
  upload.TickPrecise(400000, 800000);
  download.TickPrecise(600000, 800000);

  Sent all;
  Sent unowned;
  for (int worker = 0; worker < kWorkers; ++worker) {
    SCOPED_TRACE(worker);
    const Quota::TransferBytes owned = Quota::GetTransferBytes(links, transfers[worker].get());
    EXPECT_EQ(owned.upload, sentByOwner[worker].upload);
    EXPECT_EQ(owned.download, sentByOwner[worker].download);
    all.upload += sentByOwner[worker].upload + sentUnowned[worker].upload;
    all.download += sentByOwner[worker].download + sentUnowned[worker].download;
    unowned.upload += sentUnowned[worker].upload;
    unowned.download += sentUnowned[worker].download;
  }
  EXPECT_GT(all.upload, 0u);
  EXPECT_GT(all.download, 0u);
  EXPECT_EQ(upload.TotalBytes(), all.upload);
  EXPECT_EQ(download.TotalBytes(), all.download);
  EXPECT_EQ(upload.GetOwnerBytes(nullptr), unowned.upload);
  EXPECT_EQ(download.GetOwnerBytes(nullptr), unowned.download);
  // With a UDP connection counted anywhere, a rate of 0 would be too low.
  EXPECT_FALSE(upload.IsUdpShareTooLow(0, 0, 1).tooLow);
  EXPECT_FALSE(download.IsUdpShareTooLow(0, 0, 1).tooLow);
  transfers.clear();
}

}  // namespace
