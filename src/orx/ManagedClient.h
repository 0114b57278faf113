#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/SyncCoreListener.h"
#include "core/ErrorInfo.h"
#include "core/SyncConfig.h"
#include "crypto/Secrets.h"
#include "logging/LogThrottle.h"
#include "net/SyncMessageSocket.h"
#include "net/Transport.h"
#include "net/util/ConfigAddress.h"
#include "net/util/SockAddr.h"
#include "orx/JobPath.h"
#include "orx/MCEventHandler.h"
#include "orx/ManagedClientContext.h"
#include "orx/PolicyJobEntry.h"
#include "orx/TimeTrigger.h"
#include "orx/marlund-cpu/IServerMsgCallback.h"
#include "util/BencEntity.h"

class BaseMCRealtimeDataSession;
class BaseTransfer;
class BencStreamWriter;
class BencodedDict;
class DataPipe;
class EncryptHandler;
class EventsSocket;
class MCActionsHandler;
class TransferEventsArchiveController;
class HttpClientConnection;
class HttpRequest;
class TransferSettings;
class FolderConfig;
namespace RelayServer {
class Server;
}
class RunContext;
struct TransferStats;

// The agent's one client of the management console. The core manager makes
// it when the configuration names a console, initialises it from sync.dat's
// "ORX", saves its context back and releases it at its own end. It keeps one
// TLS link to the console (every address dialled at once each cycle),
// frames JSON messages both ways with delivery confirmation, registers and
// is approved, pins the console's certificate, reports status as
// differences and applies the console's policies.
//
// Threads: core thread only (it is a core listener), except the command-line
// address and the external address, which any thread reads under a lock of
// their own.
class ManagedClient : public SyncCoreListener,
                      public std::enable_shared_from_this<ManagedClient>,
                      public MarlundCpu::IServerMsgCallback {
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

  // The bits of a policy step's outcome.
  enum ApplyStatus : int {
    APPLY_FAILED = 1,
    APPLY_DONE = 2,
    APPLY_NETWORK_CHANGED = 4,
    APPLY_REPORT_LATER = 8,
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

  using ServerAddresses = ManagedClientServerAddresses;

  // One target of a connection cycle. Ordered by transport, then by the
  // address's host text; the recovery flag is not part of the order.
  struct ConnectionTarget {
    ConfigAddress address;
    TRANSPORT transport = TRANSPORT::TCP;
    bool recovery = false;
    bool operator<(const ConnectionTarget& other) const;
  };
  using TargetSet = std::set<ConnectionTarget>;

  // The console link: the attempts of the running cycle and the live link.
  class Socket : public SyncMessageSocket::Listener {
   public:
    using SocketPtr = std::shared_ptr<SyncMessageSocket>;
    struct Attempt {
      SocketPtr socket;
      ConnectionTarget target;
      // The relay server's SOCKS tunnel the link runs over; null when dialled.
      const DataPipe* via = nullptr;
      // Core monotonic second the attempt began.
      int64_t started = 0;
    };
    // An attempt not up by then (a console that takes the connection and
    // never completes the handshake) is dropped like a refused one.
    static constexpr int64_t kAttemptSeconds = 30;

    explicit Socket(ManagedClient* owner) : owner_(owner) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    void Connect(const TargetSet& targets);
    void ConnectTarget(const ConnectionTarget& target);
    // The console's link built on the relay server's SOCKS tunnel pipe,
    // which it then owns: TLS above it, the message socket on top.
    void ConnectVia(DataPipe* pipe);
    // Drops the live link and every pending attempt.
    void Reset();
    // Drops the attempts older than kAttemptSeconds at core second now;
    // when that leaves the cycle none, the client learns its link is lost.
    void DropStalledAttempts(int64_t now);
    bool IsConnected() const { return current_.has_value(); }
    SyncMessageSocket* Current() const { return current_ ? current_->socket.get() : nullptr; }
    const std::optional<Attempt>& CurrentAttempt() const { return current_; }
    size_t PendingCount() const { return pending_.size(); }
    uint32_t CycleCounter() const { return cycleCounter_; }
    void IncrementCycleCounter() { ++cycleCounter_; }
    int64_t MessageTimeout() const { return messageTimeout_; }
    void SetMessageTimeout(int64_t seconds) { messageTimeout_ = seconds; }

    void OnSocketConnected(SyncMessageSocket* socket) override;
    void OnSocketMessage(SyncMessageSocket* socket, ByteVectorArenaAdapter&& message) override;
    void OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) override;

    // A new TLS chain to target (unstarted): directly, or through the relay
    // for the proxied transports.
    DataPipe* OpenDirect(const ConnectionTarget& target);
    DataPipe* OpenViaRelay(const ConnectionTarget& target);

   private:
    bool TakeConnection(Attempt&& attempt);

    ManagedClient* owner_;
    std::optional<Attempt> current_;
    std::vector<Attempt> pending_;
    uint32_t cycleCounter_ = 0;
    int64_t messageTimeout_ = 900;
  };

  // The console's port when an address gives none.
  static constexpr uint16_t kDefaultServerPort = 8444;
  // What a console that stops reading can make the agent hold for it: past
  // this many unread bytes in the link's socket nothing more is queued, and
  // a link that stays so full this long is closed and dialled again.
  static constexpr uint64_t kMaxUnsentBytes = 8 << 20;
  // A reply that would be dropped past kMaxUnsentBytes is answered by a
  // short error frame naming its request instead; at most this many bytes
  // of those go past the bound until the link drains below it.
  static constexpr uint64_t kMaxStandInBytes = 1 << 20;
  static constexpr int64_t kFullLinkSeconds = 60;
  // The policy item types that are folder jobs: each makes, takes over or
  // moves a folder's root at the item's path.
  static constexpr std::array<std::string_view, 4> kFolderJobTypes = {"sync", "storage", "cache",
                                                                      "hybrid"};
  // The policy item types that are transfer jobs: by its secret's access a
  // master sending what lies at the item's path or a slave receiving into
  // it, or a job that runs scripts there.
  static constexpr std::array<std::string_view, 2> kTransferJobTypes = {"transfer", "script"};
  // The version of the user interface build the registration names.
  static constexpr const char* kUiVersion = "4.1.1.2449";

  // Keeps the normal form of address (NormalizeServerAddress); null or an
  // empty text clears it.
  static void SetCommandLineAddress(const char* address);
  // Empty when none is set.
  static std::string GetCommandLineAddress();

  // The agent's external address as the console reported it; the
  // any-address while the console has reported none. Any thread.
  static void SetExternalAddress(const SockAddr& address);
  static SockAddr GetExternalAddress();

  static const char* GetStateName(uint32_t state);

  explicit ManagedClient(std::shared_ptr<RunContext> runContext);
  ~ManagedClient() override;
  ManagedClient(const ManagedClient&) = delete;
  ManagedClient& operator=(const ManagedClient&) = delete;

  // Once, right after construction, under the core lock; the client must be
  // owned by a shared pointer. saved is sync.dat's "ORX" dictionary or null.
  void Init(const BencEntity* saved, std::shared_ptr<SyncConfig::ORX> section);
  // Writes "context"; the caller has opened "ORX" and closes it.
  void Save(BencStreamWriter& writer);
  // Around a network reload and at shutdown.
  void Stop();
  void Resume();

  State GetState() const { return state_; }
  const std::string& GetStateReason() const { return stateReason_; }
  const ManagedClientContext& GetContext() const { return context_; }
  const std::shared_ptr<TransferEventsArchiveController>& GetEventsArchive() const {
    return eventsArchive_;
  }
  int64_t GetPolicyId() const { return context_.policyId; }

  // ---- For the console's actions
  // The setting mc_restricted_access: the console may browse only the
  // folders storage directory.
  bool IsRestrictedAccess() const;
  // Whether path (macros allowed) is the folders storage directory or lies
  // beneath it, both judged by where they really lead (links resolved as far
  // as the path exists). False for the empty path and when no folders
  // storage directory is set.
  static bool IsPathAllowed(const std::string& path);
  // Why a local path from the console (its macros replaced) cannot be used,
  // or null: a NUL inside it, which every file call would cut the path at,
  // or a relative form, which would resolve against the process's working
  // folder.
  static const char* LocalPathProblem(std::string_view path);
  // Sends an upload of a feedback report on a new client connection; done
  // runs once, with the connection holding the response (status 0 when the
  // exchange got none). With events_connection_use_mc off in settings the
  // request goes straight out through the HTTP client pool. With it on it
  // travels a second connection to the console (of the agent's client),
  // which is told first, by an EventsSocket, to relay it to its events
  // service; in the relay-server role that connection is the next SOCKS
  // tunnel of the console. An https upload is checked against mc_ca_path
  // when set, else the system's authorities, either way. Empty when no
  // connection was made (no client, no live console link outside the
  // relay-server role, a paused pool). Core thread or under the core lock.
  static std::shared_ptr<HttpClientConnection> OpenEventsConnection(
      HttpRequest&& request, std::function<void(HttpClientConnection*)> done,
      const std::string& token, const TransferSettings& settings);
  // The connection of an events upload with the request queued on it: on
  // its own pool when pipe is null (it connects by itself), else on pipe's
  // pool above an HTTPS pipe for an https request, the caller binding pipe
  // below and starting the chain. Empty on a paused pool.
  static std::shared_ptr<HttpClientConnection> MakeEventsHttpConnection(
      HttpRequest&& request, std::function<void(HttpClientConnection*)> done, DataPipe* pipe,
      const std::string& caLocation);
  // An EventsSocket above a new TLS connection to the target of the live
  // console link (unstarted, owned by the caller); null without a live link.
  EventsSocket* OpenEventsSocketDirect(const std::string& token);
  // The relay-server role's upload: the HTTP chain above an EventsSocket
  // above a console TLS pipe that the relay server attaches to the next
  // SOCKS tunnel of the console it validated. Empty on a paused pool.
  std::shared_ptr<HttpClientConnection> OpenEventsSocketViaRelayServer(
      RelayServer::Server* relay, const std::string& token, HttpRequest&& request,
      std::function<void(HttpClientConnection*)> done, const std::string& caLocation);
  // The events uploader's sender when no events server is set: batches as
  // console messages with delivery confirmation. It holds the client weakly:
  // once the client is gone it sends nothing and calls neither callback.
  MCEventHandler::Sender GetEventsSenderFunc();
  // The transfer of the console's job id (a decimal number), or null.
  BaseTransfer* GetTransferByJobId(const std::string& jobId) const;
  const std::shared_ptr<MCActionsHandler>& GetActionsHandler() const { return actionsHandler_; }
  const std::shared_ptr<RunContext>& GetRunContext() const { return runContext_; }
  // The reportable core errors, as the status and the detailed information
  // list them.
  void SerializeCoreErrors(BencodedList& errors);
  // The statistics block of a transfer's record, or of the core's totals:
  // "eta", "diff", "speed", "transferred", "indexed", "bytesDeduplicated",
  // "filesScanned", "connections", "priorityPeersUploadComplete".
  static void SerializeTransferStats(BencodedDict& dict, const TransferStats& record);
  // The transfer's "errors" list: its active reported errors and warnings
  // that carry an error code, with "code", "updateTime", "id", a non-empty
  // "description", and "data" for a tracker connection error's details.
  static void WriteFolderErrors(BaseTransfer& transfer, BencodedDict& dict);
  // The statistics report's dictionary over the last window seconds (at
  // least 1): "cpu", "mem", "up", "dn", "mtl", "ntl" and "d" with drives.
  static BencEntity BuildStatsReport(int64_t window);

  // The console's realtime data sessions by source (byte order).
  using RealtimeSessions = std::map<std::string, std::shared_ptr<BaseMCRealtimeDataSession>>;
  RealtimeSessions& GetRealtimeSessions() { return realtimeSessions_; }
  // Each session's tick, and the removal of those no longer valid; the
  // one-second work runs it while connected.
  void TickRealtimeSessions();
  // Fresh data to every folder scan session now, outside its interval: a
  // scan the console asked for was taken up.
  void SendFolderScanSessionsNow();

  // ---- Console events (ManagedClientEvents.cpp)
  // The console's "event" message: "transfer_completed" completes a transfer
  // job, "scanTransferPath" scans a folder or one path of it, both through
  // the folder's files controller queue. False, with nothing changed, for a
  // message without "event", another event, an unknown id, a transfer of the
  // wrong kind or a path to scan that leaves the folder.
  bool ProcessEvent(const BencodedDict& message);
  // The transfer the console names by its folder id text; deletion-pending
  // ones are gone for it.
  static BaseTransfer* FindTransferByFolderId(const std::string& folderId);
  // The relative path a scan may take in normal form ("a//b/" is "a/b",
  // "." components dropped), or nothing for an absolute path or one with a
  // ".." component.
  static std::optional<std::string> NormalizeScanPath(const std::string& path);

  // Where messages go instead of the console link, whatever the state: the
  // class tests record them. Empty: the link.
  using MessageSink = std::function<void(const BencodedDict& message)>;
  void SetMessageSink(MessageSink sink) { messageSink_ = std::move(sink); }

  // ---- Connection
  bool EnsureConnection();
  bool CreateConnection();
  bool WaitForIncomingConnection();
  void ScheduleConnectionCheck(bool now);
  void OnConnectionEstablished(SyncMessageSocket* socket);
  void OnConnectionLost(SyncMessageSocket* socket, const DataPipeError& error);
  // The relay server hands over the console's SOCKS link (relay-server role).
  void ConnectVia(DataPipe* pipe);
  void RetryHeldHandOver();
  void ReleaseHeldHandOver();
  // A new TLS handler for one attempt, pinned as the client's state says;
  // host is the console's name that a CA-checked certificate must carry.
  std::unique_ptr<EncryptHandler> MakeTlsHandler(const std::string& host) const;
  // The configured console's host without port: the name the console's
  // certificate carries on links that reach it through someone else.
  std::string ConsoleHostName() const;
  // The targets of the next cycle, for a cycle counter.
  TargetSet BuildTargets(uint32_t cycleCounter) const;

  // ---- Addresses
  void SetServerAddress(const SyncConfig::ORX& section);
  bool SetManagementServer(std::string& text);
  void ResetServer(const std::string& text);
  void OnServerChanged();
  std::string GetManagementServerAddress() const;
  std::string ExpandManagementHost(const std::string& text) const;
  void RememberConnectedAddress(SyncMessageSocket* socket);
  int ProcessConnectivitySettings(const BencodedDict& settings, int64_t policyId, int status);
  // The console's "trackers", "relays" and "push_proxies": address groups
  // by service name, host names unresolved until they are applied.
  using ServicesMap = std::map<std::string, std::vector<std::vector<ConfigAddress>>>;
  // Resolves the host names of the services map, then runs completion (at
  // once when there are none) with the DNS error and the resolved copy;
  // returns the completion's status when it ran at once, else -1.
  int UpdateServicesAddresses(std::function<int(int32_t error, const ServicesMap&)> completion);
  int OnServicesAddressesResolved(int32_t error, const ServicesMap& services, int64_t policyId,
                                  int status, bool report);
  // Makes the resolved services the agent's default folder configuration
  // (or removes it when all three are empty); APPLY_DONE or
  // APPLY_NETWORK_CHANGED.
  int ApplyConnectivitySettings(const ServicesMap& services);
  const std::shared_ptr<FolderConfig>& GetConnectivityConfig() const { return connectivityConfig_; }
  void SetEventsServers(const std::vector<std::string>& urls);
  uint32_t GetPingInterval() const { return pingInterval_; }

  // ---- Protocol
  std::string SendMessage(BencodedDict& message, bool confirm);
  // A frame answering a console's request: past the link's unread bound it
  // is answered by a short error naming the request, never dropped silently.
  void SendReply(BencodedDict& message);
  std::string SendJsonMessage(const std::string& json, bool confirm);
  std::string SendMessageWithConfirmation(const std::string& json,
                                          std::function<void(const BencodedDict*)> onConfirm,
                                          std::function<void()> onFailure);
  void SendPing();
  void ProcessMessage(const uint8_t* data, size_t length);
  void ProcessConfirm(const BencodedDict& message);
  void CheckConfirmations();
  void SetState(State state, const std::string& reason);
  size_t PendingConfirmationCount() const { return confirmations_.size(); }

  // ---- Registration
  void SendRegistration();
  void SerializeAgentSettings(BencodedDict& settings) const;
  bool ProcessStatus(const BencodedDict& message);
  bool ProcessAuthStatus(const BencodedDict& message);
  void OnAuthApproved(const BencodedDict& message);
  void OnAuthPending(const BencodedDict& message);
  void OnAuthDeclined(const BencodedDict& message);
  bool PinServerFingerprint();
  // An agent let in by its bootstrap token has no pin yet: the console that
  // first approves it or sends it a policy is pinned, so that every later
  // link must present the same certificate. False when the link shows no
  // certificate to pin (nothing is then taken from that console).
  bool PinFirstConsole();
  void PrepareConnection();
  void RenewConnection();

  // ---- Status
  void SendStatus(bool full, BaseTransfer* transfer);
  void SendStatusDiff(BencEntity& status);
  void SendResources();
  // The statistics report, while agent_stats_update_interval is not 0 and
  // the session statistics are collected.
  void SendStats();
  void SendTags();
  void MarkTransferForStatus(BaseTransfer* transfer);

  // ---- Policy
  void ResolvePolicyReferences(BencodedDict& policy);
  bool ApplyPolicy(BencodedDict& policy);
  bool ReapplyPolicy();
  int ApplyAdvancedSettings(const BencodedDict& settings);
  int ApplyPolicyTags(const BencEntity& tags);
  void UpdateTagMacros();
  void ReportPolicyResult(int64_t policyId, int status);
  bool RereadConsoleAddresses();
  int ApplyFoldersSection(const BencodedDict& folders, const BencodedDict* scripts, int64_t ts);

  // ---- Policy jobs (ManagedClientJobs.cpp, ManagedClientFolderJobs.cpp)
  using PolicyJobs = std::vector<std::pair<ByteVector, std::shared_ptr<PolicyJobEntry>>>;
  int ApplySharesList(const std::vector<const BencEntity*>& items, const BencodedDict* scripts,
                      int64_t ts);
  int ApplyPolicyJobs(const PolicyJobs& jobs, const BencodedDict* scripts);
  // No job stays pending after an application: nothing to retry, and the
  // list is always empty.
  int RetryPendingJobs() { return APPLY_DONE; }
  const PolicyJobs& GetPolicyJobs() const { return pendingJobs_; }
  JobPath ResolveJobPath(const PolicyJobEntry& entry, const BaseTransfer* existing) const;
  // True when the transfer was removed so that the job is made anew.
  bool RecreateOnNewStartId(BaseTransfer* transfer, const BencodedDict& item);
  // A job's path under restricted access: IsPathAllowed, and never cloud
  // storage; any path without the restriction.
  bool IsJobPathAllowed(const std::string& path) const;
  // The history records of a job's failures: one per job id and code a
  // minute.
  bool ShouldReportJobError(const std::string& jobId, SYNC_ERROR code) const;
  void RecordJobError(const std::string& jobId, SYNC_ERROR code);
  // The one-second upkeep of those records: a code recorded more than 60
  // seconds before now is forgotten, and a job left without codes goes.
  void ForgetExpiredJobErrors(int64_t now);
  size_t JobErrorRecordCount() const;
  // origin 0: a policy job; 1: a folder of the scripted command processor.
  // Who asks for a folder job: the policy, or the scripted command
  // processor, whose folders are of their own kind.
  static constexpr int32_t kOriginPolicy = 0;
  static constexpr int32_t kOriginCommandProcessor = 1;
  int ApplyFolderJob(PolicyJobEntry& entry, int32_t origin);
  int RelocateFolder(BaseTransfer* folder, const std::shared_ptr<FolderKey>& key,
                     const std::string& path, const BencodedDict* preferences);
  void ApplyFolderPreferences(BaseTransfer* transfer, const BencodedDict* preferences);
  bool CheckPathConflict(PolicyJobEntry& entry, const BaseTransfer* existing,
                         const std::string& path);
  // Transfer and script jobs (ManagedClientTransferJobs.cpp).
  int ApplyTransferJob(PolicyJobEntry& entry, const BencodedDict* scripts);
  std::pair<int, BaseTransfer*> AddNewTransferJob(PolicyJobEntry& entry, const JobPath& path,
                                                  const BencodedDict* scripts, SYNC_ERROR& code,
                                                  std::string& text);
  static bool JobHasScripts(const BencodedDict& item, const BencodedDict* scripts);
  static bool JobHasPreMoveScript(const BencodedDict& item, const BencodedDict* scripts);
  // A command-processor job; 0, or 1 when it cannot be.
  int ApplyWorkflowJob(PolicyJobEntry& entry, const BencodedDict& item);
  // An error of one folder or job for the console, as a status report of
  // that folder alone (key may be null). Only while CONNECTED.
  // A job the policy asks for and this agent cannot make: logged, kept as the
  // entry's last error and reported to the console; APPLY_FAILED.
  int RefuseJob(PolicyJobEntry& entry, const std::string& jobId, SYNC_ERROR code,
                const std::string& text);
  void SendErrorMessage(const FolderKey* key, const std::string& folderId, SYNC_ERROR code,
                        const std::string& text);

  // ---- Clusters (ManagedClientClusters.cpp)
  // The witness message of a cluster's election term; only while
  // CONNECTED, without delivery confirmation.
  void SendElectLeader(const std::string& clusterText, uint32_t elv, uint64_t clv,
                       int64_t lifetime);
  // A cluster's lead changed: the status report goes at the next second
  // (nothing while not configured).
  void RequestStatusSoon();
  // "clusters" of a status report: each live "ha" cluster that serves a
  // transfer, under its name, with "cl_role" and, while it leads, "clv" and
  // "elv".
  static void SerializeClusters(BencodedDict& clusters);

  // ---- Core listener
  void OnSecondsTick(time_t now) override;
  void OnPaused() override;
  void OnResumed() override;
  void OnDeviceNameChanged(const std::string& oldName, const std::string& newName) override;
  void OnPolicyReapplyRequested() override;
  void OnAgentTagsChanged(const AgentTags& tags) override;
  void OnTransferStateChanged(BaseTransfer* transfer) override;
  void OnTransferRemoved(BaseTransfer* transfer) override;
  void OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) override;
  void OnTransferWarningAdded(BaseTransfer* transfer,
                              const std::shared_ptr<BaseError>& item) override;
  void OnTransferWarningUpdated(BaseTransfer* transfer,
                                const std::shared_ptr<BaseError>& item) override;
  void OnTransferWarningRemoved(BaseTransfer* transfer,
                                const std::shared_ptr<BaseError>& item) override;
  void OnTransferEventsLogArchived(const std::string& transferId, const std::string& path) override;

  // ---- Command processor
  void SendServerMessage(BencodedDict& message) override;
  BaseTransfer* AddSyncFolder(const std::shared_ptr<FolderKey>& key,
                              const BencodedDict& entry) override;

 private:
  struct DeliveryConfirmation {
    int64_t deadline = 0;
    std::function<void(const BencodedDict*)> onConfirm;
    std::function<void()> onFailure;
  };

  // The registration window: registering and not yet approved.
  bool InRegistrationWindow() const;
  bool IsStoredPolicyEmpty() const;
  bool IsMessageAllowedToSend(std::string_view type) const;
  bool IsMessageAllowedBeforeApproval(std::string_view type) const;
  // SendMessage that says whether the frame was handed to the socket.
  bool SendMessageChecked(BencodedDict& message, bool confirm, std::string* id, bool reply = false);
  int64_t MessageTime() const;
  void FailAllConfirmations();
  void EnsureClientToken();
  void Dispatch(BencodedDict& message, const std::string& type);
  void ForgetAppliedPolicy();
  // False when the frame was not handed to the socket: no link, or a link
  // whose socket holds more than kMaxUnsentBytes the console has not read
  // (the frame is dropped and counted; events stay cached for a later try).
  // A reply (reply set: the message it was written from) gets a stand-in.
  bool SendFrame(const char* buffer, size_t size, const BencodedDict* reply = nullptr);
  // Closes a link that the console has not read for kFullLinkSeconds.
  void CheckFullLink(int64_t now);
  // The bytes of frames sent on the live link that have not left the
  // process: still on their way to the TLS layer, or in the socket's queue.
  uint64_t LinkBacklog(SyncMessageSocket* socket);
  void SerializeTransfer(BaseTransfer* transfer, BencodedDict& entry);
  void ReadReportIntervals();
  void StateDump(int64_t now);
  std::string Prefix() const;

  std::shared_ptr<RunContext> runContext_;
  int64_t driveId_ = -1;
  State state_ = NOT_CONFIGURED;
  std::string stateReason_;
  Socket socket_{this};
  std::set<std::string> changedTransfers_;
  std::shared_ptr<MCEventHandler> eventHandler_;
  std::shared_ptr<SyncConfig::ORX> section_;
  int32_t lastConsoleError_ = 0;
  int64_t lastStateDump_ = 0;
  int64_t lastPolicyRecheck_ = 0;
  uint32_t pingInterval_ = 300;
  std::map<std::string, DeliveryConfirmation> confirmations_;
  uint64_t confirmationCounter_ = 0;
  std::shared_ptr<MCActionsHandler> actionsHandler_;
  ManagedClientContext context_;
  uint64_t cyclesStarted_ = 0;
  // Frames dropped on a full link since the start, and the core second the
  // live link was first seen full (0 while it is not).
  uint64_t droppedFrames_ = 0;
  int64_t fullSince_ = 0;
  // The link the count of bytes sent is for (compared, never followed).
  const SyncMessageSocket* backlogSocket_ = nullptr;
  uint64_t linkSentBytes_ = 0;
  LogThrottle droppedLine_{10000};
  // Bytes of stand-in error frames sent past kMaxUnsentBytes since the link
  // last held less.
  uint64_t standInBytes_ = 0;
  uint64_t standInFrames_ = 0;
  LogThrottle standInLine_{10000};
  OneShotTimeTrigger connectionCheck_{30, 0};
  TimeTrigger statusTrigger_{5, 0};
  TimeTrigger fullStatusTrigger_{180, 0};
  TimeTrigger resourcesTrigger_{60, 0};
  TimeTrigger statsTrigger_{5, 0};
  bool awaitingApproval_ = false;
  uint64_t coreStateConnection_ = 0;
  bool coreStateConnected_ = false;
  std::unordered_map<std::string, BaseTransfer*> folderIndex_;
  std::vector<std::pair<std::string, std::string>> tagMacros_;
  BencEntity lastStatus_{BENC_DICT};
  BencEntity lastResources_{BENC_DICT};
  int64_t policyConsoleTime_ = 0;
  int64_t policyReceiptTime_ = 0;
  int64_t lastApplication_ = 0;
  std::shared_ptr<TransferEventsArchiveController> eventsArchive_;
  bool archiveScanStarted_ = false;
  // A SOCKS hand-over that came while a link was live or being made: tried
  // again at the next one-second tick (owned until then).
  DataPipe* heldHandOver_ = nullptr;
  ServicesMap services_;
  // The console's trackers, relays and push proxies as a folder
  // configuration; its relays are also recovery targets of the link.
  std::shared_ptr<FolderConfig> connectivityConfig_;
  // The transfers the policy's jobs made, by the console's job id.
  std::unordered_map<std::string, BaseTransfer*> transfersByJobId_;
  // Job id to code to the monotonic second its history record went out.
  std::map<std::string, std::map<SYNC_ERROR, int64_t>> jobErrors_;
  PolicyJobs pendingJobs_;
  RealtimeSessions realtimeSessions_;
  MessageSink messageSink_;
  // What the last failed move of a folder gave.
  ErrorInfo relocationError_;
  SYNC_ERROR relocationCode_ = SE_NO_ERROR;
};

// The normal text form of a console address: a numeric IPv4 or IPv6 address
// (an IPv6 one with its port in brackets) as address and port, anything else
// as host and port; kDefaultServerPort when the text gives no port. An empty
// text stays empty.
std::string NormalizeServerAddress(std::string_view text);

// The console address start-up puts into the configuration's console
// section: the configured text in normal form, else the `server` option's.
std::string SelectManagementServerText(const char* commandLineServer,
                                       const std::string& configured);
