/*
 * Drives a packet reader from raw stream bytes to its owner's callbacks. WireEnd::Feed hands bytes
 * to FramedReader, whose framing base cuts them into packets; these wait in the reader until a
 * delivery on the owner's side passes them to OnPacketMT, and state changes to OnStateMT. Both
 * callbacks append to one log of strings, so a test compares content and order at once. The
 * fixture tests run network and owner by hand through Settle, while the last test uses two real
 * threads and therefore touches the log only on the owner's.
 */
#include "net/DataPipePktReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/RunTool.h"
#include "../support/TempFolder.h"
#include "../support/TunnelFakes.h"
#include "../support/WaitFor.h"
#include "logging/LogCategory.h"
#include "net/PktReadWithBE32Len.h"
#include "util/BigEndian.h"

namespace {

// A reader of length-framed packets that logs what reaches its owner.
class FramedReader : public DataPipePktReader<ByteVectorArenaAdapter>,
                     public PktReadWithBE32Len<FramedReader> {
 public:
  // The log is borrowed and must outlive the reader, which writes to it from every delivery.
  FramedReader(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
               std::vector<std::string>* log)
      : DataPipePktReader<ByteVectorArenaAdapter>(pool, config), log_(log) {}

  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override {
    // The framing base calls back into AcceptFrameLength and FrameBytesKept, which is why those
    // two are public.
    ReadFramedPackets(received, next);
  }
  // The bound is inclusive: with maxLength 10 a length of 10 passes and 11 raises the error.
  // Returning false ends the reading, so frames behind the refused one are not delivered.
  bool AcceptFrameLength(uint32_t length) {
    if (length <= maxLength) return true;
    DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "FramedReader", "too big"));
    return false;
  }
  // The answer may exceed the frame: with keep 10, a frame of 5 still arrives whole, while one of
  // 11 is cut to 10.
  uint32_t FrameBytesKept(uint32_t length) const { return keep != 0 ? keep : length; }

  uint32_t maxLength = 1000;
  // Bytes kept of a longer frame; 0 keeps every frame whole.
  uint32_t keep = 0;
  bool refuse = false;

 protected:
  // Returning false means the packet was not taken; the reader holds it and offers it again at a
  // later delivery.
  bool OnPacketMT(ByteVectorArenaAdapter& packet) override {
    if (refuse) return false;
    log_->push_back((packet.cut ? "cut " : "packet ") + std::string(packet.begin(), packet.end()));
    return true;
  }
  // The state is logged as its number: kReady appears as 2 and kError as 3 in the expected logs.
  void OnStateMT(State state, const DataPipeError& error) override {
    log_->push_back("state " + std::to_string(state) + " " + SyncErrorToName(error.code));
  }

 private:
  std::vector<std::string>* log_;
};

// The length counts the text without its own four bytes: "one" becomes 00 00 00 03 followed by
// three letters, and an empty text becomes four zero bytes.
std::vector<uint8_t> ReaderFrame(const std::string& text) {
  std::vector<uint8_t> frame(4 + text.size());
  StoreBigEndian32(frame.data(), static_cast<uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), frame.begin() + 4);
  return frame;
}

// A reader on a connected WireEnd of a hand-driven pool.
class DataPipePktReaderTest : public ::testing::Test {
 protected:
  // The chain must be bound and started before the wire connects, with a Settle after each stage
  // to run what it posted. Clearing the log last drops the entries of this start-up, so tests see
  // only their own.
  DataPipePktReaderTest() {
    reader_ = new FramedReader(&network_.Pool(), network_.Config(), &log_);
    wire_ = new WireEnd(&network_.Pool(), true);
    reader_->BindWithNext(wire_);
    reader_->StackInitialized();
    network_.Settle();
    wire_->Connect();
    network_.Settle();
    log_.clear();
  }
  // A test that releases the reader itself sets reader_ to null, which prevents a second release
  // here. Settle then runs the posted clean-up while log_ and network_ still exist.
  ~DataPipePktReaderTest() override {
    if (reader_ != nullptr) reader_->DeletePipePtr();
    network_.Settle();
  }

  HandDrivenNetwork network_;
  std::vector<std::string> log_;
  FramedReader* reader_;
  WireEnd* wire_;
};

TEST_F(DataPipePktReaderTest, FramesCutAtEveryByteGiveTheSamePacketsEmptyOnesIncluded) {
  std::vector<uint8_t> stream;
  for (const char* text : {"first", "", "a longer third packet", "", "x"}) {
    const std::vector<uint8_t> frame = ReaderFrame(text);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const std::vector<std::string> expected = {"packet first", "packet ",
                                             "packet a longer third packet", "packet ", "packet x"};
  // The stream has 47 bytes, five headers of 4 and 27 of text, so the cuts fall inside headers as
  // well as bodies. When cut equals second, or either sits at an end, a feed is empty, which must
  // change nothing.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    for (size_t second = cut; second <= stream.size(); second += 3) {
      log_.clear();
      wire_->Feed(std::span<const uint8_t>(stream.data(), cut));
      wire_->Feed(std::span<const uint8_t>(stream.data() + cut, second - cut));
      wire_->Feed(std::span<const uint8_t>(stream.data() + second, stream.size() - second));
      network_.Settle();
      ASSERT_EQ(log_, expected) << "cuts at " << cut << " and " << second;
    }
  }
}

// A stream framed by python3's struct, a sixth of its frames empty: fed a
// byte at a time and in one block it gives the same packets, in order.
TEST_F(DataPipePktReaderTest, AThousandFramesMadeByPythonArriveWholeHoweverTheyAreCut) {
  TempFolder folder;
  // The script writes the frames to the file and prints each body on a line of its own. Bodies
  // hold only the letters a to z, so a newline in the output always ends a body.
  const ToolResult made = RunTool({"python3", "-c", R"(
import random, struct, sys
random.seed(104)
stream = open(sys.argv[1], 'wb')
for i in range(1000):
    body = b'' if i % 6 == 0 else bytes(random.randrange(97, 123) for _ in range(random.randrange(1, 300)))
    stream.write(struct.pack('>I', len(body)) + body)
    print(body.decode())
)",
                                   folder / "stream"});
  ASSERT_EQ(made.exitCode, 0);
  std::vector<std::string> expected;
  size_t at = 0;
  // An empty line stands for an empty frame and still adds an entry, "packet ".
  while (at < made.output.size()) {
    const size_t end = made.output.find('\n', at);
    expected.push_back("packet " + made.output.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(expected.size(), 1000u);
  const std::string text = ReadFileText(folder / "stream");
  const std::vector<uint8_t> stream(text.begin(), text.end());
  // The second size covers the whole stream, so the inner loop then feeds just once.
  for (const size_t piece : {size_t{1}, stream.size()}) {
    SCOPED_TRACE(piece);
    log_.clear();
    for (size_t offset = 0; offset < stream.size(); offset += piece) {
      wire_->Feed(std::span<const uint8_t>(stream.data() + offset,
                                           std::min(piece, stream.size() - offset)));
    }
    network_.Settle();
    EXPECT_EQ(log_, expected);
  }
}

TEST_F(DataPipePktReaderTest, AFrameAboveTheBoundIsRefusedBeforeAnythingIsAllocated) {
  reader_->maxLength = 10;
  std::vector<uint8_t> stream = ReaderFrame("0123456789");
  const std::vector<uint8_t> big = ReaderFrame("0123456789A");
  const std::vector<uint8_t> after = ReaderFrame("after");
  stream.insert(stream.end(), big.begin(), big.end());
  stream.insert(stream.end(), after.begin(), after.end());
  wire_->Feed(stream);
  network_.Settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"packet 0123456789", "state 3 SE_NET_STREAM_ERROR"}));
}

// A reader that keeps ten bytes: a longer frame (up to several times its
// skipping buffer) reaches the owner as its first ten bytes, marked cut, and
// the frames after it arrive whole however the stream is cut.
TEST_F(DataPipePktReaderTest, AFrameLongerThanWhatTheReaderKeepsArrivesCutAndTheNextOnesWhole) {
  reader_->keep = 10;
  // Raised so that the 40010-byte frame passes the length check; cutting is a separate step from
  // refusing.
  reader_->maxLength = 1 << 20;
  const std::string longer = "0123456789" + std::string(40000, 'z');
  std::vector<uint8_t> stream;
  for (const std::string& text :
       {std::string("short"), std::string("0123456789"), std::string("0123456789A"), longer,
        std::string(), std::string("after")}) {
    const std::vector<uint8_t> frame = ReaderFrame(text);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const std::vector<std::string> expected = {"packet short",   "packet 0123456789",
                                             "cut 0123456789", "cut 0123456789",
                                             "packet ",        "packet after"};
  // At 4099 bytes a feed, the skipped rest of the longest frame spans about ten feeds, so the
  // count left to skip must survive from one to the next.
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4099}, stream.size()}) {
    SCOPED_TRACE(piece);
    log_.clear();
    for (size_t offset = 0; offset < stream.size(); offset += piece) {
      wire_->Feed(std::span<const uint8_t>(stream.data() + offset,
                                           std::min(piece, stream.size() - offset)));
    }
    network_.Settle();
    EXPECT_EQ(log_, expected);
  }
}

TEST_F(DataPipePktReaderTest, AStateAfterPacketsComesAfterThemAndWhatFollowsAnErrorIsDropped) {
  // Nothing is delivered until Settle, so packets, states and the error are all waiting together
  // when the owner's side first runs.
  wire_->Feed(ReaderFrame("one"));
  wire_->Feed(ReaderFrame("two"));
  wire_->DataPipeOnState(nullptr, DataPipe::kReady, DataPipeError());
  wire_->DataPipeRaiseError(DataPipeError(SE_NET_TIMEOUT));
  wire_->Feed(ReaderFrame("three"));
  network_.Settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"packet one", "packet two", "state 2 SE_NO_ERROR",
                                            "state 3 SE_NET_TIMEOUT"}));
  // The current state again is no news.
  reader_->DeliverMTCallbacks();
  network_.Settle();
  EXPECT_EQ(log_.size(), 4u);
}

TEST_F(DataPipePktReaderTest, ARefusedPacketStaysFirstUntilTheOwnerTakesIt) {
  reader_->refuse = true;
  wire_->Feed(ReaderFrame("one"));
  wire_->Feed(ReaderFrame("two"));
  network_.Settle();
  EXPECT_TRUE(log_.empty());
  reader_->refuse = false;
  // No new packet arrives to start a delivery, so the test asks for one.
  reader_->DeliverMTCallbacks();
  network_.Settle();
  EXPECT_EQ(log_, (std::vector<std::string>{"packet one", "packet two"}));
}

TEST_F(DataPipePktReaderTest, ABurstBeyondTheRingGoesThroughTheOverflowInOrder) {
  LogCapture capture(LogCategory::kNetwork | LogCategory::kDetail29);
  // The core takes nothing while 600 packets arrive: the ring's 256 fill up.
  for (int i = 0; i < 600; ++i) {
    // Enters behind the framing, so each call is exactly one packet.
    reader_->ProcessIncomingData(
        ByteVectorArenaAdapter(ByteVector(std::to_string(i).data(), std::to_string(i).size())));
  }
  network_.Pool().CommitPendingChange();
  // The first 256 packets fit the ring and the other 344 hit it full; the log line at the release
  // repeats that count, as the 100 later packets add none.
  EXPECT_EQ(reader_->RingHits(), 600u - 256u);
  network_.Settle();
  // Later packets line up behind the overflow while it is not empty.
  ASSERT_EQ(log_.size(), 600u);
  for (int i = 600; i < 700; ++i) {
    reader_->ProcessIncomingData(
        ByteVectorArenaAdapter(ByteVector(std::to_string(i).data(), std::to_string(i).size())));
  }
  network_.Settle();
  ASSERT_EQ(log_.size(), 700u);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(log_[i], "packet " + std::to_string(i));
  reader_->DeletePipePtr();
  EXPECT_TRUE(capture.Contains("]: SLOW, ring hit count=344"));
  // Released by its owner: nothing more reaches it.
  wire_->Feed(ReaderFrame("late"));
  network_.Settle();
  reader_ = nullptr;
  EXPECT_EQ(log_.size(), 700u);
}

// The network thread of a running pool fills the reader while another thread
// plays the core, taking the posted deliveries in turn.
TEST(DataPipePktReaderThreadTest, PacketsCrossToTheOwnersThreadInOrder) {
  ConnectionPool pool("reader", 0, false, 1000);
  pool.StartNetworkThread();
  QueuedThreadConfig config;
  std::atomic<bool> stop{false};
  std::vector<std::string> log;
  std::promise<void> ready;
  // Waits for ready so that no posted function runs before the config knows this thread's id,
  // which exists only once the thread has been created.
  std::thread core([&] {
    ready.get_future().wait();
    while (!stop.load()) {
      if (!config.RunAll()) std::this_thread::yield();
    }
  });
  config.SetOwnThread(core.get_id());
  ready.set_value();
  auto poster = [&](std::function<void()> function) { config.PostFunction(std::move(function)); };
  auto* reader = new FramedReader(&pool, config, &log);
  auto* wire = new WireEnd(&pool, true);
  reader->BindWithNext(wire);
  reader->StackInitialized();
  std::mt19937 random(104);
  std::vector<uint8_t> stream;
  for (int i = 0; i < 5000; ++i) {
    const std::vector<uint8_t> frame = ReaderFrame(std::to_string(i));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  size_t at = 0;
  while (at < stream.size()) {
    const size_t count = std::min<size_t>(stream.size() - at,
                                          std::uniform_int_distribution<size_t>(1, 3000)(random));
    // The lambda owns its piece because it runs later, on the network thread, where the wire has
    // to be fed. Chunks of 1 to 3000 bytes split frames at arbitrary places.
    pool.RunInNetworkThread(
        [wire, piece = std::vector<uint8_t>(stream.begin() + at, stream.begin() + at + count)] {
          wire->Feed(piece);
        });
    at += count;
  }
  // The log belongs to the core thread: read there.
  auto coreCount = [&] {
    // Capturing the local promise by reference works because get() blocks until the core thread
    // has set the value.
    std::promise<size_t> count;
    std::future<size_t> answer = count.get_future();
    poster([&] { count.set_value(log.size()); });
    return answer.get();
  };
  EXPECT_TRUE(WaitFor([&] { return coreCount() == 5000; }));
  std::promise<void> released;
  // Runs on the core thread, which owns both the log and the reader, so the checks need no lock
  // and the release comes from the owner.
  poster([&] {
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(log[i], "packet " + std::to_string(i));
    reader->DeletePipePtr();
    released.set_value();
  });
  released.get_future().wait();
  // The core thread must keep taking posted functions until the pool is empty, since the pipe's
  // deletion is posted to it; stopping it earlier could leave that undone.
  EXPECT_TRUE(WaitFor([&] { return pool.PipeCount() == 0; }));
  stop.store(true);
  core.join();
  EXPECT_TRUE(pool.Stop());
}

}  // namespace
