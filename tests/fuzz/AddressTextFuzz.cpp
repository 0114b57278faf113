// Readers of address texts that arrive from outside: URLs of UPnP replies,
// redirects and cloud responses, socket addresses and configured endpoints
// of peers, trackers and settings, and the bind and LAN expressions the
// console and the API may set. Any input must be read without a crash or a
// read past its end, and what reads back must write back to a text that
// reads back to the same parts.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "net/util/ConfigAddress.h"
#include "net/util/InterfaceExpr.h"
#include "net/util/SockAddr.h"
#include "net/util/parsed_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap block of exactly the input's size, so that a read past the end shows.
  const std::unique_ptr<char[]> counted(new char[size]);
  memcpy(counted.get(), data, size);

  const parsed_url url(std::string(counted.get(), size));
  if (url.IsValid()) {
    url.BaseUrl();
    url.HostAndPort();
    url.ToLogString();
    // Write-back drops empty leading and trailing query pieces, so only the
    // parts before the path must read back the same.
    const parsed_url again(url.ToString());
    if (!again.IsValid() || again.GetScheme() != url.GetScheme() ||
        again.GetHost() != url.GetHost() || again.GetPort() != url.GetPort() ||
        again.GetUserInfo() != url.GetUserInfo() || again.GetPath() != url.GetPath()) {
      __builtin_trap();
    }
  }

  bool ok = false;
  const SockAddr address = SockAddr::Parse(counted.get(), size, &ok);
  if (ok) {
    const SockAddr back = SockAddr::Parse(address.ToString().c_str(), &ok);
    if (!ok || back != address) __builtin_trap();
    address.ReverseDnsName();
  }
  address.MatchesSubnetList(std::string_view(counted.get(), size));

  const ConfigAddress configured(std::string_view(counted.get(), size));
  configured.Port();
  configured.ToString();
  configured.HostString();

  // Names resolve against an empty table: the fuzzer's machine plays no part.
  class NoInterfaces : public InterfaceResolver {
   public:
    const NetworkInterfaces::AddressSet& Resolve(const std::string&) override { return NoMatch(); }
  };
  NoInterfaces resolver;
  const std::string_view text(counted.get(), size);
  const InterfaceExpr expression = InterfaceExpr::Parse(text, resolver);
  if (expression.GetKind() != InterfaceExpr::None) expression.Matches(address);
  InterfaceExpr::ConvertLegacyList(text);
  return 0;
}
