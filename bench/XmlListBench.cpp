// A ListBucketResult body parsed and read whole: every Key, ETag, Size and
// LastModified of its Contents. The body comes from QM_XML_FILE; the driver
// bench/xml-vs-python writes it and times python3's ElementTree on the same
// bytes. Each iteration parses a fresh copy, as a response handler does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cloud/util/CloudMetadata.h"
#include "cloud/util/XmlReader.h"

namespace {

std::string Body() {
  const char* path = std::getenv("QM_XML_FILE");
  if (path == nullptr) {
    fprintf(stderr, "QM_XML_FILE is not set\n");
    std::exit(2);
  }
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void BM_ListBucketResult(benchmark::State& state) {
  const std::string body = Body();
  size_t objects = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::vector<char> copy(body.begin(), body.end());
    copy.push_back(0);
    std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
    document->parse(copy.data());
    objects = 0;
    bytes = 0;
    rapidxml::xml_node* result = document->first_node("ListBucketResult");
    for (rapidxml::xml_node* contents = result->first_node("Contents"); contents != nullptr;
         contents = contents->next_sibling("Contents")) {
      std::string key(contents->first_node("Key")->value_view());
      std::string etag(contents->first_node("ETag")->value_view());
      std::string modified(contents->first_node("LastModified")->value_view());
      bytes += std::strtoull(contents->first_node("Size")->value(), nullptr, 10);
      benchmark::DoNotOptimize(key.data());
      benchmark::DoNotOptimize(etag.data());
      benchmark::DoNotOptimize(modified.data());
      ++objects;
    }
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListBucketResult)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
