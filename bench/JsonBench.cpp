// JSON throughput on a document of a few MB shaped like the console's
// messages: reading into bencoded values (the freeing of the values timed
// with the reading), writing values back as JSON, and writing the same
// messages with the streaming writer.
//
// Target: reading into values at no less than half the speed of YAJL's own
// callback parse of the same text with callbacks that build nothing.
#include <benchmark/benchmark.h>
#include <yajl/yajl_parse.h>

#include <cstdint>
#include <string>

#include "BenchRatio.h"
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

void BM_JsonToBenc(benchmark::State& state) {
  const std::string& document = Document();
  for (auto _ : state) {
    BencEntity value = JsonToBenc(document);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(document.size()));
  state.counters["doc_bytes"] = static_cast<double>(document.size());
}

void BM_BencToJson(benchmark::State& state) {
  const BencEntity value = JsonToBenc(Document());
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

BENCHMARK(BM_JsonToBenc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonSerializer)->Unit(benchmark::kMillisecond);

// YAJL with every callback present and doing nothing: the parse alone, with
// strings decoded as they would be for a consumer.
int NoNull(void*) {
  return 1;
}
int NoBoolean(void*, int) {
  return 1;
}
int NoInteger(void*, long long) {
  return 1;
}
int NoDouble(void*, double) {
  return 1;
}
int NoString(void*, const unsigned char*, size_t) {
  return 1;
}
int NoEvent(void*) {
  return 1;
}
constexpr yajl_callbacks kNoBuilding = {NoNull,  NoBoolean, NoInteger, NoDouble, nullptr, NoString,
                                        NoEvent, NoString,  NoEvent,   NoEvent,  NoEvent};

bool YajlParse(const std::string& text) {
  yajl_handle handle = yajl_alloc(&kNoBuilding, nullptr, nullptr);
  const bool parsed = yajl_parse(handle, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size()) == yajl_status_ok &&
                      yajl_complete_parse(handle) == yajl_status_ok;
  yajl_free(handle);
  return parsed;
}

void RunChecks(BenchRatio::Checks& checks) {
  const std::string& document = Document();
  if (!YajlParse(document)) {
    checks.Fail("JSON to values", "YAJL refused the document");
    return;
  }
  const double megabytes = static_cast<double>(document.size()) / 1e6;
  const BenchRatio::Rounds rounds = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        return megabytes / BenchRatio::Best(1, [&] {
                 BencEntity value = JsonToBenc(document);
                 benchmark::DoNotOptimize(value);
               });
      },
      [&] { return megabytes / BenchRatio::Best(1, [&] { YajlParse(document); }); });
  checks.Compare("JSON to values and free", rounds, "MB/s", 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
