#include "net/TunnelCompressor.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../support/RunProgram.h"
#include "../support/TempFolder.h"
#include "../support/WaitFor.h"
#include "core/RunContext.h"
#include "fs/WorkerPool.h"
#include "net/ConnectionPool.h"

namespace {

// What the two ends of the test chain saw; outlives the pipes, which delete
// themselves when closed.
struct CompressorChainRecord {
  std::string sent;      // bytes written into the bottom, in order
  std::string received;  // bytes that reached the top, in order
  std::string errorText;
  SYNC_ERROR errorCode = SE_NO_ERROR;
  bool topClosed = false;
};

class CompressorTestTop : public DataPipe {
 public:
  CompressorTestTop(ConnectionPool* pool, CompressorChainRecord* record)
      : DataPipe(pool), record_(record) {}
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue*) override {
    record_->received.append(received->begin(), received->end());
    *received = std::span<uint8_t>();
  }
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override {
    if (state == kError && record_->errorCode == SE_NO_ERROR) {
      record_->errorCode = error.code;
      record_->errorText = error.ToString();
    }
    if (state == kClosed) record_->topClosed = true;
    return DataPipe::DataPipeOnState(reporter, state, error);
  }

 private:
  CompressorChainRecord* record_;
};

class CompressorTestBottom : public TerminalDataPipe {
 public:
  CompressorTestBottom(ConnectionPool* pool, CompressorChainRecord* record)
      : TerminalDataPipe(pool), record_(record) {}
  bool Flush() override { return true; }
  bool Write(PacketSpan&& span) override {
    record_->sent.append(reinterpret_cast<const char*>(span.data), span.length);
    span.owner.Release();
    return true;
  }
  void Receive(const std::string& bytes) {
    std::string copy = bytes;
    DeliverReceived(std::span<uint8_t>(reinterpret_cast<uint8_t*>(copy.data()), copy.size()));
  }

 private:
  CompressorChainRecord* record_;
};

std::string CompressorFrameHeader(uint32_t length, uint8_t type, uint8_t version = 2) {
  std::string header(10, '\0');
  header[0] = static_cast<char>(version);
  for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<char>(length >> (24 - 8 * i));
  header[5] = static_cast<char>(type);
  return header;
}

// A frame as another agent's compressor sends it.
std::string CompressedFrame(const std::string& content) {
  uLongf size = compressBound(content.size());
  std::string stream(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(stream.data()), &size,
                     reinterpret_cast<const Bytef*>(content.data()), content.size()),
            Z_OK);
  stream.resize(size);
  return CompressorFrameHeader(static_cast<uint32_t>(size + 10), 6) + stream;
}

// The contents of the frames of a sent stream, in order; fails on anything
// but whole compressed frames.
std::string InflateFrames(const std::string& sent, size_t* frames) {
  std::string content;
  *frames = 0;
  size_t at = 0;
  while (at + 10 <= sent.size()) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(sent.data() + at);
    const uint32_t length =
        static_cast<uint32_t>(bytes[1]) << 24 | bytes[2] << 16 | bytes[3] << 8 | bytes[4];
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[5], 6);
    if (length < 10 || at + length > sent.size()) break;
    const ByteVector payload(sent.data() + at + 10, length - 10);
    TunnelCompressor::DecompressResult result = TunnelCompressor::Inflate(payload);
    EXPECT_FALSE(result.failed);
    content.append(result.data.begin(), result.data.end());
    for (const ByteVector& chunk : result.more) content.append(chunk.begin(), chunk.end());
    at += length;
    ++*frames;
  }
  EXPECT_EQ(at, sent.size());
  return content;
}

// Tunnel, compressor and chain below on a pool whose network thread is the
// test's own: Pump runs the posted functions and the write step. The
// compressor's jobs run on a real worker pool.
class CompressorChain {
 public:
  ~CompressorChain() {
    if (!record_.topClosed && top_ != nullptr) {
      top_->Close();
      EXPECT_TRUE(PumpUntil([&] { return record_.topClosed; }));
    }
    if (workers_) workers_->Stop();
  }

  void Build(int32_t threads) {
    workers_ = std::make_shared<WorkerPool>("workers", threads);
    workers_->SetDefaultCompletionQueue(static_cast<int32_t>(workers_->RegisterQueue([] {})));
    context_ = std::make_shared<RunContext>();
    context_->workers = workers_;
    top_ = new CompressorTestTop(&pool_, &record_);
    compressor_ = new TunnelCompressor(&pool_, context_);
    bottom_ = new CompressorTestBottom(&pool_, &record_);
    top_->BindWithNext(compressor_);
    compressor_->BindWithNext(bottom_);
    bottom_->DataPipe::DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  }
  void Pump() {
    pool_.RunPostedFunctions();
    pool_.RunWrites();
  }
  bool PumpUntil(const std::function<bool()>& condition) {
    return WaitFor([&] {
      Pump();
      return condition();
    });
  }
  bool Drained() { return !compressor_->HasPendingWrites(); }
  void WriteText(const std::string& text) {
    compressor_->Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Holds the only worker thread until the promise is kept.
  std::future<void> BlockWorker(std::promise<void>& release) {
    std::shared_future<void> wait = release.get_future().share();
    return workers_->RunAsync([wait] { wait.wait(); });
  }

  ConnectionPool pool_{"InProcPool", 0, false, 100};
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<RunContext> context_;
  CompressorChainRecord record_;
  CompressorTestTop* top_ = nullptr;
  TunnelCompressor* compressor_ = nullptr;
  CompressorTestBottom* bottom_ = nullptr;
};

class TunnelCompressorTest : public ::testing::Test, public CompressorChain {};

TEST_F(TunnelCompressorTest, OneSmallWriteIsOneFrameThatPythonInflatesToTheWrite) {
  Build(1);
  const std::string packets = CompressorFrameHeader(14, 3) + "data" +
                              CompressorFrameHeader(10, 5);  // a data packet and a ping
  WriteText(packets);
  ASSERT_TRUE(PumpUntil([&] { return Drained() && !record_.sent.empty(); }));

  TempFolder folder;
  const std::string path = folder.Write("frame", record_.sent);
  const char* check =
      "import struct, sys, zlib\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "v, n, t, i = struct.unpack('>BIBI', d[:10])\n"
      "assert (v, t, i, n) == (2, 6, 0, len(d)), (v, t, i, n, len(d))\n"
      "assert d[10:12] == b'\\x78\\x9c', d[10:12]\n"
      "sys.stdout.buffer.write(zlib.decompress(d[10:]))\n";
  std::string inflated;
  ASSERT_TRUE(RunProgram({"python3", "-c", check, path}, inflated));
  EXPECT_EQ(inflated, packets);
}

TEST_F(TunnelCompressorTest, WritesQueuedBehindABusyJobShareOneFrameInOrder) {
  Build(1);
  std::promise<void> release;
  std::future<void> blocked = BlockWorker(release);
  WriteText("first ");
  WriteText("second ");
  WriteText("third");
  for (int i = 0; i < 5; ++i) Pump();  // the job is queued behind the busy one
  EXPECT_TRUE(record_.sent.empty());
  release.set_value();
  ASSERT_TRUE(PumpUntil([&] { return Drained() && !record_.sent.empty(); }));
  size_t frames = 0;
  EXPECT_EQ(InflateFrames(record_.sent, &frames), "first second third");
  EXPECT_EQ(frames, 1u);
  blocked.wait();
}

TEST_F(TunnelCompressorTest, FourWorkersKeepTheOrderOfHeavyTrafficBothWays) {
  Build(4);
  std::mt19937 random(215);
  std::string written;
  for (int i = 0; i < 1500; ++i) {
    // Half random bytes, half repeated: some compresses, some does not.
    std::string packet(1 + random() % 6000, static_cast<char>('a' + i % 26));
    for (size_t j = 0; j < packet.size() / 2; ++j) packet[j] = static_cast<char>(random());
    written += packet;
    WriteText(packet);
    if (i % 50 == 0) Pump();
  }
  ASSERT_TRUE(PumpUntil([&] { return Drained() && !record_.sent.empty(); }));
  size_t frames = 0;
  EXPECT_EQ(InflateFrames(record_.sent, &frames), written);
  EXPECT_GT(frames, 4u);

  // What was sent comes back up, cut into pieces of random size.
  const std::string stream = record_.sent;
  for (size_t at = 0; at < stream.size();) {
    const size_t piece = std::min<size_t>(1 + random() % 70000, stream.size() - at);
    bottom_->Receive(stream.substr(at, piece));
    at += piece;
    if (random() % 4 == 0) Pump();
  }
  ASSERT_TRUE(PumpUntil([&] { return Drained() && record_.received.size() >= written.size(); }));
  EXPECT_TRUE(record_.received == written);
  EXPECT_EQ(record_.errorCode, SE_NO_ERROR);
}

TEST_F(TunnelCompressorTest, PacketsOfOtherTypesPassUpUnchangedBetweenFrames) {
  Build(2);
  const std::string data = CompressorFrameHeader(15, 3) + "plain";
  const std::string ping = CompressorFrameHeader(10, 5);
  const std::string stream = CompressedFrame("alpha ") + data + CompressedFrame("beta ") + ping +
                             CompressorFrameHeader(10, 6) +
                             CompressedFrame(std::string(100000, 'z'));
  for (size_t cut = 0; cut < stream.size(); cut += 7) {
    record_.received.clear();
    bottom_->Receive(stream.substr(0, cut));
    Pump();
    bottom_->Receive(stream.substr(cut));
    ASSERT_TRUE(PumpUntil([&] { return Drained(); }));
    ASSERT_EQ(record_.received, "alpha " + data + "beta " + ping + std::string(100000, 'z'))
        << "cut at " << cut;
  }
}

TEST_F(TunnelCompressorTest, ABrokenHeaderFailsTheStreamAndNothingLaterReachesTheTunnel) {
  struct Case {
    std::string header;
    std::string error;
  };
  const Case cases[] = {
      {CompressorFrameHeader(20, 6, 1),
       "SE_NET_STREAM_ERROR TunnelCompressor error: Unsupported packet version"},
      // A version-1 header of the tunnel opens with its length's high byte.
      {std::string("\x00\x08\x01\x05\x00\x00\x00\x00\x00\x00", 10),
       "SE_NET_STREAM_ERROR TunnelCompressor error: Unsupported packet version"},
      {CompressorFrameHeader(0, 6),
       "SE_NET_STREAM_ERROR TunnelCompressor error: Packet size is zero"},
      {CompressorFrameHeader(9, 3),
       "SE_NET_STREAM_ERROR TunnelCompressor error: Packet size is below the header size"},
      {CompressorFrameHeader(1, 6),
       "SE_NET_STREAM_ERROR TunnelCompressor error: Packet size is below the header size"},
      {CompressorFrameHeader((256u << 20) + 1, 6),
       "SE_NET_STREAM_ERROR TunnelCompressor error: Packet too large"},
      {CompressorFrameHeader(0xFFFFFFFFu, 3),
       "SE_NET_STREAM_ERROR TunnelCompressor error: Packet too large"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.error);
    CompressorChain chain;
    chain.Build(1);
    chain.bottom_->Receive(CompressedFrame("before") + test.header + CompressedFrame("after"));
    ASSERT_TRUE(chain.PumpUntil([&] { return chain.Drained(); }));
    EXPECT_EQ(chain.record_.errorText, test.error);
    EXPECT_EQ(chain.record_.received, "");
    chain.bottom_->Receive(CompressedFrame("later"));
    ASSERT_TRUE(chain.PumpUntil([&] { return chain.Drained(); }));
    EXPECT_EQ(chain.record_.received, "");
  }
}

TEST_F(TunnelCompressorTest, TheLargestFrameLengthIsTakenWhole) {
  Build(1);
  // A length of exactly 256 MiB is no error: the compressor waits for its
  // payload.
  bottom_->Receive(CompressedFrame("first") + CompressorFrameHeader(256u << 20, 3) + "xyz");
  ASSERT_TRUE(PumpUntil([&] { return Drained() && record_.received == "first"; }));
  EXPECT_EQ(record_.errorCode, SE_NO_ERROR);
}

TEST_F(TunnelCompressorTest, ACorruptStreamIsACompressionErrorAndTheAgentRuns) {
  for (const bool cutShort : {false, true}) {
    SCOPED_TRACE(cutShort);
    CompressorChain chain;
    chain.Build(2);
    std::string broken = CompressedFrame(std::string(5000, 'q'));
    if (cutShort) {
      broken.resize(broken.size() - 6);
      const std::string header = CompressorFrameHeader(static_cast<uint32_t>(broken.size()), 6);
      broken.replace(0, 10, header);
    } else {
      broken[14] = static_cast<char>(broken[14] ^ 0x55);
      broken[15] = static_cast<char>(broken[15] ^ 0xAA);
    }
    chain.bottom_->Receive(CompressedFrame("good ") + broken + CompressedFrame("after"));
    ASSERT_TRUE(chain.PumpUntil([&] { return chain.Drained(); }));
    EXPECT_EQ(chain.record_.received, "good ");
    EXPECT_EQ(chain.record_.errorCode, SE_NET_COMPRESSION_ERROR);
    EXPECT_EQ(static_cast<int64_t>(chain.record_.errorCode), 1000000036871);
  }
}

TEST_F(TunnelCompressorTest, AFrameInflatesInChunksUpToTheBound) {
  const std::string content(100000, '\0');
  std::string frame = CompressedFrame(content);
  const ByteVector payload(frame.data() + 10, frame.size() - 10);
  TunnelCompressor::DecompressResult whole = TunnelCompressor::Inflate(payload, content.size());
  ASSERT_FALSE(whole.failed);
  EXPECT_EQ(whole.data.size(), 16384u);  // the smallest chunk, and more of them
  EXPECT_EQ(whole.more.size(), 6u);
  std::string joined(whole.data.begin(), whole.data.end());
  for (const ByteVector& chunk : whole.more) joined.append(chunk.begin(), chunk.end());
  EXPECT_TRUE(joined == content);

  TunnelCompressor::DecompressResult over = TunnelCompressor::Inflate(payload, content.size() - 1);
  EXPECT_TRUE(over.failed);
  EXPECT_TRUE(over.data.empty());
  EXPECT_TRUE(over.more.empty());
}

TEST_F(TunnelCompressorTest, ACloseFromBelowWaitsUntilBothDirectionsAreDrained) {
  Build(1);
  std::promise<void> release;
  std::future<void> blocked = BlockWorker(release);
  WriteText("outgoing");
  bottom_->Receive(CompressedFrame("incoming"));
  bottom_->Close();  // the bottom reports closed and deletes itself
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_FALSE(record_.topClosed);
  EXPECT_TRUE(compressor_->HasPendingWrites());
  release.set_value();
  EXPECT_TRUE(PumpUntil([&] { return record_.topClosed; }));
  // Nothing went down to the pipe that is gone.
  EXPECT_EQ(record_.sent, "");
  blocked.wait();
}

}  // namespace
