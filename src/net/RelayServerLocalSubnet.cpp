#include "net/RelayServerLocalSubnet.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace RelayServer {

namespace {

SockAddr ParseSubnetAddress(const std::string& text, const char* failure) {
  bool ok = false;
  const SockAddr address = SockAddr::Parse(text.c_str(), &ok);
  if (!ok) throw std::runtime_error(failure);
  return address;
}

LocalSubnet ParseOneSubnet(const std::string& entry) {
  std::string text = entry;
  boost::algorithm::trim_right(text);
  boost::algorithm::trim_left(text);
  std::vector<std::string> tokens;
  boost::algorithm::split(tokens, text, boost::algorithm::is_space(),
                          boost::algorithm::token_compress_off);
  if (tokens.size() == 2) return ParseSubnetWithMask(tokens[0], tokens[1]);
  std::vector<std::string> parts;
  boost::algorithm::split(parts, text, boost::algorithm::is_any_of("/"),
                          boost::algorithm::token_compress_off);
  if (parts.size() != 2)
    throw std::runtime_error("Expecting format 'address mask' or 'address/bits'");
  return ParseSubnetWithPrefix(parts[0], std::strtoul(parts[1].c_str(), nullptr, 10));
}

}  // namespace

LocalSubnet ParseSubnetWithMask(const std::string& address, const std::string& mask) {
  const SockAddr network = ParseSubnetAddress(address, "failed to parse network address");
  const SockAddr bits = ParseSubnetAddress(mask, "failed to parse network mask");
  return LocalSubnet{SockAddr::Masked(bits, network), bits};
}

LocalSubnet ParseSubnetWithPrefix(const std::string& address, unsigned long prefix) {
  const SockAddr network = ParseSubnetAddress(address, "failed to parse network address");
  const unsigned long maximum = network.GetFamily() == SockAddr::kFamilyIPv4 ? 32 : 128;
  if (prefix == 0 || prefix > maximum) throw std::runtime_error("failed to parse network mask");
  const SockAddr bits = network.PrefixMask(static_cast<int>(prefix));
  return LocalSubnet{SockAddr::Masked(bits, network), bits};
}

std::vector<LocalSubnet> ParseLocalSubnets(const std::vector<std::string>& entries) {
  std::vector<LocalSubnet> subnets;
  for (const std::string& entry : entries) {
    try {
      subnets.push_back(ParseOneSubnet(entry));
    } catch (const std::runtime_error& error) {
      LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
               "RelayServer: Failed parsing local address %s, ignored. %s", entry.c_str(),
               error.what());
      continue;
    }
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
             "RelayServer: RS added local subnet %a", &subnets.back().address);
  }
  return subnets;
}

bool IsOnLocalNetwork(const std::vector<LocalSubnet>& subnets, const SockAddr& address) {
  for (const LocalSubnet& subnet : subnets) {
    if (subnet.address.GetFamily() != address.GetFamily()) continue;
    if (SockAddr::Masked(subnet.mask, address) == subnet.address) return true;
  }
  return false;
}

bool IsExpectedMcLocation(McExpectedLocation location, bool tunnelOnLocalNetwork) {
  if (location == McExpectedLocation::ExpectAny) return true;
  if ((location == McExpectedLocation::ExpectLocal) == tunnelOnLocalNetwork) return true;
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "RelayServer: Will not use SOCKS tunnel for connection, client %s mc on local network "
           "and it %s",
           location == McExpectedLocation::ExpectLocal ? "expects" : "does not expect",
           tunnelOnLocalNetwork ? "is" : "is not");
  return false;
}

bool IsCrossNetworkAllowed(bool firstOnLocalNetwork, bool secondOnLocalNetwork,
                           bool allowWanTunnels) {
  if (firstOnLocalNetwork != secondOnLocalNetwork) return true;
  return !firstOnLocalNetwork && allowWanTunnels;
}

}  // namespace RelayServer
