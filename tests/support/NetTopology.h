#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/RunTool.h"
#include "support/TempFolder.h"

// Packets and bytes an nftables counter has seen; read false when the
// counter could not be listed.
struct NftCounts {
  bool read = false;
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// The pids of what runs in a named network namespace.
std::vector<pid_t> NetNamespacePids(const std::string& name);
// True while pid names a process that has not ended (a zombie has ended:
// what the vde tools leave with an init that does not reap them).
bool ProcessRunning(pid_t pid);

// Several networks of one test's own, as root: named network namespaces
// "qmnet<pid>-<label><n>-<node>" (CTest runs tests side by side, each in its
// own process), one per host, per router and per segment, where a segment's
// namespace holds the bridge "br0" of its subnet 10.0.<segment's number>.0/24
// or of the /24 it is given (inside these namespaces only). Hosts join a bridge
// through a veth pair ("eth0" on the host's side, the host's name on the
// bridge's: node names stay within 12 characters), numbered .10 upwards
// (and, when asked, with an IPv6 address of the same number on the
// segment's fd00:0:<n>::/64, which routers do not route); a router takes .1
// on each segment it joins and is every such host's default route. A
// host's wire can go through a delay (Debian's vde switch and wirefilter
// between two tap devices in the segment's namespace) and lose a share of
// its packets (nftables), and nftables rules count into named counters that
// the test reads.
//
// Everything it starts is stopped by pid, and its namespaces deleted, when
// the object goes, also when the test has failed; namespaces that a test
// process which has ended left behind (one that crashed) go at the next
// start, with what still runs in them. Steps that fail fail the test and
// leave Ready() false. One test thread owns it.
class NetTopology {
 public:
  explicit NetTopology(const std::string& label);
  ~NetTopology();
  NetTopology(const NetTopology&) = delete;
  NetTopology& operator=(const NetTopology&) = delete;

  bool Ready() const { return ready_; }
  const TempFolder& Work() const { return work_; }

  // network: the first three octets of the segment's /24 ("192.168.200");
  // "" for 10.0.<segment's number>.
  void AddSegment(const std::string& segment, const std::string& network = "");
  void AddHost(const std::string& host, const std::string& segment);
  // Gives the host the IPv6 address fd00:0:<segment's number>::<its
  // number>, before AddLoss when the loss is to cover it.
  void AddIpv6(const std::string& host);
  // Joins the segments; their hosts, those there and those added later,
  // route everything else through it.
  void AddRouter(const std::string& router, const std::vector<std::string>& segments);
  // The host's wire goes through a wirefilter with these options ("-d", "25"
  // delays each way by 25 ms): the host's bridge port moves to a bridge of
  // its own with tap a, tap b joins the segment's bridge, and a vde switch
  // on tap a is plugged to tap b through the wirefilter. Waits until both
  // run.
  void DelayWire(const std::string& host, const std::vector<std::string>& wirefilterOptions);
  // Drops percent of the TCP and UDP packets that reach the host, and of
  // those that reach the other hosts (those added before) from it, on their
  // input hooks (a drop
  // on an output hook would answer the sender EPERM).
  void AddLoss(const std::string& host, int percent);

  // The full name of a node's namespace.
  std::string Namespace(const std::string& node) const;
  // A host's address, and a router's on a segment.
  std::string Address(const std::string& host) const;
  // A host's IPv6 address on its segment ("fd00:0:1::a"); "" without one.
  std::string Address6(const std::string& host) const;
  std::string RouterAddress(const std::string& router, const std::string& segment) const;
  std::string Subnet(const std::string& segment) const;  // "10.0.1.0/24"

  // The command run inside the node's namespace (the program keeps the pid
  // that `ip netns exec` had).
  std::vector<std::string> In(const std::string& node,
                              const std::vector<std::string>& command) const;
  ToolResult Run(const std::string& node, const std::vector<std::string>& command) const;

  // A rule in the node's table on its chain of the hook ("input", "output",
  // "forward") at priority: what match selects is counted into counter, then
  // verdict ("drop", "accept" or "" to go on). A chain of a higher priority
  // sees only what those before let pass; the loss rules run at -10.
  void AddCountedRule(const std::string& node, const std::string& hook, const std::string& counter,
                      const std::string& match, const std::string& verdict = "", int priority = 0);
  NftCounts Counter(const std::string& node, const std::string& counter) const;
  // Removes the rules AddCountedRule put on the node's chain of the hook at
  // priority; their counters stay, with what they counted.
  void ClearRules(const std::string& node, const std::string& hook, int priority = 0);

 private:
  struct Host {
    std::string segment;
    std::string address;
    int number = 0;  // of the address on the segment
    std::string address6;
  };
  struct Segment {
    std::string network;  // "10.0.1"
    int number = 0;       // in the order the segments were added, from 1
    int nextHost = 10;
    std::string router;  // "" while none joins it
  };

  // Runs a command in the node's namespace; a failure fails the test.
  bool Step(const std::string& node, const std::vector<std::string>& command);
  bool StepHere(const std::vector<std::string>& command);
  bool AddNamespace(const std::string& node);
  // The node's nftables table and the chain of hook at priority, once.
  bool EnsureChain(const std::string& node, const std::string& chain, const std::string& hook,
                   int priority);
  void RouteThroughRouter(const std::string& host);
  // Stops whatever runs in the namespaces (the vde processes too), then
  // deletes them.
  void TearDown();

  const std::string prefix_;
  TempFolder work_;
  bool ready_ = true;
  std::vector<std::string> nodes_;  // in the order made
  std::map<std::string, Segment> segments_;
  std::map<std::string, Host> hosts_;
  std::map<std::string, std::map<std::string, std::string>> routerAddresses_;
  std::vector<std::string> chains_;  // "<node> <chain>"
};
