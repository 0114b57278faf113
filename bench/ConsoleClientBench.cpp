// The console client's sending path: QM_CONSOLE_MESSAGES (200) status
// messages of 1,000 "shares" entries each (about 36 MB of JSON) written by
// the client's writer (BencJsonStreamWriter), framed and sent by a
// SyncMessageSocket over the console's TLS pipe (FingerprintCheckTLS, first
// contact taken on trust) to the console at 127.0.0.1:QM_CONSOLE_PORT,
// timed from the first write until the console's answer to the last
// message arrives. Then the strict parse (nulls refused) of the policy text
// in the file QM_CONSOLE_POLICY. Run by bench/console-client-vs-python,
// whose share() builds the same entries as ConsoleBenchShare.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchCoreQueue.h"
#include "BenchLoopback.h"
#include "BenchRatio.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "net/EncryptHandlerPipe.h"
#include "net/FingerprintCheckTLSEncryptHandler.h"
#include "net/NetQuota.h"
#include "net/SyncMessageSocket.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocketPipe.h"
#include "orx/BencJsonStreamWriter.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

constexpr int kShares = 1000;

int Messages() {
  const char* given = getenv("QM_CONSOLE_MESSAGES");
  return given != nullptr ? atoi(given) : static_cast<int>(BenchRatio::Scaled(200));
}

// GCC -O3 warns falsely on "x" + std::to_string(n): built in steps.
std::string ConsoleBenchText(const char* prefix, int64_t n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

void ConsoleBenchShare(BencodedDict& entry, int64_t n) {
  entry.InsertString("id", ConsoleBenchText("J", n));
  entry.InsertString("name", ConsoleBenchText("folder-", n));
  entry.InsertString("path", ConsoleBenchText("/srv/data/projects/folder-", n));
  entry.InsertString("status", n % 5 == 0 ? "indexing" : "synced");
  entry.InsertInt64("size", n * 7919 % 1000000000);
  entry.InsertInt64("files", n % 1000);
  entry.InsertInt64("down", n % 97 * 1024);
  entry.InsertInt64("up", n % 89 * 1024);
  entry.InsertInt64("peers", n % 7);
  entry.InsertList("errors");
}

std::vector<BencEntity> ConsoleBenchMessages(int count) {
  std::vector<BencEntity> messages;
  for (int m = 0; m < count; ++m) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", "status");
    message.AsDict().InsertInt64("seq", m);
    BencodedList& shares = message.AsDict().InsertList("shares")->AsList();
    for (int s = 0; s < kShares; ++s)
      ConsoleBenchShare(*shares.AppendDict(), int64_t{m} * kShares + s);
    messages.push_back(std::move(message));
  }
  return messages;
}

class ConsoleBenchListener final : public SyncMessageSocket::Listener {
 public:
  void OnSocketConnected(SyncMessageSocket*) override { connected = true; }
  void OnSocketMessage(SyncMessageSocket*, ByteVectorArenaAdapter&&) override { ++answers; }
  void OnSocketClosed(SyncMessageSocket*, const DataPipeError& error) override {
    if (!closed) fprintf(stderr, "console link closed: %s\n", error.ToString().c_str());
    closed = true;
  }
  bool connected = false;
  bool closed = false;
  int answers = 0;
};

void BM_ConsoleStatusMessages(benchmark::State& state) {
  const char* port = getenv("QM_CONSOLE_PORT");
  if (port == nullptr) {
    state.SkipWithError("QM_CONSOLE_PORT is not set");
    return;
  }
  const std::vector<BencEntity> messages = ConsoleBenchMessages(Messages());
  // The agent's default bound of a received frame, 32 MiB: the process reads
  // no settings.
  CoreSettings().max_packet_size.store(32);
  NetQuota::Instance().Start();
  TCPSocketManager pool(1);
  pool.StartThreads();
  BenchLoopback::WaitUntilRuns(pool);
  BenchCoreQueue core;
  ConsoleBenchListener listener;
  auto* socket = new SyncMessageSocket(&pool, &listener, 900, core);
  socket->BindWithNext(new EncryptHandlerPipe(
      &pool, std::make_shared<RunContext>(),
      std::make_unique<FingerprintCheckTLSEncryptHandler>(nullptr, nullptr, std::string(), true)));
  socket->GetLower()->BindWithNext(new TcpSocketPipe(
      &pool, SockAddr(0x7F000001u, static_cast<uint16_t>(atoi(port))), NetQuota::NoLinks(), false));
  socket->StackInitialized();
  while (!listener.connected && !listener.closed) {
    if (!core.RunAll()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (const BencEntity& message : messages) {
      BencJsonStreamWriter writer;
      writer.Write(message);
      const std::string_view text = writer.Text();
      PacketSpan span = socket->AllocSendSpan(text.size(), 4);
      memcpy(span.data, text.data(), text.size());
      socket->Send(std::move(span));
      bytes += text.size();
    }
    // The console answers the last message once it has read them all.
    while (listener.answers == 0 && !listener.closed) {
      if (!core.RunAll()) std::this_thread::yield();
    }
  }
  if (listener.answers == 0) state.SkipWithError("the console did not answer");
  state.counters["messages"] = static_cast<double>(messages.size());
  state.counters["json_bytes"] = static_cast<double>(bytes);
  socket->DeletePipePtr();
  while (pool.PipeCount() != 0) {
    core.RunAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pool.Stop();
  NetQuota::Instance().Stop();
}

void BM_ConsoleStrictParse(benchmark::State& state) {
  const char* path = getenv("QM_CONSOLE_POLICY");
  if (path == nullptr) {
    state.SkipWithError("QM_CONSOLE_POLICY is not set");
    return;
  }
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  bool parsed = false;
  for (auto _ : state) {
    BencJson::Parser parser(BencJson::JSON_REJECT_NULL);
    parsed = parser.ParseText(text.data(), text.size());
    benchmark::DoNotOptimize(parser.Root());
  }
  if (!parsed) state.SkipWithError("the policy did not parse");
  state.counters["json_bytes"] = static_cast<double>(text.size());
}

}  // namespace

BENCHMARK(BM_ConsoleStatusMessages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoleStrictParse)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
