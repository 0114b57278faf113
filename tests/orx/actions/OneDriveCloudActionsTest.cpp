// The cloud actions against our Microsoft Graph service, over http and over
// https with the service's test CA trusted: sites, drives, folders and
// files listed, a folder created, the connection probed. The
// credentials store holds what the token renewal would have resolved (ids
// and token); the console's own dictionary names the same tenant, site and
// drive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "orx/actions/CloudActionConsole.h"
#include "support/GraphDouble.h"

namespace {

using Strings = std::vector<std::string>;

class OneDriveCloudActionsTest : public ::testing::TestWithParam<bool> {
 protected:
  OneDriveCloudActionsTest() {
    UpdateCachedClocks();
    token_ = graph_.IssueToken();
    auto& store = *CloudStorage::Instance().GetStorage<ODCredentials>();
    store.Set(Resolved(), true);
    // The tenant itself, for its sites.
    ODCredentials tenant = Resolved();
    tenant.root_name.clear();
    tenant.drive_name.clear();
    tenant.site_id.clear();
    tenant.drive_id.clear();
    store.Set(tenant, true);
  }

  bool Tls() const { return GetParam(); }
  std::string Endpoint() const {
    return "127.0.0.1:" + std::to_string(Tls() ? graph_.HttpsPort() : graph_.HttpPort()) + "/v1.0";
  }
  // What the token renewal would have stored for the console's credentials.
  ODCredentials Resolved() const {
    ODCredentials credentials = ODTestNetwork::Credentials(graph_, token_);
    credentials.endpoint = Endpoint();
    credentials.proto = Tls() ? "https" : "http";
    return credentials;
  }
  std::string Creds(const std::string& more = "") const {
    return R"({"authType":"secret","accessToken":")" + token_ +
           R"(","drive":"Documents","endpoint":")" + Endpoint() +
           R"(","root":"Finance","tenantId":"t1","useSSL":)" + (Tls() ? "true" : "false") + more +
           "}";
  }
  ActionReply List(const std::string& path, const std::string& more = "") {
    return cloud_.Last(R"({"m":"action","action":"get_fs_entries_list","token":"L","path":")" +
                       path + R"(","creds":)" + Creds() + more + "}");
  }
  ActionReply Create(const std::string& path) {
    return cloud_.Last(R"({"m":"action","action":"createDirectory","token":"D","path":")" + path +
                       R"(","creds":)" + Creds() + "}");
  }

  GraphDouble graph_;
  std::string token_;
  CloudActionConsole cloud_;
};

TEST_P(OneDriveCloudActionsTest, ListsCreatesAndProbes) {
  graph_.PutFolder("reports");
  graph_.PutFolder("reports/2024");
  graph_.Put("reports/plan.txt", "x");

  const std::string drive = "cloud:/od/t1/Finance/Documents";
  EXPECT_EQ(ListedNames(List(drive + "/reports"), "folders"), Strings{"2024"});
  EXPECT_EQ(ListedNames(List(drive + "/reports", R"(,"entry":"file")"), "files"),
            Strings{"plan.txt"});
  const ActionReply drives = List("cloud:/od/t1/Finance");
  EXPECT_FALSE(ListedNames(drives, "folders").empty()) << drives.error;
  const ActionReply sites = List("cloud:/od/t1");
  EXPECT_FALSE(ListedNames(sites, "folders").empty()) << sites.error;

  EXPECT_EQ(Create(drive + "/reports/new").info, "Ok");
  EXPECT_TRUE(graph_.Exists("reports/new"));
  // Only the last folder is made: a missing parent fails.
  EXPECT_EQ(Create(drive + "/absent/new").error.rfind("Failed to create folder: ", 0), 0u);
  // A path that ends at the drive names no folder.
  EXPECT_EQ(Create(drive).error, "Invalid path");
  EXPECT_EQ(Create("cloud:/od/t1/Other/Documents/x").error, "Invalid credentials");

  const std::vector<ActionReply> probe =
      cloud_.Run(R"({"m":"action","action":"testCloudConnection","token":"T","config":)" +
                 Creds(R"(,"type":"od")") + "}");
  ASSERT_EQ(probe.size(), 5u);
  EXPECT_EQ(probe[3].info, "HTTP Code - 200");
  EXPECT_EQ(probe[4].info, "Storage connection test succeeded");
}

// A console's action path names one place: "." and ".." components are
// refused before anything is sent, and a new folder takes only a name the
// drive's own listing shows (the agent would never see the others).
TEST_P(OneDriveCloudActionsTest, DotComponentsAndUnlistableNamesAreRefused) {
  graph_.PutFolder("proj");
  const std::string drive = "cloud:/od/t1/Finance/Documents";
  graph_.ClearLog();
  for (const std::string& path :
       {drive + "/proj/../../../x", drive + "/proj/./x", drive + "/..", std::string("cloud:/od/t1/Finance/..")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(List(path).error, "Invalid path");
    EXPECT_EQ(List(path, R"(,"entry":"file")").error, "Invalid path");
    EXPECT_EQ(Create(path).error, "Invalid path");
  }
  for (const std::string& name : {std::string("a\\u0000b"), std::string("x?y#z:w*"),
                                  std::string("a\\\\b"), std::string(300, 'n'),
                                  std::string("tab\\tname")}) {
    SCOPED_TRACE(name);
    // A NUL is refused with its reason after the same words.
    EXPECT_EQ(Create(drive + "/proj/" + name).error.rfind("Invalid path", 0), 0u);
  }
  EXPECT_TRUE(graph_.Requests("children").empty());
  EXPECT_TRUE(graph_.Requests("..").empty());
  EXPECT_EQ(Create(drive + "/proj/" + std::string(255, 'n')).info, "Ok");
  EXPECT_TRUE(graph_.Exists("proj/" + std::string(255, 'n')));
}

INSTANTIATE_TEST_SUITE_P(Schemes, OneDriveCloudActionsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Https" : "Http";
                         });

}  // namespace
