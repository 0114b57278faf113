// Listings a hostile service writes, as a table over every provider of the
// cloud paths and every listing an attacker can hand out: the same token
// again, tokens that alternate, a cycle of three, pages whose keys go back
// (where the provider lists in key order), and ever-new keys below the
// probe's folder. B alone, its folder at the service of ours that answers
// its listings so (tools/hostile_listing.py); for each kind of listing B's
// enumerations of the folder end after a few pages with one line each, B
// keeps answering, and the probe deletes only what it wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudPath.h"
#include "support/AzureFilesDouble.h"
#include "support/CloudFolderAgents.h"
#include "support/GSDouble.h"
#include "support/GraphDouble.h"
#include "support/HttpResponder.h"
#include "support/RunTool.h"
#include "support/TextCount.h"
#include "support/TrustedTestCa.h"
#include "support/WaitFor.h"

namespace {

// The pages one enumeration may take before it ends: a cycle of three
// tokens is seen again on the fourth.
constexpr int kFewPages = 4;

// One provider's service of ours, answering B's listings as the test's
// rules say.
class HostileService {
 public:
  virtual ~HostileService() = default;
  virtual bool Start(AgentGroup& group) = 0;
  virtual std::string FolderPath(const std::string& prefix) const = 0;
  // The fields of set_cloud_credentials.
  virtual std::vector<std::string> Credentials() const = 0;
  virtual void PrepareB(AgentGroup::Member&) const {}
  // Where the service reads its hostile-listings and writes hostile-pages.
  virtual std::string Folder() const = 0;
  // The DELETE requests it served, one a line.
  virtual std::string Deletes() const = 0;
};

// Lines of text that begin with start.
std::string LinesStarting(const std::string& text, const std::string& start) {
  std::string found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(start, 0) == 0) found += line + "\n";
  }
  return found;
}

// S3 (pages of version 1, or of version 2 after B's switch) and Azure Blob:
// the responder's store of nothing.
class ListingResponder final : public HostileService {
 public:
  explicit ListingResponder(std::string mode) : mode_(std::move(mode)) {}
  bool Start(AgentGroup&) override {
    responder_ = std::make_unique<HttpResponder>(mode_, "");
    return responder_->Port() != 0;
  }
  std::string FolderPath(const std::string& prefix) const override {
    return mode_ == "azure" ? "cloud://azure/qmaccount/qm-share/" + prefix
                            : "cloud://s3/us-east-1/qm-share/" + prefix;
  }
  std::vector<std::string> Credentials() const override {
    const std::string endpoint = "endpoint=127.0.0.1:" + std::to_string(responder_->Port());
    if (mode_ == "azure") {
      return {"method=set_cloud_credentials",
              "provider=azure",
              "account=qmaccount",
              "container=qm-share",
              "key=" + std::string(CloudEndpoints::kEmulatorAccountKey),
              endpoint,
              "proto=http"};
    }
    return {"method=set_cloud_credentials",
            "provider=s3",
            "bucket=qm-share",
            "region=us-east-1",
            "key=AKIAQMLSTGKEY7Z4",
            "secret=qmLstgSecret7Z4",
            endpoint,
            "proto=http"};
  }
  std::string Folder() const override { return responder_->Folder(); }
  std::string Deletes() const override { return LinesStarting(responder_->Requests(), "DELETE "); }

 private:
  std::string mode_;
  std::unique_ptr<HttpResponder> responder_;
};

class ListingGS final : public HostileService {
 public:
  bool Start(AgentGroup& group) override {
    if (!group.UseHosts(GSDouble::Hosts({"qm-share"}))) return false;
    double_ = std::make_unique<GSDouble>(std::vector<std::string>{"qm-share"});
    return double_->Port() != 0;
  }
  std::string FolderPath(const std::string& prefix) const override {
    return "cloud://gs/proj-1/qm-share/" + prefix;
  }
  std::vector<std::string> Credentials() const override {
    return {"method=set_cloud_credentials",
            "provider=gs",
            "bucket=qm-share",
            "project=proj-1",
            "key=GOOG1TESTID",
            "secret=testsecret",
            "endpoint=gs.test:" + std::to_string(double_->Port()),
            "proto=http"};
  }
  std::string Folder() const override { return double_->Folder(); }
  std::string Deletes() const override {
    std::string found;
    std::istringstream lines(double_->Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"method\": \"DELETE\"") != std::string::npos) found += line + "\n";
    }
    return found;
  }

 private:
  std::unique_ptr<GSDouble> double_;
};

class ListingFiles final : public HostileService {
 public:
  bool Start(AgentGroup&) override {
    double_ = std::make_unique<AfDouble>();
    if (double_->Port() == 0) return false;
    double_->Share("s");
    double_->MakeDirectory("team");
    double_->MakeDirectory("team/docs");
    return true;
  }
  std::string FolderPath(const std::string& prefix) const override {
    return "cloud://af/acct/s/" + prefix;
  }
  std::vector<std::string> Credentials() const override {
    return {"method=set_cloud_credentials",
            "provider=af",
            "account=acct",
            "container=s",
            "key=" + std::string(CloudEndpoints::kEmulatorAccountKey),
            "endpoint=127.0.0.1:" + std::to_string(double_->Port()),
            "proto=http"};
  }
  std::string Folder() const override { return double_->Folder().Path(); }
  std::string Deletes() const override {
    std::string found;
    for (const std::string& request : double_->Requests()) {
      if (request.rfind("DELETE ", 0) == 0) found += request + "\n";
    }
    return found;
  }

 private:
  std::unique_ptr<AfDouble> double_;
};

// OneDrive through the Graph double, B's tokens from its https token route.
class ListingDrive final : public HostileService {
 public:
  bool Start(AgentGroup&) override {
    double_ = std::make_unique<GraphDouble>();
    if (double_->HttpPort() == 0) return false;
    double_->PutFolder("team/docs");
    return true;
  }
  std::string FolderPath(const std::string& prefix) const override {
    return "cloud://od/t1/Finance/Documents/" + prefix;
  }
  std::vector<std::string> Credentials() const override {
    return {"method=set_cloud_credentials",
            "provider=od",
            "tenantId=t1",
            "clientId=c",
            "clientSecret=s3cret",
            "rootName=Finance",
            "driveName=Documents",
            "endpoint=127.0.0.1:" + std::to_string(double_->HttpPort()) + "/v1.0",
            "proto=http"};
  }
  void PrepareB(AgentGroup::Member& b) const override {
    ASSERT_EQ(RunTool({"mkdir", "-p", b.storage}).exitCode, 0);
    ASSERT_TRUE(WriteFileText(
        b.storage + "/debug.txt",
        R"({"log_mask":"FFFFFFFF","od_login_server":")" + double_->LoginServer() + "\"}"));
    b.launcher =
        TrustedTestCa::WithCaBundle(double_->CaPath(), {"env", "-u", "QUORVEX_SYNC_DEBUG_LOG"});
  }
  std::string Folder() const override { return double_->Folder(); }
  std::string Deletes() const override {
    std::string found;
    for (const std::string& request : double_->Requests()) {
      if (request.rfind("DELETE ", 0) == 0) found += request + "\n";
    }
    return found;
  }

 private:
  std::unique_ptr<GraphDouble> double_;
};

// A service of the table: which provider of the cloud paths it stands for,
// whether that provider lists in key order (so that a page going back ends
// the listing), and whether its folder's bridge has no folders of its own
// (so that the probe makes one and deletes it).
struct Backend {
  std::string name;
  std::string provider;
  std::function<std::unique_ptr<HostileService>()> make;
  bool keyOrdered = false;
  bool probed = false;
};

void PrintTo(const Backend& backend, std::ostream* out) {
  *out << backend.name;
}

// The services of ours for each provider; a provider the cloud paths name
// and this table does not is a row of its own, which fails.
std::vector<Backend> Backends() {
  const std::vector<Backend> known = {
      {"S3V1", "s3", [] { return std::make_unique<ListingResponder>("s3"); }, true, true},
      {"S3V2", "s3", [] { return std::make_unique<ListingResponder>("s3v2"); }, true, true},
      {"GS", "gs", [] { return std::make_unique<ListingGS>(); }, true, true},
      {"AzureBlob", "azure", [] { return std::make_unique<ListingResponder>("azure"); }, false,
       true},
      {"AzureFiles", "af", [] { return std::make_unique<ListingFiles>(); }, false, false},
      {"OneDrive", "od", [] { return std::make_unique<ListingDrive>(); }, false, false},
  };
  std::vector<Backend> backends;
  for (std::string_view provider : CloudPath::kProviders) {
    bool mapped = false;
    for (const Backend& backend : known) {
      if (backend.provider != provider) continue;
      backends.push_back(backend);
      mapped = true;
    }
    if (!mapped)
      backends.push_back(
          {"Unmapped_" + std::string(provider), std::string(provider), nullptr, false, false});
  }
  return backends;
}

// One line of a service's hostile-pages: the place listed, the mode, and
// the page's number in its enumeration.
struct PageServed {
  std::string place;
  std::string mode;
  int number = 0;
};

std::vector<PageServed> PagesServed(const std::string& folder) {
  std::vector<PageServed> pages;
  std::istringstream lines(ReadFileText(folder + "/hostile-pages"));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    const size_t second = line.find('\t', tab + 1);
    if (tab == std::string::npos || second == std::string::npos) continue;
    pages.push_back(
        {line.substr(0, tab), line.substr(tab + 1, second - tab - 1), atoi(&line[second + 1])});
  }
  return pages;
}

// The enumerations started (page 0) and the longest one, in pages, of the
// pages served that match.
struct Enumerations {
  int started = 0;
  int longest = 0;
};

Enumerations CountEnumerations(const std::vector<PageServed>& pages,
                               const std::function<bool(const PageServed&)>& matches) {
  Enumerations counted;
  for (const PageServed& page : pages) {
    if (!matches(page)) continue;
    if (page.number == 0) ++counted.started;
    counted.longest = std::max(counted.longest, page.number + 1);
  }
  return counted;
}

class AgentCloudHostileListingTest : public CloudFolderAgents,
                                     public ::testing::WithParamInterface<Backend> {
 protected:
  Listing ServiceListing() const override { return {}; }

  // The rules of the service's listings: below the probe's folder ever-new
  // keys, and the folder's listings mode's pages ("" none).
  void Rules(const std::string& mode) const {
    std::string rules = R"([[".fsprobe.", "fresh"])";
    if (!mode.empty()) rules += R"(, ["team/docs", ")" + mode + "\"]";
    ASSERT_TRUE(WriteFileText(service_->Folder() + "/hostile-listings.tmp", rules + "]"));
    ASSERT_EQ(rename((service_->Folder() + "/hostile-listings.tmp").c_str(),
                     (service_->Folder() + "/hostile-listings").c_str()),
              0);
  }
  size_t EndedLines(const std::string& log) const { return CountOf(log, "\" ended after "); }

  std::unique_ptr<HostileService> service_;
};

TEST_P(AgentCloudHostileListingTest, EveryListingEndsAfterAFewPagesWithOneLine) {
  const Backend& backend = GetParam();
  ASSERT_TRUE(backend.make) << "no service of ours for the provider \"" << backend.provider
                            << "\" of the cloud paths: add its row";
  ASSERT_TRUE(group_.Ready());
  service_ = backend.make();
  ASSERT_TRUE(service_->Start(group_)) << "the service did not start";
  Rules("");
  Configure(service_->FolderPath(prefix_));
  service_->PrepareB(b_);
  StartB();
  ASSERT_EQ(ApiFields(service_->Credentials()), R"({"error":0})");
  // The probe runs at a start with credentials.
  ASSERT_TRUE(WaitFor([&] { return FolderError() == 0; }, std::chrono::seconds(60)))
      << Api("method=get_folders") << b_.Log();
  ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();
  StartB();

  std::vector<const char*> rows = {"same", "alternate", "cycle3"};
  if (backend.keyOrdered) rows.push_back("backward");
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    const size_t logFrom = b_.Log().size();
    Rules(row);
    // Two enumerations ended since: the second began under this row's rule.
    WaitFor([&] { return EndedLines(b_.Log().substr(logFrom)) >= 2 || !b_.program->IsRunning(); },
            std::chrono::seconds(40));
    ASSERT_TRUE(b_.program->IsRunning()) << b_.Output();
    const std::string log = b_.Log().substr(logFrom);
    const Enumerations counted =
        CountEnumerations(PagesServed(service_->Folder()), [&](const PageServed& page) {
          return page.mode == row && page.place.find(".fsprobe.") == std::string::npos;
        });
    printf("%s %s: %d enumerations, the longest %d pages, %zu lines ended one\n",
           backend.name.c_str(), row, counted.started, counted.longest, EndedLines(log));
    EXPECT_GE(counted.started, 1);
    EXPECT_LE(counted.longest, kFewPages);
    EXPECT_GE(EndedLines(log), 1u) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    // One line an enumeration (one more for the one under way at the switch).
    EXPECT_LE(EndedLines(log), static_cast<size_t>(counted.started) + 1);
    EXPECT_NE(Api("method=get_folders"), "") << "B stopped answering";
  }

  // Below the probe's folder: no listing beyond a few pages, and nothing
  // deleted that B did not write (the keys the listing made up there; the
  // archive's clean-up deletes what its listing names, within its few
  // pages).
  const Enumerations probe = CountEnumerations(
      PagesServed(service_->Folder()),
      [](const PageServed& page) { return page.place.find(".fsprobe.") != std::string::npos; });
  const std::string deletes = service_->Deletes();
  printf("%s probe: %d enumerations, the longest %d pages, %zu DELETEs\n", backend.name.c_str(),
         probe.started, probe.longest, CountOf(deletes, "\n"));
  EXPECT_LE(probe.longest, kFewPages);
  const std::regex madeUp("fsprobe\\.[0-9A-Fa-f]{4}(/|%2F)k[0-9]{7}");
  EXPECT_FALSE(std::regex_search(deletes, madeUp)) << deletes.substr(0, 4000);
  if (backend.probed) {
    EXPECT_NE(deletes.find(".fsprobe."), std::string::npos) << "the probe never ran";
  }
  ASSERT_TRUE(b_.program->IsRunning()) << b_.Output();
  EXPECT_EQ(CountOf(b_.Log(), "assert failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Providers, AgentCloudHostileListingTest, ::testing::ValuesIn(Backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param.name;
                         });

}  // namespace
