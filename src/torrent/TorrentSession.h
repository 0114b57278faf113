#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "net/util/SockAddr.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class NatPmp;
class TransferSettings;
class Upnp;

// The agent-wide network session under which torrents, peer connections and
// the rest of the network run: its state (stopped, starting or suspended,
// running), the peer port's listening, the per-second work (port-mapping
// upkeep, bandwidth limits, the main loop's tick), the protocol tunables,
// and the shutdown that removes the port mappings before the network stops.
// Plain global state: no instance is made.
//
// Threads: Start on the main thread under the CoreLock; the rest on the core
// thread, except that the state, the shutting-down flag, the remap counter
// and the mapped ports are atomics any thread reads, and the listen record
// has a mutex of its own. The session lock serialises VrShutdown with the
// settings application of Start.
class TorrentSession {
 public:
  // The protocol tunables; useUpnp and upnpTcpOnly are copied from the
  // "upnp" and "net.upnp_tcp_only" settings whenever settings are applied.
  struct Settings {
    // The request pipeline's block, and the default of a peer's max_req.
    static constexpr uint64_t kRequestBlockSize = 32768;
    // Validation of requests and the advertised max_req.
    static constexpr uint64_t kMaxRequestLength = 134217728;
    // With all four 0 the bitfield sender takes its plain path.
    uint8_t bitfieldOptions[4] = {0, 0, 0, 0};
    // The picker runs its in-progress pass first with more pieces in
    // progress than the first, or fewer present than the second.
    uint8_t pickerInProgress = 20;
    uint8_t pickerPresent = 4;
    std::atomic<bool> useUpnp{true};
    std::atomic<bool> upnpTcpOnly{false};
  };
  static Settings& GetSettings();

  // 0 stopped, 1 starting or suspended, 2 running.
  enum NetworkState : int32_t { kStopped = 0, kSuspended = 1, kRunning = 2 };
  static NetworkState GetNetworkState();
  static void SetNetworkState(NetworkState state);
  // From the first VrShutdown until its wait completes.
  static bool IsShuttingDown();
  static void SetShuttingDown(bool shuttingDown);

  // The core manager's start: saves the settings store, starts the network
  // (state 1) and applies the settings, forced, which leads the core
  // manager's network coroutine to ResumeNetwork and to listening.
  static void Start();
  // 0 to 1, the network layer brought up; otherwise the state found and
  // nothing done.
  static NetworkState StartNetwork(const TransferSettings& settings);
  // 1 to 2: the interfaces reconfigured, a remap due at the next tick, the
  // piece cache limit from diskio_cache_limit; otherwise the state found.
  static NetworkState ResumeNetwork(const TransferSettings& settings);
  using Coroutine = CoTask::BaseTask<std::suspend_always>;
  // 2 to 1; otherwise it completes at once.
  static Coroutine SuspendNetwork(CoUtil::Scheduler& scheduler);
  // To 0: a running session is suspended first; the first stop of a started
  // network closes the listeners, waits for the pools to empty, deletes
  // them and stops the quota thread.
  static Coroutine StopNetwork(CoUtil::Scheduler& scheduler);

  // Once per core second: nothing while shutting down or not running;
  // else port-mapping upkeep, the bandwidth limits and the main loop's tick.
  static void Tick(int64_t seconds);
  static void CheckEnableUPnP();
  // upload and download limits from max_ul_rate and max_dl_rate (KiB/s,
  // 0 unlimited) into the network quota.
  static void SetNetQuotaLimits();
  // The limits applied and applied again while the settings changed
  // meanwhile.
  static Coroutine ApplyBandwidthLimits(CoUtil::Scheduler& scheduler);

  // Listens on the peer port at the bind address, unless force is false and
  // it already does: the port is chosen and searched as the port binding
  // does (65000 wraps to 10000), the port bound stored as actual_bind_port;
  // no port to choose asks the agent to quit (-2). Nothing while the
  // network is stopped.
  static void BindListeningPort(bool force, TransferSettings& settings);
  // The any-address of IPv4 when bind_interface is empty, else the bind
  // address of the network configuration.
  static SockAddr GetBindAddress();
  // The session listens, and the bind address (its port aside) or bind_port
  // differs from those it listens under.
  static bool BindAddressChanged();
  // The listening's record: the address and bind_port it listens under; the
  // empty address when it does not listen.
  static void SetListenAddress(const SockAddr& address, int32_t bindPort);
  // The external port mapped for TCP (1) or UDP (0): NAT-PMP's, else UPnP's,
  // else 0.
  static uint16_t GetMappedPort(int protocol);

  // The agent's external IPv4 address as port mapping reports it: kept
  // unless unset or private; an authoritative report replaces a different
  // address and confirms it, another is ignored once one is confirmed. Any
  // thread (NAT-PMP reports from the service thread).
  static void ReportExternalAddress(const SockAddr& address, bool authoritative);
  // The address kept (unset when none) and whether it is confirmed.
  static SockAddr GetExternalAddress(bool* confirmed = nullptr);
  // The external address a gateway named (UPnP), kept as text unless it is
  // the any-address or a local one; fromMapping marks it as learnt from port
  // mapping. Any thread.
  static void SetExternalAddress(const SockAddr& address, bool fromMapping);
  // The text kept ("" when none) and whether port mapping gave it.
  static std::string GetMappedExternalAddress(bool* fromMapping = nullptr);
  // The gateway's names, for the status display. Any thread.
  static void SetRouterInfo(const std::string& friendlyName, const std::string& manufacturer,
                            const std::string& modelName, const std::string& modelNumber);
  static std::string GetRouterInfo();

  // One step of the shutdown; the first marks the session as shutting down
  // and removes the port mappings. A mask of what is still pending: 2 the
  // removal of the mappings, 4 usage-statistics uploads; 0 when nothing is.
  static int32_t VrShutdown();
  // VrShutdown every 50 ms until nothing is pending ("Torrent session
  // shutdown: done waiting") or 10 s have passed, then StopNetwork.
  static Coroutine ShutdownAndWait(CoUtil::Scheduler& scheduler);

  // ---- Seams for tests: the port mappers (null: the process's) and the
  // pause between two shutdown polls (null: 50 ms of sleep).
  static void UsePortMappers(Upnp* upnp, NatPmp* natPmp);
  static void UseShutdownPause(std::function<void()> pause);

 private:
  // Pools paused, listeners and port mappers closed, then a wait of up to
  // 30 core seconds for every pool to become idle.
  static Coroutine SuspendNetworkServices(CoUtil::Scheduler& scheduler);
};
