#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The management console client. So far the console address given on the
// command line (the `server` option), which the configured address falls
// back to: set by start-up on the main thread (again on every start-up
// load of the configuration), read by any thread, under a lock of its own.
class ManagedClient {
 public:
  // The client's connection states; the numbers reach core state's monitor
  // through the core listeners.
  enum State : int {
    NOT_CONFIGURED = 0,
    NOT_CONNECTED = 1,
    WAITING_FOR_INCOMING_CONNECTION = 2,
    CONNECTING = 3,
    CONNECTED = 4,
    PENDING_APPROVAL = 5,
    DECLINED = 6,
    STOPPED = 7,
  };

  // The console's port when an address gives none.
  static constexpr uint16_t kDefaultServerPort = 8444;

  // Keeps the normal form of address (NormalizeServerAddress); null or an
  // empty text clears it.
  static void SetCommandLineAddress(const char* address);
  // Empty when none is set.
  static std::string GetCommandLineAddress();

  // The connection state; the connection itself is not built yet, so the
  // client stays NOT_CONFIGURED.
  State GetState() const { return state_; }

 private:
  State state_ = NOT_CONFIGURED;
};

// The normal text form of a console address: a numeric IPv4 or IPv6 address
// (an IPv6 one with its port in brackets) as address and port, anything else
// as host and port; kDefaultServerPort when the text gives no port. An empty
// text stays empty.
std::string NormalizeServerAddress(std::string_view text);
