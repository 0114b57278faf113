#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/Secrets.h"
#include "net/util/SockAddr.h"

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

  // A transfer job the console sends. So far what the core's checks read of
  // it: its type ("script", "transfer") and its folder secret.
  struct JobEntry {
    std::string type;
    Secrets::String secret;
  };
  // One path of a job.
  struct JobPathEntry {
    enum Kind : int32_t {
      kPlain = 0,
      kUserDefined = 1,  // "%USERDEFINED%"
      kGetFiles = 2,     // "%GETFILES%"
    };
    int32_t kind = kPlain;
    std::string path;
  };

  // The console's port when an address gives none.
  static constexpr uint16_t kDefaultServerPort = 8444;

  // Keeps the normal form of address (NormalizeServerAddress); null or an
  // empty text clears it.
  static void SetCommandLineAddress(const char* address);
  // Empty when none is set.
  static std::string GetCommandLineAddress();

  // The agent's external address as the console reported it; the
  // any-address while the console has reported none (the client does not
  // ask yet). Any thread.
  static void SetExternalAddress(const SockAddr& address);
  static SockAddr GetExternalAddress();

  // The connection state; the connection itself is not built yet, so the
  // client stays NOT_CONFIGURED.
  State GetState() const { return state_; }
  // Around a network reload and at shutdown: the client stops (STOPPED), and
  // a stopped client resumes from the state its configuration gives, which
  // without a connection is NOT_CONFIGURED. Core thread.
  void Stop() { state_ = STOPPED; }
  void Resume() {
    if (state_ == STOPPED) state_ = NOT_CONFIGURED;
  }

 private:
  State state_ = NOT_CONFIGURED;
};

// The normal text form of a console address: a numeric IPv4 or IPv6 address
// (an IPv6 one with its port in brackets) as address and port, anything else
// as host and port; kDefaultServerPort when the text gives no port. An empty
// text stays empty.
std::string NormalizeServerAddress(std::string_view text);
