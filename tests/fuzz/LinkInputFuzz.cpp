// Readers of link texts from outside: magnet URIs, query strings of HTTP
// requests and dotted key paths from the console. Any input must be read
// without a crash or a read past its end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/BencodedDict.h"
#include "util/LinkUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Heap blocks of exactly the input's size, so that a read past the end shows.
  const std::unique_ptr<char[]> uri(new char[size + 1]);
  memcpy(uri.get(), data, size);
  uri[size] = '\0';
  const std::unique_ptr<char[]> counted(new char[size]);
  memcpy(counted.get(), data, size);
  const std::string_view text(counted.get(), size);

  uint8_t hash[kInfoHashSize];
  std::optional<std::string> name;
  std::optional<std::string> fl;
  std::vector<std::string> trackers;
  std::vector<std::string> webSeeds;
  size_t hashLength = 0;
  ParseMagnetUri(uri.get(), hash, &name, &fl, &trackers, &webSeeds, &hashLength);

  BencEntity query = BencodedDict::FromQueryString(text, true);
  query.AsDict().FindPath(text);
  // The one entry: the path's parameters.
  query.GetMapUnchecked().begin()->second.AsDict().FindPath(text);
  return 0;
}
