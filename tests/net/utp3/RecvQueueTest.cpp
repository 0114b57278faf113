#include "net/utp3/RecvQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "util/ByteVector.h"

namespace {

using Utp3::RecvQueue;
using Utp3::RecvQueueWriter;

constexpr uint32_t kRecvQueueFirst = 0xFFFFFF80;  // the stream crosses the sequence wrap

// A data datagram of sequence carrying length bytes of the stream position's pattern.
ByteVector RecvQueueDatagram(uint32_t sequence, size_t length, uint8_t fill) {
  ByteVector datagram;
  datagram.resize(Utp3::kHeaderSize + length);
  Utp3::WriteDataHeader(datagram.data(), 1, sequence, static_cast<uint16_t>(length));
  for (size_t i = 0; i < length; ++i)
    datagram[Utp3::kHeaderSize + i] = static_cast<uint8_t>(fill + i);
  return datagram;
}

struct RecvQueueFixture : ::testing::Test {
  Utp3::SocketConfig config;
  std::unique_ptr<RecvQueue> queue;
  std::vector<size_t> calls;
  ByteVector delivered;
  size_t holdBack = 0;  // bytes the owner leaves of each offer

  void SetUp() override { config.packetSize = 1040; }  // payload 1024

  RecvQueue& Make() {
    queue = std::make_unique<RecvQueue>(config, nullptr);
    RecvQueueWriter writer(*queue);
    Utp3::PacketHeader synAck;
    synAck.type = static_cast<uint8_t>(Utp3::PktType::SynAck);
    synAck.sequence = kRecvQueueFirst - 1;
    EXPECT_TRUE(writer.LearnFirstSequence(synAck));
    EXPECT_FALSE(writer.LearnFirstSequence(synAck));
    return *queue;
  }

  // Places the packets of the given offsets (full payloads) in one batch.
  void Place(const std::vector<uint32_t>& offsets) {
    RecvQueueWriter writer(*queue);
    for (uint32_t offset : offsets) {
      const ByteVector d =
          RecvQueueDatagram(kRecvQueueFirst + offset, 1024, static_cast<uint8_t>(offset));
      writer.PlaceData(Utp3::PacketHeader::Read(d.data()), d.data(), d.size());
    }
  }

  RecvQueue::Delivery Deliver() {
    queue->MoveReady();
    return queue->Deliver([this](const uint8_t* data, size_t size) {
      calls.push_back(size);
      const size_t taken = size > holdBack ? size - holdBack : 0;
      delivered.insert(delivered.end(), data, data + taken);
      return taken;
    });
  }
};

std::vector<uint32_t> RecvQueueRange(uint32_t from, uint32_t to) {
  std::vector<uint32_t> offsets;
  for (uint32_t i = from; i < to; ++i) offsets.push_back(i);
  return offsets;
}

TEST_F(RecvQueueFixture, BlockCompletedOutOfOrderMovesAsOneRange) {
  Make();
  Place(RecvQueueRange(1, 64));
  Deliver();
  EXPECT_TRUE(calls.empty());
  Place({0});
  Deliver();
  EXPECT_EQ(calls, (std::vector<size_t>{64 * 1024}));
  EXPECT_EQ(queue->NextExpected(), kRecvQueueFirst + 64);
  // Every packet's bytes at its place.
  for (uint32_t p = 0; p < 64; ++p)
    EXPECT_EQ(delivered[p * 1024 + 5], static_cast<uint8_t>(p + 5)) << p;
}

TEST_F(RecvQueueFixture, GapSplitsABlockIntoTwoRanges) {
  Make();
  Place(RecvQueueRange(0, 10));
  Place(RecvQueueRange(11, 64));
  Deliver();
  EXPECT_EQ(calls, (std::vector<size_t>{10 * 1024}));
  Place({10});
  Deliver();
  EXPECT_EQ(calls, (std::vector<size_t>{10 * 1024, 54 * 1024}));
}

TEST_F(RecvQueueFixture, DuplicatesOfDeliveredPacketsAreCountedNotDelivered) {
  Make();
  Place(RecvQueueRange(0, 64));
  Deliver();
  Place({3, 3, 70});
  Place({3});
  Deliver();
  EXPECT_EQ(delivered.size(), 64 * 1024u);
  std::ostringstream stats;
  EXPECT_TRUE(queue->WriteStats(stats));
  EXPECT_EQ(stats.str(), " idata={ wnd=64 cap=64 und=3 acc=65 }");
  std::ostringstream idle;
  EXPECT_FALSE(queue->WriteStats(idle));
}

TEST_F(RecvQueueFixture, ADuplicateNeverChangesWhatArrivedFirst) {
  Make();
  {
    RecvQueueWriter writer(*queue);
    const ByteVector first = RecvQueueDatagram(kRecvQueueFirst + 1, 1024, 1);
    const ByteVector other = RecvQueueDatagram(kRecvQueueFirst + 1, 7, 99);
    writer.PlaceData(Utp3::PacketHeader::Read(first.data()), first.data(), first.size());
    EXPECT_TRUE(
        writer.PlaceData(Utp3::PacketHeader::Read(other.data()), other.data(), other.size()));
    Utp3::PacketHeader fin;
    fin.type = static_cast<uint8_t>(Utp3::PktType::Fin);
    fin.sequence = kRecvQueueFirst + 1;
    EXPECT_TRUE(writer.PlaceFin(fin));
  }
  Place({0});
  const auto delivery = Deliver();
  EXPECT_FALSE(delivery.finished);
  ASSERT_EQ(delivered.size(), 2 * 1024u);
  EXPECT_EQ(delivered[1024], 1);
}

TEST_F(RecvQueueFixture, PacketsBeyondTheLargestWindowAreDropped) {
  config.maxRecvBufPkts = 640;  // 11 slots: 10 blocks
  Make();
  RecvQueueWriter writer(*queue);
  const ByteVector inside = RecvQueueDatagram(kRecvQueueFirst + 639, 1024, 0);
  const ByteVector beyond = RecvQueueDatagram(kRecvQueueFirst + 640, 1024, 0);
  EXPECT_TRUE(
      writer.PlaceData(Utp3::PacketHeader::Read(inside.data()), inside.data(), inside.size()));
  EXPECT_FALSE(
      writer.PlaceData(Utp3::PacketHeader::Read(beyond.data()), beyond.data(), beyond.size()));
  writer.Close();
  std::ostringstream stats;
  queue->WriteStats(stats);
  EXPECT_EQ(stats.str(), " idata={ wnd=640 cap=640 ovr=1 acc=1 }");
}

// The window counts from the first byte the owner has not taken: with a
// bound of 4 blocks, complete blocks waiting for an owner that takes nothing
// leave room only for what completes the 4, and a packet past them is
// dropped (its sender sends it again) until the owner takes its bytes.
TEST_F(RecvQueueFixture, BytesWaitingForTheOwnerCountAgainstTheWindow) {
  Make();
  std::atomic<uint64_t> bound{4 * 64 * 1024 + 1000};
  queue->SetByteBound(&bound);
  EXPECT_EQ(queue->BlockBound(), 4u);
  holdBack = SIZE_MAX;
  Place(RecvQueueRange(0, 3 * 64));
  Deliver();
  EXPECT_TRUE(delivered.empty());
  const auto placed = [this](uint32_t offset) {
    RecvQueueWriter writer(*queue);
    const ByteVector d = RecvQueueDatagram(kRecvQueueFirst + offset, 1024, 0);
    return writer.PlaceData(Utp3::PacketHeader::Read(d.data()), d.data(), d.size());
  };
  EXPECT_TRUE(placed(4 * 64 - 1));
  EXPECT_FALSE(placed(4 * 64));
  holdBack = 0;
  Deliver();
  EXPECT_EQ(delivered.size(), 3 * 64 * 1024u);
  EXPECT_TRUE(placed(4 * 64));
  EXPECT_TRUE(placed(7 * 64 - 1));
  EXPECT_FALSE(placed(7 * 64));
  // A bound below two blocks still leaves two.
  bound.store(10);
  EXPECT_EQ(queue->BlockBound(), 2u);
}

// Blocks that complete over several receive batches move to the ready ring
// in several ranges on one data span. The window counts the blocks the
// owner has not taken, not their ranges: counted by range, three blocks
// moved in pieces of 8 filled the bound of 4 many times over and every
// packet beyond them was dropped while the queue held three blocks.
TEST_F(RecvQueueFixture, ABlockMovedInSeveralRangesCountsOnceAgainstTheWindow) {
  Make();
  std::atomic<uint64_t> bound{4 * 64 * 1024};
  queue->SetByteBound(&bound);
  holdBack = SIZE_MAX;
  for (uint32_t from = 0; from < 3 * 64; from += 8) {
    Place(RecvQueueRange(from, from + 8));
    Deliver();
  }
  EXPECT_TRUE(delivered.empty());
  const auto placed = [this](uint32_t offset) {
    RecvQueueWriter writer(*queue);
    const ByteVector d = RecvQueueDatagram(kRecvQueueFirst + offset, 1024, 0);
    return writer.PlaceData(Utp3::PacketHeader::Read(d.data()), d.data(), d.size());
  };
  EXPECT_TRUE(placed(3 * 64 + 1));
  EXPECT_TRUE(placed(4 * 64 - 1));
  EXPECT_FALSE(placed(4 * 64));
  // Once the owner takes the three blocks, their room is the window's again.
  holdBack = 0;
  while (delivered.size() < 3 * 64 * 1024u && Deliver().dataLeft) {
  }
  EXPECT_EQ(delivered.size(), 3 * 64 * 1024u);
  EXPECT_TRUE(placed(7 * 64 - 1));
  EXPECT_FALSE(placed(7 * 64));
  std::ostringstream stats;
  queue->WriteStats(stats);
  EXPECT_NE(stats.str().find(" ovr=2 "), std::string::npos) << stats.str();
}

TEST_F(RecvQueueFixture, MalformedOrEarlyDataIsDropped) {
  queue = std::make_unique<RecvQueue>(config, nullptr);
  RecvQueueWriter early(*queue);
  const ByteVector d = RecvQueueDatagram(5, 100, 0);
  // Before the first SYN-ACK fixes the stream's start.
  EXPECT_FALSE(early.PlaceData(Utp3::PacketHeader::Read(d.data()), d.data(), d.size()));
  early.Close();
  Make();
  RecvQueueWriter writer(*queue);
  const ByteVector longer = RecvQueueDatagram(kRecvQueueFirst, 1025, 0);
  const ByteVector empty = RecvQueueDatagram(kRecvQueueFirst, 0, 0);
  EXPECT_FALSE(
      writer.PlaceData(Utp3::PacketHeader::Read(longer.data()), longer.data(), longer.size()));
  EXPECT_FALSE(
      writer.PlaceData(Utp3::PacketHeader::Read(empty.data()), empty.data(), empty.size()));
  writer.Close();
  Deliver();
  EXPECT_TRUE(delivered.empty());
}

TEST_F(RecvQueueFixture, FinEndsTheStreamWhereItStands) {
  Make();
  {
    RecvQueueWriter writer(*queue);
    for (uint32_t p = 0; p < 3; ++p) {
      const ByteVector d = RecvQueueDatagram(kRecvQueueFirst + p, p == 2 ? 10 : 1024, 0);
      writer.PlaceData(Utp3::PacketHeader::Read(d.data()), d.data(), d.size());
    }
    Utp3::PacketHeader fin;
    fin.type = static_cast<uint8_t>(Utp3::PktType::Fin);
    fin.sequence = kRecvQueueFirst + 3;
    EXPECT_TRUE(writer.PlaceFin(fin));
    const ByteVector after = RecvQueueDatagram(kRecvQueueFirst + 4, 1024, 0);
    writer.PlaceData(Utp3::PacketHeader::Read(after.data()), after.data(), after.size());
  }
  const auto delivery = Deliver();
  EXPECT_TRUE(delivery.finished);
  EXPECT_EQ(delivered.size(), 2 * 1024u + 10);
  EXPECT_EQ(calls, (std::vector<size_t>{2 * 1024 + 10}));
  EXPECT_TRUE(queue->Deliver(nullptr).finished);
}

TEST_F(RecvQueueFixture, OwnerTakingLessGetsTheRestFirstNextTime) {
  Make();
  Place(RecvQueueRange(0, 5));
  holdBack = 1;
  auto delivery = Deliver();
  EXPECT_TRUE(delivery.dataLeft);
  EXPECT_EQ(delivered.size(), 5 * 1024u - 1);
  holdBack = 0;
  calls.clear();
  Deliver();
  EXPECT_EQ(calls, (std::vector<size_t>{1}));
  EXPECT_EQ(delivered.back(), static_cast<uint8_t>(4 + 1023));
}

TEST_F(RecvQueueFixture, SmallInitialWindowStartsWithTwoSlots) {
  config.initialRecvBufPkts = 10;
  Make();
  EXPECT_EQ(queue->WindowSlots(), 2u);
  EXPECT_EQ(queue->ReadySlots(), 2u);
  config.initialRecvBufPkts = 640;
  Make();
  EXPECT_EQ(queue->WindowSlots(), 11u);
}

// Loss, reordering, duplicates and short packets across many blocks and the
// sequence wrap: the owner gets the stream exactly, whatever the budget.
TEST_F(RecvQueueFixture, ShuffledDuplicatedStreamArrivesInOrder) {
  config.maxRecvBytes = 20000;
  config.initialRecvBufPkts = 64;
  Make();
  std::mt19937 random(6969);
  const uint32_t packets = 3000;
  std::vector<size_t> lengths(packets);
  ByteVector stream;
  for (uint32_t p = 0; p < packets; ++p) {
    lengths[p] = random() % 7 == 0 ? 1 + random() % 1023 : 1024;
    const ByteVector d =
        RecvQueueDatagram(kRecvQueueFirst + p, lengths[p], static_cast<uint8_t>(p));
    stream.insert(stream.end(), d.begin() + 16, d.end());
  }
  std::vector<uint32_t> pending = RecvQueueRange(0, packets);
  while (!pending.empty()) {
    std::shuffle(pending.begin(), pending.begin() + std::min<size_t>(pending.size(), 300), random);
    std::vector<uint32_t> resend;
    {
      RecvQueueWriter writer(*queue);
      const size_t batch = std::min<size_t>(pending.size(), 200);
      for (size_t i = 0; i < batch; ++i) {
        const uint32_t p = pending[i];
        const ByteVector d =
            RecvQueueDatagram(kRecvQueueFirst + p, lengths[p], static_cast<uint8_t>(p));
        if (random() % 10 == 0) {  // lost: sent again later
          resend.push_back(p);
          continue;
        }
        EXPECT_TRUE(writer.PlaceData(Utp3::PacketHeader::Read(d.data()), d.data(), d.size()));
        if (random() % 10 == 0)
          writer.PlaceData(Utp3::PacketHeader::Read(d.data()), d.data(), d.size());
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(batch));
    }
    pending.insert(pending.end(), resend.begin(), resend.end());
    Deliver();
  }
  for (int i = 0; i < 100 && delivered.size() < stream.size(); ++i) Deliver();
  EXPECT_TRUE(delivered == stream) << delivered.size() << " of " << stream.size();
}

// The receive thread places and moves while the service thread delivers:
// the ready ring grows under the delivery's feet and nothing is lost. A
// packet past the window (the delivery lagging) is placed again, as its
// sender would send it again.
TEST_F(RecvQueueFixture, ReceiveAndServiceThreadsShareTheQueue) {
  config.initialRecvBufPkts = 64;
  Make();
  const uint32_t packets = 20000;
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    std::mt19937 random(7);
    for (uint32_t first = 0; first < packets; first += 100) {
      std::vector<uint32_t> batch = RecvQueueRange(first, std::min(first + 100, packets));
      std::shuffle(batch.begin(), batch.end(), random);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!batch.empty() && std::chrono::steady_clock::now() < deadline) {
        std::vector<uint32_t> refused;
        {
          RecvQueueWriter writer(*queue);
          for (uint32_t offset : batch) {
            const ByteVector d =
                RecvQueueDatagram(kRecvQueueFirst + offset, 1024, static_cast<uint8_t>(offset));
            if (!writer.PlaceData(Utp3::PacketHeader::Read(d.data()), d.data(), d.size()))
              refused.push_back(offset);
          }
        }
        queue->MoveReady();
        batch.swap(refused);
        if (!batch.empty()) std::this_thread::yield();
      }
      while (!queue->MoveReady() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (delivered.size() < size_t{packets} * 1024 && std::chrono::steady_clock::now() < deadline) {
    queue->Deliver([this](const uint8_t* data, size_t size) {
      delivered.insert(delivered.end(), data, data + size);
      return size;
    });
  }
  receiver.join();
  EXPECT_TRUE(done);
  ASSERT_EQ(delivered.size(), size_t{packets} * 1024);
  for (uint32_t p = 0; p < packets; p += 97)
    EXPECT_EQ(delivered[p * 1024], static_cast<uint8_t>(p)) << p;
}

}  // namespace
