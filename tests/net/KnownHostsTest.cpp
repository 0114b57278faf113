#include "net/KnownHosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/FakeMonotonicSeconds.h"
#include "../support/LogCapture.h"
#include "core/RunContext.h"
#include "logging/LogCategory.h"
#include "net/util/DnsResolver.h"
#include "net/util/NetworkInterfaces.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

TEST(KnownHostsTest, TheTextGivesEachHostAndPortOnce) {
  struct Case {
    std::string text;
    std::vector<std::string> hosts;
  };
  const Case cases[] = {
      {"192.0.2.10:3000, 192.0.2.11:3001", {"192.0.2.10:3000", "192.0.2.11:3001"}},
      {"192.0.2.10:3000;192.0.2.10:3000", {"192.0.2.10:3000"}},
      {"Host.example:4000 host.example:4000", {"Host.example:4000", "host.example:4000"}},
      {"192.0.2.10", {}},
      {"192.0.2.10:123456", {"192.0.2.10:12345"}},
      {"a:b:4000", {"a:b:4000"}},
      {"a:1,b:2;c:3/d:4|e:5!f:6%g:7 h:8\ti:9\nj:10",
       {"a:1", "b:2", "c:3", "d:4", "e:5", "f:6", "g:7", "h:8", "i:9", "j:10"}},
      // The pattern's class holds no backslash: it belongs to the host.
      {"a\\b:5", {"a\\b:5"}},
      {"x:00080", {"x:80"}},
      {",,  ;", {}},
      {"", {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.text);
    KnownHosts hosts(nullptr);
    hosts.Add("old", 1);
    hosts.SetHostsFromText(test.text);
    EXPECT_EQ(hosts.GetHostStrings(), test.hosts);
  }
}

TEST(KnownHostsTest, PortsOutOfRangeAndOverlongPiecesAreSkippedAndLogged) {
  LogCapture capture(LogCategory::kNetwork);
  KnownHosts hosts(nullptr);
  // Five digits of 70000 would wrap to 4464 in 16 bits.
  const std::string longHost(30000, 'h');
  hosts.SetHostsFromText("a:0 b:70000 c:65535 " + longHost + ":10 d:1 " + std::string(1020, 'e') +
                         ":123");
  EXPECT_EQ(hosts.GetHostStrings(),
            (std::vector<std::string>{"c:65535", "d:1", std::string(1020, 'e') + ":123"}));
  EXPECT_TRUE(capture.Contains("Known hosts: skipped a:0, the port is out of range"));
  EXPECT_TRUE(capture.Contains("Known hosts: skipped b:70000, the port is out of range"));
  EXPECT_TRUE(capture.Contains("Known hosts: skipped an entry of 30003 bytes (more than 1024)"));
  EXPECT_TRUE(capture.Contains("Added known host: c:65535"));
}

// Entries of a configuration file's list: split at the last ':' outside
// brackets; a skipped one is logged as it was given.
TEST(KnownHostsTest, AConfigurationEntryIsSplitAtItsLastColonOutsideBrackets) {
  struct Case {
    std::string entry;
    std::string host;  // empty: skipped
    uint16_t port = 0;
    std::string logged;
  };
  const Case cases[] = {
      {"192.0.2.10:4000", "192.0.2.10", 4000, "Added known host: 192.0.2.10:4000"},
      {"host.example:65535", "host.example", 65535, ""},
      {"[::1]:4000", "::1", 4000, "Added known host: ::1:4000"},
      {"[2001:db8::5]:80", "2001:db8::5", 80, ""},
      {"[fe80::1%eth0]:3000", "fe80::1%eth0", 3000, ""},
      {"::1:4000", "::1", 4000, ""},
      {"a:b:4000", "a:b", 4000, ""},
      {"h:00080", "h", 80, ""},
      {"h:70000", "", 0, "Known hosts: skipped \"h:70000\", the port is out of range"},
      {"h:99999999999999999999", "", 0,
       "Known hosts: skipped \"h:99999999999999999999\", the port is out of range"},
      {"h:0", "", 0, "Known hosts: skipped \"h:0\", the port is out of range"},
      {"h:-1", "", 0, "Known hosts: skipped \"h:-1\", the port is out of range"},
      {"h:port", "", 0, "Known hosts: skipped \"h:port\", the port is out of range"},
      {"h:", "", 0, "Known hosts: skipped \"h:\", the port is out of range"},
      {"[::1]:", "", 0, "Known hosts: skipped \"[::1]:\", the port is out of range"},
      {"h", "", 0, "Known hosts: skipped \"h\", it gives no host:port"},
      {"[::1]", "", 0, "Known hosts: skipped \"[::1]\", it gives no host:port"},
      {"[::1:4000", "", 0, "Known hosts: skipped \"[::1:4000\", it gives no host:port"},
      {":4000", "", 0, "Known hosts: skipped \":4000\", it gives no host:port"},
      {"[]:4000", "", 0, "Known hosts: skipped \"[]:4000\", it gives no host:port"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.entry);
    LogCapture capture(LogCategory::kNetwork);
    KnownHosts hosts(nullptr);
    EXPECT_EQ(hosts.AddEntry(test.entry), !test.host.empty());
    if (test.host.empty()) {
      EXPECT_TRUE(hosts.GetHosts().empty());
    } else {
      ASSERT_EQ(hosts.GetHosts().size(), 1u);
      EXPECT_EQ(hosts.GetHosts()[0]->GetHost(), test.host);
      EXPECT_EQ(hosts.GetHosts()[0]->GetPort(), test.port);
    }
    if (!test.logged.empty()) {
      EXPECT_TRUE(capture.Contains(test.logged));
    }
  }
}

TEST(KnownHostsTest, AnEmptyTextClearsTheHostsAndLeavesTheFlag) {
  KnownHosts hosts(nullptr);
  hosts.SetUsed(true);
  hosts.SetHostsFromText("a:1");
  hosts.SetHostsFromText("");
  EXPECT_TRUE(hosts.GetHosts().empty());
  EXPECT_TRUE(hosts.IsUsed());
}

TEST(KnownHostsTest, TheFlagIsWrittenAndReadAsAnInteger) {
  KnownHosts hosts(nullptr);
  hosts.SetUsed(true);
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  hosts.Save(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector bytes = writer.TakeBuffer();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "d15:use_known_hostsi1ee");

  KnownHosts read(nullptr);
  read.Load(BencodedDict::FromBytes(bytes.data(), bytes.size()).AsDict());
  EXPECT_TRUE(read.IsUsed());
  read.Load(BencEntity(BENC_DICT).AsDict());
  EXPECT_FALSE(read.IsUsed());
}

// A resolver whose completions this test thread drains, as the core
// thread does, and a core clock the test moves.
class KnownHostsResolveTest : public ::testing::Test {
 protected:
  KnownHostsResolveTest() {
    context_->dnsResolver = std::make_shared<DnsResolver>();
    queue_ = context_->dnsResolver->RegisterQueue(nullptr);
    context_->dnsResolver->SetDefaultCompletionQueue(static_cast<int32_t>(queue_));
  }
  // Drains until condition holds, for at most ten seconds.
  bool DrainUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context_->dnsResolver->DrainQueue(queue_);
      std::this_thread::yield();
    }
    return true;
  }
  KnownHosts::AddPeerByAddress Recorder() {
    return [this](const SockAddr& address) { offered_.push_back(address.ToString()); };
  }

  FakeMonotonicSeconds clock_{1000};
  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  uint32_t queue_ = 0;
  std::vector<std::string> offered_;
};

TEST_F(KnownHostsResolveTest, AResolvedHostIsOfferedEverySecondAndResolvedAgainAfterAMinute) {
  KnownHosts hosts(context_);
  hosts.SetHostsFromText("127.0.0.1:3000 localhost:3001");
  hosts.SetUsed(true);
  hosts.Refresh(Recorder());
  const KnownHosts::Host& literal = *hosts.GetHosts()[0];
  const std::shared_ptr<DnsRequest> first = literal.GetPendingRequest();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(literal.GetLastResolutionTime(), 1000);
  EXPECT_TRUE(offered_.empty());  // nothing is resolved yet
  ASSERT_TRUE(DrainUntil(
      [&] { return hosts.GetHosts()[0]->IsResolved() && hosts.GetHosts()[1]->IsResolved(); }));

  for (int second = 1001; second <= 1060; ++second) {
    clock_.Advance(1);
    offered_.clear();
    hosts.Refresh(Recorder());
    ASSERT_EQ(literal.GetPendingRequest(), first) << second;
    EXPECT_EQ(offered_.front(), "127.0.0.1:3000");
    EXPECT_NE(std::find(offered_.begin(), offered_.end(), "127.0.0.1:3001"), offered_.end());
  }
  clock_.Advance(1);
  hosts.Refresh(Recorder());
  EXPECT_NE(literal.GetPendingRequest(), first);
  EXPECT_EQ(literal.GetLastResolutionTime(), 1061);
}

TEST_F(KnownHostsResolveTest, WithTheFlagOffNothingIsResolvedOrOffered) {
  KnownHosts hosts(context_);
  hosts.SetHostsFromText("127.0.0.1:3000");
  hosts.Refresh(Recorder());
  EXPECT_EQ(hosts.GetHosts()[0]->GetPendingRequest(), nullptr);
  EXPECT_TRUE(offered_.empty());
}

TEST_F(KnownHostsResolveTest, ADestroyedHostsLookUpsNeverCallBack) {
  KnownHosts hosts(context_);
  hosts.SetHostsFromText("127.0.0.1:3000");
  hosts.SetUsed(true);
  hosts.Refresh(Recorder());
  const std::shared_ptr<DnsRequest> older = hosts.GetHosts()[0]->GetPendingRequest();
  clock_.Advance(61);
  hosts.Refresh(Recorder());  // replaces the request without cancelling it
  const std::shared_ptr<DnsRequest> pending = hosts.GetHosts()[0]->GetPendingRequest();
  EXPECT_FALSE(older->IsCancelled());
  hosts.Clear();
  EXPECT_TRUE(pending->IsCancelled());
  // The older look-up completes after its host is gone: nothing happens.
  // Its job lets go of it once completed.
  EXPECT_TRUE(DrainUntil([&] { return older.use_count() == 1 && pending.use_count() == 1; }));
  EXPECT_TRUE(hosts.GetHosts().empty());
}

TEST_F(KnownHostsResolveTest, ResolveAndAddAllOffersAtOnceWhateverTheFlag) {
  KnownHosts hosts(context_);
  hosts.SetHostsFromText("127.0.0.1:3000 127.0.0.1:3000 127.0.0.2:4000");
  hosts.ResolveAndAddAll(Recorder());
  ASSERT_TRUE(DrainUntil([&] { return offered_.size() == 2; }));
  EXPECT_EQ(offered_, (std::vector<std::string>{"127.0.0.1:3000", "127.0.0.2:4000"}));
  EXPECT_FALSE(hosts.GetHosts()[0]->IsResolved());
  EXPECT_EQ(hosts.GetHosts()[0]->GetLastResolutionTime(), 0);
}

// With IPv6 turned off (net.disable_ipv6, on by default) an IPv6 known host
// is never offered, and says so once, with the reason, however often the
// hosts are refreshed or resolved again.
TEST_F(KnownHostsResolveTest, AnIPv6HostWithIPv6DisabledIsSkippedWithOneLine) {
  const bool wasDisabled = NetworkInterfaces::IsProtocolDisabled(SockAddr::kFamilyIPv6);
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, true);
  LogCapture log;
  KnownHosts hosts(context_);
  hosts.SetHostsFromText("[::1]:41001 127.0.0.1:3000");
  hosts.SetUsed(true);
  hosts.Refresh(Recorder());
  ASSERT_TRUE(DrainUntil([&] { return hosts.GetHosts()[1]->IsResolved(); }));
  for (int second = 0; second < 3; ++second) {
    clock_.Advance(1);
    hosts.Refresh(Recorder());
  }
  hosts.ResolveAndAddAll(Recorder());
  ASSERT_TRUE(DrainUntil([&] { return offered_.size() == 4; }));
  EXPECT_EQ(offered_, std::vector<std::string>(4, "127.0.0.1:3000"));
  EXPECT_EQ(hosts.GetHosts()[0]->GetPendingRequest(), nullptr) << "an address is not looked up";
  EXPECT_EQ(log.CountContaining(
                "Known host [::1]:41001: skipped ::1, IPv6 is disabled (net.disable_ipv6)"),
            1u);
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, wasDisabled);
}

}  // namespace
