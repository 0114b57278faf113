#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/PacketCapture.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

// Two or three built agents on one machine, inside a network namespace of the
// test's own with only loopback up, so that each test has its ports, its
// firewall counters and its capture to itself and CTest can run them side by
// side. Each member has a storage folder, a synced folder and a configuration
// file in the group's work folder; every start logs to a file of its own.
class AgentGroup {
 public:
  struct Member {
    std::string name;
    int port = 0;
    std::string storage;  // --storage
    std::string folder;   // the synced folder
    std::string config;   // sync.conf
    std::string netns;    // the named network namespace it runs in ("": the group's)
    std::vector<std::string> extraArguments;  // after the usual ones, at every start
    // Words in front of the program at every start (inside its namespace):
    // a program that sets up what the agent runs in and then runs the rest.
    std::vector<std::string> launcher;
    // Started without --log, as a user in a terminal starts it: the log
    // goes to standard error, which Output holds.
    bool logOnStandardError = false;
    int starts = 0;
    std::unique_ptr<RunningProgram> program;

    std::string LogPath(int start) const;
    // The log of the start (0: the newest).
    std::string Log(int start = 0) const;
    // What the start (0: the newest) wrote to standard output and error.
    std::string Output(int start = 0) const;
    // The peer id its newest log names as its own; "" before it does.
    std::string OwnId() const;
    // The periodic scans its newest log has finished.
    int Scans() const;
    // The address of its newest log's first report of the peer (id) over the
    // transport ("Found peer", or "peer ... now at" once it was found); ""
    // before there is one.
    std::string FoundAt(const std::string& id, const std::string& transport) const;
    // The addresses of all those lines, in log order.
    std::vector<std::string> FoundAll(const std::string& id, const std::string& transport) const;
  };

  // What a member's sync.conf says beyond what every member has (no console
  // client, TCP tunnels with the pre-shared-key ciphers, rescans every 5 s).
  struct FolderConfig {
    // Empty: no folder (the member keeps the shares its sync.dat holds).
    std::string secret;
    std::vector<std::string> knownHosts;  // "127.0.0.1:<port>"
    // JSON members added at the top level and in the folder, each with a
    // leading comma (", \"key\": value").
    std::string extraTop;
    std::string extraFolder;
    std::string tunnelProtocols = "tcp";
    bool searchLan = false;
    // The folder announces itself to the trackers of "folder_config".
    bool useTracker = false;
    // The folder may reach its peers through the relay of "folder_config".
    bool useRelay = false;
    // The management server's "host" (nothing listens on the default).
    std::string managementServer = "127.0.0.1:8443";
  };

  // The agent program; the namespace is entered here, so construct the group
  // before anything opens a socket. Fails the test when that is impossible.
  explicit AgentGroup(std::string program);
  ~AgentGroup();
  AgentGroup(const AgentGroup&) = delete;
  AgentGroup& operator=(const AgentGroup&) = delete;

  bool Ready() const { return ready_; }
  const TempFolder& Work() const { return work_; }

  // A member with its folders made, listening on its own port; with netns,
  // it runs in that named network namespace (NetTopology's) instead of the
  // group's, where the group's counters and capture do not see it.
  Member& Add(const std::string& name, const std::string& netns = "");
  void WriteConfig(Member& member, const FolderConfig& config) const;

  // Starts the member (its next log file); false when it ended at once.
  bool Start(Member& member);
  // SIGTERM and the orderly shutdown; the exit code.
  int Stop(Member& member);
  // SIGKILL; false when it was not running.
  bool Kill(Member& member);
  // Waits until the newest log holds text or the member ended; true when it
  // holds it.
  bool WaitForLog(Member& member, const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(45));

  // From now on this test program and everything it starts (members and
  // reference clients alike) resolve names through an /etc/hosts holding
  // hosts: a mount namespace of the program's own, private so that nothing
  // reaches the machine's, with the file bind-mounted over /etc/hosts
  // until the group goes, and a second loopback address so that name
  // look-ups find IPv4 configured. For services addressed by names that
  // only the test's loopback answers.
  bool UseHosts(const std::string& hosts);

  // Drops every datagram to the LAN discovery's port (multicast and
  // broadcast pings alike) in the group's namespace, so that members find
  // each other only through their known hosts, trackers or relays.
  bool DropLanDiscovery();

  // Drops what member "from" sends to member "to" beyond kibPerSecond, on
  // either's port, so that a transfer between the two takes its time.
  bool LimitRate(const Member& from, const Member& to, int kibPerSecond);
  // Lifts the limits LimitRate set.
  bool LiftRateLimits();

  // Firewall counters of the bytes between the members' ports, one per
  // direction (the namespace holds only the group's agents, so a packet to or
  // from a member's port is between members).
  bool StartCounting(const std::vector<const Member*>& members);
  // The IP bytes sent to member "to" from the others, as counted since
  // StartCounting or the last ResetCounters.
  uint64_t BytesTo(const Member& to) const;
  void ResetCounters() const;

  // A capture of every packet on loopback into path, until StopCapture
  // (which first lets tcpdump write what it has been given).
  bool StartCapture(const std::string& path);
  void StopCapture();

  // "" when the two folders hold the same tree outside ".sync": the same
  // names (diff -r), the same contents (sha1sum of every file) and the same
  // modification times; else what differs. Files that differ in size or
  // modification second are found without the full comparison.
  static std::string FolderDifference(const std::string& left, const std::string& right);
  // sha1sum's lines ("<sha1>  ./<path>") of every file in the folder outside
  // ".sync", in name order.
  static std::string FileSums(const std::string& folder);
  // sha1sum's lines of every file the folder's archive keeps.
  static std::string ArchiveSums(const std::string& folder);

 private:
  const std::string program_;
  TempFolder work_;
  // The agents' TMPDIR, so that nothing they or their scripts leave there
  // outlives the test.
  TempFolder temporary_;
  ScopedEnv tmpdir_;
  TempFolder home_;
  ScopedEnv homeEnv_;
  ScopedEnv noDaemon_;
  ScopedEnv debugLog_;
  bool ready_ = false;
  bool hostsMounted_ = false;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<const Member*> counted_;
  std::unique_ptr<PacketCapture> capture_;
};
