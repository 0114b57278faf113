#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <mutex>

#include "net/util/SockAddr.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class TransferSettings;

// The torrent engine's network session: its start as the core manager's
// start calls it (the settings store is saved, the network brought up: the
// bandwidth quota thread, the first TCP manager and the service manager),
// the peer port's listening, its stop and teardown, and what the settings
// store sets and asks of it: the port-mapping options, the listen address
// that the settings ask for and the one the session listens on.
//
// Threads: Start on the main thread under the CoreLock, once per core start;
// OnSecond on the core thread; the network state and the shutting-down flag
// are atomics, read by any thread (the main loop's tick among them); the
// rest any thread, the listen record under a mutex of its own.
class TorrentSession {
 public:
  // Brings the network up and marks the session running; the forced
  // settings change that follows listens on the peer port.
  static void Start();

  // ---- network session state and the per-second work

  // The network session: not started or torn down, stopped (to be started
  // again) or running. Only Start leaves the first state: a network change
  // of a core that never started the session brings no network up.
  enum NetworkState : int32_t { kTornDown = 0, kStopped = 1, kRunning = 2 };
  static NetworkState GetNetworkState();
  static void SetNetworkState(NetworkState state);
  // Set once the session's shutdown has begun; the main loop's tick does
  // nothing from then on.
  static bool IsShuttingDown();
  static void SetShuttingDown(bool shuttingDown);
  // The core thread's per-second work, with the new core second: while the
  // network session runs and no shutdown has begun, the main loop gets its
  // one-second tick. This is the only source of that tick.
  static void OnSecond(int64_t second);

  // The switches the session reads when it starts or restarts port mapping.
  struct PortMappingOptions {
    std::atomic<bool> mappingEnabled{true};
    std::atomic<bool> tcpOnly{false};
  };

  // The process-wide options, made on first use.
  static PortMappingOptions& GetPortMappingOptions();

  // The any-address of the preferred family (IPv4) when bind_interface is
  // empty, else the bind address of the network configuration.
  static SockAddr GetWantedListenAddress();
  // The session listens, and the wanted address (its port aside) or
  // bind_port differs from the address and bind_port it listens under.
  static bool IsListenAddressChanged();
  // Recorded by the session's listening when it binds: the address and the
  // bind_port value it listens under. The empty address: it does not listen.
  static void SetListenAddress(const SockAddr& address, int32_t bindPort);

  // ---- network session stop, start and shutdown
  // Of the network services, the connection pools, the TCP listeners and
  // the bandwidth quota thread exist; the UDP managers, port mapping, LAN
  // discovery and the HTTP server and client pool are not built yet. Core thread, except the final
  // teardown, which the shutdown runs on the main thread once the core thread is gone.
  using Coroutine = CoTask::BaseTask<std::suspend_always>;
  // A running session becomes stopped; otherwise it completes at once.
  static Coroutine StopNetwork(CoUtil::Scheduler& scheduler);
  // A stopped session runs again, the network brought up (Net::Start, which
  // does nothing once it runs); otherwise nothing.
  static void StartNetwork(const TransferSettings& settings);
  // Listens on the peer port at the address the settings ask for, unless
  // force is false and it already does: the port is chosen and searched as
  // the port binding does, the port in use stored as actual_bind_port; no
  // port to choose asks the agent to quit (-2). Nothing while the network
  // is not started. The HTTP server and UDP managers do not exist yet.
  static void StartListening(bool force, TransferSettings& settings);
  // One step of the session's shutdown; the first marks the session as
  // shutting down. A mask of what is still pending: 2 the removal of port
  // mappings, 4 usage-statistics uploads; 0 when nothing is left.
  static int32_t VrShutdown();
  // VrShutdown until nothing is pending ("Torrent session shutdown: done
  // waiting"), then Teardown.
  static Coroutine ShutdownTask(CoUtil::Scheduler& scheduler);
  // The state becomes 0; a running session is stopped first; the first
  // teardown closes the listeners, waits for the pools to empty, deletes
  // them and stops the quota thread; later ones find nothing to do.
  static Coroutine Teardown(CoUtil::Scheduler& scheduler);

 private:
  // What a stop of the running session stops.
  static void StopNetworkServices();

  static inline std::atomic<NetworkState> networkState_{kTornDown};
  static inline std::atomic<bool> shuttingDown_{false};
  static inline std::atomic<bool> tornDown_{false};
};
