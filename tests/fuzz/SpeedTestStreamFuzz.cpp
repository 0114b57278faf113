// The speed test's socket fed a peer's byte stream in two pieces, with a
// downloading test as its listener: the cutting into data packets and
// acknowledgements, the failure on an unknown header byte and the
// acknowledgements sent back must take any input without a crash or a leak.
// The first byte picks the packet size (5 to 260 bytes) and the cut.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "../support/FakeTimerClock.h"
#include "FuzzNetwork.h"
#include "net/NetSpeedTestSocket.h"
#include "util/ThreadTimerQueue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  ++data;
  --size;
  FuzzNetwork network;
  FakeTimerClock clock;
  ThreadTimerQueue timers(clock);
  NetSpeedTest::Environment environment;
  environment.timers = &timers;
  environment.timerClock = &clock;
  environment.nanoseconds = [] { return int64_t{1} << 40; };
  environment.downloadedBytes = [](const Quota::Transfer*) { return uint64_t{0}; };
  environment.config = &network.config;
  auto test = std::make_unique<NetSpeedTest>(environment);
  const uint32_t packetSize = 5u + choice;
  test->SetPacketSize(packetSize);
  auto* wire = new FuzzWire(&network.pool);
  auto* socket = new NetSpeedTest::Socket(&network.pool, test.get(), packetSize, network.config);
  std::shared_ptr<NetSpeedTest::Socket> held = NetSpeedTest::Socket::Wrap(socket);
  socket->BindWithNext(wire);
  socket->StackInitialized();
  network.Settle();
  test->AdoptSocket(held);
  held.reset();
  wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  network.Settle();
  const size_t cut = size == 0 ? 0 : (choice * 7u) % (size + 1);
  FuzzDeliverInTwoReads(network, wire, data, size, cut, [&] { return !test->IsFinished(); });
  test.reset();
  network.Settle();
  return 0;
}
