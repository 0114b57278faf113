/*
 * Turns text into a list of host:port entries, looks the hosts up through DNS and hands their
 * addresses to a callback. Text reaches the list through a pattern (SetHostsFromText) or a
 * hand-written split (AddEntry); both end in Add, which checks the port. Refresh is the repeated
 * path: it starts a look-up when one is due and offers the addresses stored by an earlier success,
 * while ResolveAndAddAll makes separate look-ups that leave the stored addresses alone. Look-ups
 * finish later, so their callbacks hold a weak token of the host, not a bare pointer.
 */
#include "net/KnownHosts.h"

// Must stand before pcre2.h, which takes from it the width that maps pcre2_compile and the other
// names to their 8-bit forms.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/util/DnsResolver.h"
#include "net/util/NetworkInterfaces.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

// Group 1 the host (which may hold ':'), group 2 the port. libstdc++'s
// std::regex recurses once per character and its compiler trips GCC's
// -Wmaybe-uninitialized; PCRE2 keeps its backtracking on the heap. The
// expression reads the same in both.
constexpr char kKnownHostExpression[] = R"(([^,;/\|!%\s]+):(\d{1,5})(?:[,;/\|!%\s])?)";

// Compiled on the first call and kept for the life of the process. Null when the compilation
// failed, so callers test the result.
const pcre2_code* KnownHostCode() {
  static pcre2_code* code = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kKnownHostExpression), PCRE2_ZERO_TERMINATED,
                         0, &error, &offset, nullptr);
    if (code == nullptr) ASSERT_FAILED();
  });
  return code;
}

struct KnownHostMatchDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

constexpr int64_t kMaxPort = 65535;

}  // namespace

// ---- KnownHosts::Host

KnownHosts::Host::Host(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

KnownHosts::Host::~Host() {
  // Reaches only the newest request. Older ones may still complete, but self_ goes with the host
  // and their lock() then gives null.
  if (request_) request_->Cancel();
}

void KnownHosts::Host::Resolve(const std::shared_ptr<RunContext>& context) {
  const int64_t now = CachedMonotonicSeconds();
  // With a look-up started at second 1000, a call at 1060 returns here and one at 1061 starts the
  // next. The time is taken at the start, so a failing host waits as long as any other.
  if (now - lastResolution_ <= kResolveSpacing) return;
  lastResolution_ = now;
  std::weak_ptr<Host*> self = self_;
  Submit(context, std::make_shared<DnsRequest>(host_, port_, [self](DnsRequest& done) {
           const std::shared_ptr<Host*> host = self.lock();
           if (!host) return;
           if (done.GetError() != 0) {
             (*host)->resolved_ = false;
             return;
           }
           (*host)->addresses_ = done.GetResults();
           (*host)->resolved_ = true;
         }));
}

void KnownHosts::Host::ResolveAndAdd(const std::shared_ptr<RunContext>& context,
                                     AddPeerByAddress add) {
  std::weak_ptr<Host*> self = self_;
  Submit(context,
         std::make_shared<DnsRequest>(host_, port_, [self, add = std::move(add)](DnsRequest& done) {
           const std::shared_ptr<Host*> host = self.lock();
           // A failure changes nothing here: resolved_ and addresses_ belong to Resolve alone.
           if (!host || done.GetError() != 0) return;
           (*host)->Offer(done.GetResults(), add);
         }));
}

void KnownHosts::Host::Offer(const std::set<SockAddr>& addresses, const AddPeerByAddress& add) {
  for (const SockAddr& address : addresses) {
    if (NetworkInterfaces::IsProtocolDisabled(address.GetFamily())) {
      ReportDisabled(address);
    } else {
      add(address);
    }
  }
}

bool KnownHosts::Host::IsDisabledLiteral() {
  bool parsed = false;
  const SockAddr literal = SockAddr::Parse(host_.c_str(), &parsed);
  // A host name does not parse as an address, so it gives false and goes on to the resolver. Only
  // a literal of a disabled family gives true.
  if (!parsed || !NetworkInterfaces::IsProtocolDisabled(literal.GetFamily())) return false;
  ReportDisabled(literal);
  return true;
}

void KnownHosts::Host::ReportDisabled(const SockAddr& address) {
  // Once for each Host object. Refresh comes here again and again, and would otherwise repeat the
  // line every time.
  if (reportedDisabled_) return;
  reportedDisabled_ = true;
  LogMessage(LogCategory::kNetwork, "Known host %s:%d: skipped %a, %s", host_.c_str(),
             static_cast<int>(port_), &address,
             address.GetFamily() == SockAddr::kFamilyIPv6 ? "IPv6 is disabled (net.disable_ipv6)"
                                                          : "its address family is disabled");
}

void KnownHosts::Host::Submit(const std::shared_ptr<RunContext>& context,
                              std::shared_ptr<DnsRequest> request) {
  // The previous request is released, not cancelled.
  request_ = std::move(request);
  // Without a context or resolver the request is only held, and no look-up starts.
  if (context && context->dnsResolver) context->dnsResolver->Resolve(request_);
}

// ---- KnownHosts

KnownHosts::KnownHosts(std::shared_ptr<RunContext> runContext)
    : runContext_(std::move(runContext)) {}

KnownHosts::~KnownHosts() = default;

void KnownHosts::SetHostsFromText(const std::string& text) {
  // Every Host is destroyed, also those that the new text names again: they start anew with no
  // addresses and no look-up time.
  Clear();
  // A match never spans a separator, so the pieces between them are
  // searched one by one with the same results.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(kSeparators, start);
    if (end == std::string::npos) end = text.size();
    // Neighbouring separators give empty pieces, which are passed over: "a:1, b:2" yields "a:1",
    // an empty piece and "b:2".
    if (end > start) AddFromPiece(text.substr(start, end - start));
    start = end + 1;
  }
}

void KnownHosts::AddFromPiece(const std::string& piece) {
  if (piece.size() > kMaxPieceLength) {
    LogMessage(LogCategory::kNetwork, "Known hosts: skipped an entry of %z bytes (more than %z)",
               piece.size(), kMaxPieceLength);
    return;
  }
  const pcre2_code* code = KnownHostCode();
  if (code == nullptr) return;
  const std::unique_ptr<pcre2_match_data, KnownHostMatchDeleter> match(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!match) return;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(piece.data());
  // Each search starts where the previous match ended; a match is never
  // empty.
  for (PCRE2_SIZE start = 0; start < piece.size();) {
    // A negative result is either no match or an error; both end the work on this piece.
    if (pcre2_match(code, subject, piece.size(), start, 0, match.get(), nullptr) < 0) return;
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
    // Offsets 2 and 3 bound the host, 4 and 5 the port. The host group is greedy, so the last ':'
    // followed by a digit splits them: "::1:3000" gives "::1" and 3000.
    const std::string host = piece.substr(offsets[2], offsets[3] - offsets[2]);
    const int64_t port =
        std::strtoll(piece.substr(offsets[4], offsets[5] - offsets[4]).c_str(), nullptr, 10);
    if (!Has(host, port)) Add(host, port);
    start = offsets[1];
  }
}

bool KnownHosts::Has(const std::string& host, int64_t port) const {
  for (const std::unique_ptr<Host>& known : hosts_) {
    // The host is compared as text, so another letter case makes another entry. The port is
    // compared at full width: 65616 does not equal 80, though its low 16 bits do.
    if (known->GetPort() == port && known->GetHost() == host) return true;
  }
  return false;
}

bool KnownHosts::Add(const std::string& host, int64_t port) {
  // Checked before the cast to 16 bits below, which would turn 65616 into 80. Duplicates are not
  // looked for here; AddFromPiece asks Has first.
  if (port <= 0 || port > kMaxPort) {
    LogMessage(LogCategory::kNetwork, "Known hosts: skipped %s:%Ld, the port is out of range",
               host.c_str(), port);
    return false;
  }
  hosts_.push_back(std::make_unique<Host>(host, static_cast<uint16_t>(port)));
  LogDebug(LogCategory::kNetwork, "Added known host: %s:%d", host.c_str(), static_cast<int>(port));
  return true;
}

bool KnownHosts::AddEntry(const std::string& entry) {
  // The last ':' that no '[' before it left open.
  size_t colon = std::string::npos;
  bool bracketed = false;
  for (size_t i = 0; i < entry.size(); ++i) {
    if (entry[i] == '[') bracketed = true;
    if (entry[i] == ']') bracketed = false;
    // In "[fe80::1]:3000" the colons within the brackets are passed over and the one at index 9 is
    // kept.
    if (entry[i] == ':' && !bracketed) colon = i;
  }
  std::string host = entry.substr(0, colon == std::string::npos ? 0 : colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const char* portText = colon == std::string::npos ? "" : entry.c_str() + colon + 1;
  // strtoll sets errno only on overflow and never clears it, so an older ERANGE would be taken for
  // this port's.
  errno = 0;
  const long long port = std::strtoll(portText, nullptr, 10);
  const char* problem = nullptr;
  // Tested before the port, so that an entry without any ':' is reported as lacking host:port, not
  // as having port 0.
  if (host.empty()) {
    problem = "it gives no host:port";
  } else if (errno == ERANGE || port <= 0 || port > kMaxPort) {
    problem = "the port is out of range";
  }
  if (problem != nullptr) {
    LogMessage(LogCategory::kNetwork, "Known hosts: skipped \"%s\", %s", entry.c_str(), problem);
    return false;
  }
  return Add(host, port);
}

void KnownHosts::Clear() {
  hosts_.clear();
}

std::vector<std::string> KnownHosts::GetHostStrings() const {
  std::vector<std::string> strings;
  strings.reserve(hosts_.size());
  for (const std::unique_ptr<Host>& host : hosts_) {
    strings.push_back(host->GetHost() + ":" + std::to_string(host->GetPort()));
  }
  return strings;
}

void KnownHosts::Refresh(const AddPeerByAddress& add) {
  if (!used_) return;
  // The callback must not change the list: the loop and the address set passed to Offer both refer
  // into it.
  for (const std::unique_ptr<Host>& host : hosts_) {
    if (host->IsDisabledLiteral()) continue;
    host->Resolve(runContext_);
    if (!host->IsResolved()) continue;
    host->Offer(host->GetAddresses(), add);
  }
}

void KnownHosts::ResolveAndAddAll(const AddPeerByAddress& add) {
  for (const std::unique_ptr<Host>& host : hosts_) {
    if (!host->IsDisabledLiteral()) host->ResolveAndAdd(runContext_, add);
  }
}

void KnownHosts::Save(BencStreamWriter& writer) const {
  // Only the flag is written; the hosts themselves are not part of the record.
  writer.AddString("use_known_hosts").AddInt(used_ ? 1 : 0);
}

void KnownHosts::Load(const BencodedDict& record) {
  used_ = record.GetIntAsBool("use_known_hosts", false);
}
