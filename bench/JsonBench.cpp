// JSON throughput on a document of a few MB shaped like the console's
// messages: reading into bencoded values, writing values back as JSON, and
// writing the same messages with the streaming writer.
//
// Each benchmark runs twice: /0 with glibc's default heap, which gives the
// tens of MB of a document's values back to the kernel after each iteration,
// so that the next one pays a page fault for every page again (very costly
// in virtual machines); /1 with a heap that keeps its pages, as a running
// agent's heap stays warm.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <string>

#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/JsonSerializer.h"

namespace {

constexpr int kMessages = 6000;

// One status message: ids, times, sizes, a nested folder, a list of peers,
// a text with escapes and non-ASCII, booleans, a fraction and a null.
void WriteMessage(JsonSerializer& w, int i) {
  JsonSerializer::ObjectScope message(w);
  w.WriteCString("type").WriteCString(i % 3 == 0 ? "folder_status" : "transfer_progress");
  w.WriteCString("id").WriteCString("5f1d7a9c0b3e4d2f8a6c1e0b9d7f3a2c4e6b8d0f");
  w.WriteCString("ts").WriteInt64(1700000000123 + i);
  {
    JsonSerializer::ObjectScope folder(w, "folder");
    w.WriteCString("path").WriteCString("/srv/share/projects/Q3 reports/caf\xC3\xA9 \xE6\x96\x87");
    w.WriteCString("files").WriteInt(12345 + i);
    w.WriteCString("size").WriteInt64(9876543210LL + i);
    w.WriteCString("progress").WriteRaw("0.734", 5);
    w.WriteCString("paused").WriteBool(i % 7 == 0);
  }
  {
    JsonSerializer::ArrayScope peers(w, "peers");
    for (int p = 0; p < 3; ++p) {
      JsonSerializer::ObjectScope peer(w);
      w.WriteCString("id").WriteCString("0a1b2c3d4e5f60718293a4b5c6d7e8f901234567");
      w.WriteCString("name").WriteCString("server-01.example.net");
      w.WriteCString("addr").WriteCString("10.20.30.40:4000");
      w.WriteCString("up").WriteInt64(123456789 + p);
      w.WriteCString("down").WriteInt64(987654321 - p);
      w.WriteCString("connected").WriteBool(p != 2);
    }
  }
  w.WriteCString("message").WriteCString("Synced 42 files\tin \"Q3 reports\"\nnext: 5 s");
  w.WriteCString("error").WriteRaw("null", 4);
}

std::string MakeDocument() {
  JsonSerializer writer{ByteVector()};
  {
    JsonSerializer::ArrayScope messages(writer);
    for (int i = 0; i < kMessages; ++i) WriteMessage(writer, i);
  }
  const ByteVector text = writer.TakeText();
  return std::string(text.begin(), text.end());
}

const std::string& Document() {
  static const std::string document = MakeDocument();
  return document;
}

// Keeps freed pages in the heap for the life of the object when asked to.
class HeapMode {
 public:
  explicit HeapMode(const benchmark::State& state) : warm_(state.range(0) != 0) {
    if (warm_) SetThresholds(1 << 30);
  }
  ~HeapMode() {
    if (warm_) SetThresholds(kDefaultThreshold);
  }

 private:
  static constexpr int kDefaultThreshold = 128 * 1024;
  static void SetThresholds(int bytes) {
    mallopt(M_TRIM_THRESHOLD, bytes);
    mallopt(M_MMAP_THRESHOLD, bytes);
  }
  bool warm_;
};

void BM_JsonToBenc(benchmark::State& state) {
  const std::string& document = Document();
  const HeapMode heap(state);
  for (auto _ : state) {
    BencEntity value = JsonToBenc(document);
    benchmark::DoNotOptimize(value);
    // Freeing the values is not part of reading them; BM_FreeValues times it.
    state.PauseTiming();
    value.FreeMembers();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document.size()));
  state.counters["doc_bytes"] = static_cast<double>(document.size());
}

void BM_FreeValues(benchmark::State& state) {
  const std::string& document = Document();
  const HeapMode heap(state);
  for (auto _ : state) {
    state.PauseTiming();
    BencEntity value = JsonToBenc(document);
    state.ResumeTiming();
    value.FreeMembers();
  }
}

void BM_BencToJson(benchmark::State& state) {
  const BencEntity value = JsonToBenc(Document());
  const HeapMode heap(state);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = value.ToJson();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_JsonSerializer(benchmark::State& state) {
  const size_t bytes = Document().size();
  const HeapMode heap(state);
  for (auto _ : state) {
    JsonSerializer writer{ByteVector()};
    {
      JsonSerializer::ArrayScope messages(writer);
      for (int i = 0; i < kMessages; ++i) WriteMessage(writer, i);
    }
    ByteVector text = writer.TakeText();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_JsonToBenc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreeValues)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencToJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSerializer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
