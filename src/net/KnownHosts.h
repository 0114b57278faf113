#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/util/SockAddr.h"

class BencStreamWriter;
class BencodedDict;
class DnsRequest;
class RunContext;

// A folder's known hosts: peers' addresses an administrator typed in as
// host:port pairs, so that the folder reaches peers nothing else finds. Each
// host is resolved through the DNS resolver at most once a minute, and its
// resolved addresses are offered to the folder's discovery every second
// while the use flag ("use_known_hosts", kept in the transfer's record) is
// on. Owned by its transfer (the speed test keeps one of its own).
//
// Threads: core thread; a host's look-up runs on the resolver's worker and
// completes on the core thread. A host's completion reaches it only while
// the host exists.
class KnownHosts {
 public:
  // The discovery's AddPeerByAddress: makes a peer candidate of an address
  // that no discovery peer has yet.
  using AddPeerByAddress = std::function<void(const SockAddr&)>;

  // Separators between entries of a text, as the pattern has them.
  static constexpr const char* kSeparators = ",;/|!% \t\n\v\f\r";
  // Longer pieces between separators are skipped: no host name is that long,
  // and the text comes from the console and the API.
  static constexpr size_t kMaxPieceLength = 1024;
  // A host is resolved again only when more than this many seconds passed.
  static constexpr int64_t kResolveSpacing = 60;

  class Host {
   public:
    Host(std::string host, uint16_t port);
    // Cancels the pending look-up.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Starts a look-up when more than a minute passed since the last start
    // (by the core clock); its completion replaces the addresses and sets
    // resolved, or on failure clears resolved and keeps the addresses.
    void Resolve(const std::shared_ptr<RunContext>& context);
    // A look-up now, whose success offers each address to the discovery;
    // the host's own addresses, flag and time stay as they are.
    void ResolveAndAdd(const std::shared_ptr<RunContext>& context, AddPeerByAddress add);

    const std::string& GetHost() const { return host_; }
    uint16_t GetPort() const { return port_; }
    const std::set<SockAddr>& GetAddresses() const { return addresses_; }
    bool IsResolved() const { return resolved_; }
    int64_t GetLastResolutionTime() const { return lastResolution_; }
    const std::shared_ptr<DnsRequest>& GetPendingRequest() const { return request_; }
    // The owner's second (core clock) at which the host last answered, or
    // at which the owner first looked; 0 before it looked.
    int64_t GetLastAnswer() const { return lastAnswer_; }
    void SetLastAnswer(int64_t second) { lastAnswer_ = second; }
    // Offers each of addresses to add, but those of a family the network
    // settings turned off (IPv6 under net.disable_ipv6), which the host
    // reports once, with the reason.
    void Offer(const std::set<SockAddr>& addresses, const AddPeerByAddress& add);
    // Whether the host is an address of such a family (then it is not
    // looked up, and reported as Offer reports it).
    bool IsDisabledLiteral();

   private:
    void ReportDisabled(const SockAddr& address);
    void Submit(const std::shared_ptr<RunContext>& context, std::shared_ptr<DnsRequest> request);

    std::string host_;
    uint16_t port_;
    std::set<SockAddr> addresses_;
    bool resolved_ = false;
    bool reportedDisabled_ = false;
    int64_t lastResolution_ = 0;
    int64_t lastAnswer_ = 0;
    std::shared_ptr<DnsRequest> request_;
    // Look-ups replaced by a newer one are not cancelled; their completions
    // find the host through this token and stop once it is gone.
    std::shared_ptr<Host*> self_ = std::make_shared<Host*>(this);
  };

  explicit KnownHosts(std::shared_ptr<RunContext> runContext);
  ~KnownHosts();

  bool IsUsed() const { return used_; }
  void SetUsed(bool used) { used_ = used; }

  // Replaces the list with the host:port entries found in text (the
  // transfer setting folder_defaults.known_hosts); an entry already listed
  // with the same host text and port is taken once.
  void SetHostsFromText(const std::string& text);
  // Appends a host. A port of 0 or above 65,535 is logged and skipped
  // (false).
  bool Add(const std::string& host, int64_t port);
  // Appends the host of one "host:port" entry of a configuration file's
  // list, split at the last ':' outside brackets; "[v6 address]:port" gives
  // the address without its brackets. The port is read as a decimal number
  // (0 when it is none). An entry that gives no host or a port out of range
  // is logged as given and skipped (false).
  bool AddEntry(const std::string& entry);
  void Clear();
  // "host:port" of each entry, in list order.
  std::vector<std::string> GetHostStrings() const;
  const std::vector<std::unique_ptr<Host>>& GetHosts() const { return hosts_; }

  // The transfer's per-second step: with the use flag on, resolves each host
  // when due and offers the addresses of each resolved one.
  void Refresh(const AddPeerByAddress& add);
  // Every host looked up at once, whatever the flag and spacing.
  void ResolveAndAddAll(const AddPeerByAddress& add);

  // "use_known_hosts" inside the caller's open record.
  void Save(BencStreamWriter& writer) const;
  // "use_known_hosts" of the record (absent: not used).
  void Load(const BencodedDict& record);

 private:
  void AddFromPiece(const std::string& piece);
  bool Has(const std::string& host, int64_t port) const;

  std::shared_ptr<RunContext> runContext_;
  // By pointer: a host's address is what its look-ups come back to.
  std::vector<std::unique_ptr<Host>> hosts_;
  bool used_ = false;
};
