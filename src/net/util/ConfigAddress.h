#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/util/SockAddr.h"

// An endpoint from configuration or stored state: a literal address with its
// port, parsed at once, or host text (a host name, a colon and a port)
// resolved later by whoever connects. A plain value owned by its holder;
// HostString caches its text in the value, so a value shared between threads
// needs its holder's lock.
class ConfigAddress {
 public:
  ConfigAddress() = default;
  // A literal address (SockAddr::Parse) or, failing that, the text as host
  // text; empty text gives an unset value.
  explicit ConfigAddress(std::string_view text);
  // Unset for the default any-address (:: of family IPv6, port 0).
  explicit ConfigAddress(const SockAddr& address);
  // As from address alone, with the port of portSource when set: one answer
  // of a name lookup for a configured endpoint.
  ConfigAddress(const ConfigAddress& portSource, const SockAddr& address);
  // A literal IPv6 or IPv4 host with port, else host text "host:port".
  ConfigAddress(std::string_view host, uint16_t port);

  // The resolved address, or the process-wide empty value (::, family IPv6).
  const SockAddr& GetSockAddr() const;
  // The resolved address's port, else the number after the last ":" of the
  // host text; 0 when there is none or it is not a port (above 65535 too).
  uint16_t Port() const;
  // The host without port: the address text without brackets, or the host
  // text up to its last ":".
  std::string ToString() const;
  // The full endpoint text: the host text, or the resolved address with its
  // port (kept as host text from then on); empty for an unset value.
  const std::string& HostString() const;

  // Same resolved address, or, without one, the same host text.
  bool operator==(const ConfigAddress& other) const;

 private:
  std::optional<SockAddr> address_;
  mutable std::optional<std::string> hostText_;
};
