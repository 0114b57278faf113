// A folder of 2,500 subfolders listed through get_fs_entries_list on each
// provider's emulator or double: pages of 1000 carry one continuation token
// and end with none, every name comes exactly once, and an unlimited
// listing gives all of them in one page. The provider requests show the
// batch rule: 1000 names a request for the object stores, 4096 for Azure
// Files and OneDrive, the provider's marker carried from request to request.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "orx/actions/CloudActionConsole.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/AzureFilesDouble.h"
#include "support/GSDouble.h"
#include "support/GraphDouble.h"
#include "support/NetNamespaceChild.h"

namespace {

constexpr int kFolders = 2500;

std::string FolderName(int n) {
  char name[16];
  snprintf(name, sizeof(name), "p%05d", n);
  return name;
}

std::vector<std::string> FolderPaths(const std::string& prefix, const std::string& suffix) {
  std::vector<std::string> paths;
  for (int n = 0; n < kFolders; ++n) paths.push_back(prefix + FolderName(n) + suffix);
  return paths;
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? ",\"" : "\"") + item + "\"";
  return text + "]";
}

// What the console saw, as one line: the page sizes at 1000 a page, whether
// the names were exactly p00000..p02499 each once, how the token ran, and
// the unlimited listing's size and token.
std::string ListInPages(CloudActionConsole& cloud, const std::string& path,
                        const std::string& creds) {
  auto list = [&](const std::string& more) {
    const ActionReply reply =
        cloud.Last(R"({"m":"action","action":"get_fs_entries_list","token":"L","path":")" + path +
                   R"(","creds":)" + creds + more + "}");
    return ListedPage::FromReply(reply.error, reply.info);
  };
  std::string report = "pages";
  std::multiset<std::string> seen;
  std::string token;
  bool tokenKept = true;
  for (int page = 0; page < 4; ++page) {
    const ListedPage got = list(R"(,"maxEntries":1000)" +
                                (token.empty() ? "" : R"(,"continuationToken":")" + token + "\""));
    if (!got.error.empty()) return report + " error " + got.error;
    const std::vector<std::string> names = got.Names("folders");
    report += " " + std::to_string(names.size());
    seen.insert(names.begin(), names.end());
    if (page > 0 && !got.Token().empty() && got.Token() != token) tokenKept = false;
    token = got.Token();
    if (token.empty()) break;
  }
  std::multiset<std::string> expected;
  for (int n = 0; n < kFolders; ++n) expected.insert(FolderName(n));
  report += seen == expected ? "; each name once" : "; names differ";
  report += tokenKept ? "; one token" : "; the token changed";
  const ListedPage all = list("");
  report += "; unlimited " + std::to_string(all.Names("folders").size()) + all.error;
  if (!all.Token().empty()) report += " with a token";
  return report;
}

const char* const kExpected =
    "pages 1000 1000 500; each name once; one token; unlimited 2500";

TEST(CloudListingPagesTest, AzureBlobOnAzurite) {
  Azurite azurite;
  AzureBlobClient client(azurite.Port());
  ASSERT_TRUE(client.Run({"create", "box"}));
  TempFolder folder;
  std::string lines;
  for (const std::string& blob : FolderPaths("d/", "/x")) lines += blob + "\n";
  folder.Write("names", lines);
  ASSERT_TRUE(client.Run({"put-empty", "box", folder / "names"}));

  CloudActionConsole cloud;
  const std::string creds = std::string(R"({"account":")") + CloudEndpoints::kEmulatorAccount +
                            R"(","authType":"key","endpoint":"127.0.0.1:)" +
                            std::to_string(azurite.Port()) + R"(","key":")" +
                            CloudEndpoints::kEmulatorAccountKey + "\"}";
  EXPECT_EQ(ListInPages(cloud, std::string("cloud:/azure/") + CloudEndpoints::kEmulatorAccount +
                                   "/box/d",
                        creds),
            kExpected);
}

TEST(CloudListingPagesTest, AzureFilesOnOurDouble) {
  // The console's Azure Files credentials always speak https.
  LoopbackTestCa ca;
  AfDouble service(std::vector<std::string>{"--tls", ca.CertificatePath(), ca.KeyPath()});
  service.Share("s");
  service.MakeDirectory("d");
  service.Control("mkdirs", R"({"share":"s","paths":)" + JsonList(FolderPaths("d/", "")) + "}");
  service.ClearLog();

  CloudActionConsole cloud;
  const std::string creds = R"({"account":"acct","authType":"key","endpoint":"127.0.0.1:)" +
                            std::to_string(service.Port()) + R"(","key":")" +
                            CloudEndpoints::kEmulatorAccountKey + "\"}";
  EXPECT_EQ(ListInPages(cloud, "cloud:/af/acct/s/d", creds), kExpected);
  // One request of 4096 names fills the three pages, one more the unlimited
  // listing.
  const std::vector<std::string> requests = service.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& request : requests) {
    EXPECT_NE(request.find("maxresults=4096"), std::string::npos) << request;
  }
}

TEST(CloudListingPagesTest, CloudStorageOnOurDouble) {
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts({"bkt"}), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server({"bkt"});
        if (!server.Control("/objects",
                            R"({"bucket":"bkt","keys":)" + JsonList(FolderPaths("d/", "/x")) +
                                "}")) {
          say("seeding failed");
          return;
        }
        CloudActionConsole cloud;
        const std::string creds =
            R"({"accessID":"GOOG1TESTID","accessSecret":"testsecret","authType":"key","endpoint":"gs.test:)" +
            std::to_string(server.Port()) + R"(","project":"proj-1","useSSL":false})";
        say("listing " + ListInPages(cloud, "cloud:/gs/proj-1/bkt/d", creds));
        // Three requests of the service's default 1000 keys for the pages,
        // three for the unlimited one, each after the first from the marker
        // of the one before.
        const std::string log = server.Log();
        size_t resumed = 0;
        for (size_t at = log.find("continuation-token="); at != std::string::npos;
             at = log.find("continuation-token=", at + 1)) {
          ++resumed;
        }
        say("requests " + std::to_string(server.Count("GET bucket")) + " resumed " +
            std::to_string(resumed));
      });
  EXPECT_NE(output.find(std::string("listing ") + kExpected + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("requests 6 resumed 4\n"), std::string::npos) << output;
  EXPECT_NE(output.find("done"), std::string::npos) << output;
}

TEST(CloudListingPagesTest, OneDriveOnOurDouble) {
  UpdateCachedClocks();
  GraphDouble graph;
  const std::string token = graph.IssueToken();
  // What the token renewal would have stored for the console's credentials.
  ODCredentials resolved = ODTestNetwork::Credentials(graph, token);
  resolved.endpoint = "127.0.0.1:" + std::to_string(graph.HttpPort()) + "/v1.0";
  resolved.proto = "http";
  CloudStorage::Instance().GetStorage<ODCredentials>()->Set(resolved, true);
  graph.Control("POST", "/store/bulk?prefix=d/p&count=2500&kind=folder");
  // The double answers at most 1000 children a request.
  graph.Config(R"({"children_page_size":1000})");
  graph.ClearLog();

  CloudActionConsole cloud;
  const std::string creds = R"({"authType":"secret","accessToken":")" + token +
                            R"(","drive":"Documents","endpoint":")" + resolved.endpoint +
                            R"(","root":"Finance","tenantId":"t1","useSSL":false})";
  EXPECT_EQ(ListInPages(cloud, "cloud:/od/t1/Finance/Documents/d", creds), kExpected);
  // Each listing reads the three provider pages in one batch, asking for
  // 4096 and following the double's next link.
  const BencEntity log = graph.Log();
  ASSERT_TRUE(log.IsList());
  std::vector<std::string> queries;
  for (const BencEntity& record : log.GetVectorUnchecked()) {
    if (record.AsDict().GetString("path").find("children") != std::string::npos) {
      queries.push_back(record.AsDict().GetString("raw_query"));
    }
  }
  ASSERT_EQ(queries.size(), 6u);
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_NE(queries[i].find("top=4096"), std::string::npos) << queries[i];
    EXPECT_EQ(queries[i].find("skiptoken") != std::string::npos, i % 3 != 0) << queries[i];
  }
}

}  // namespace
