// The Cloud Storage listing and file information against the double: pages
// and their tokens, the listing options, metadata mode with its HEADs and
// link reads, a later page that fails, the probe order and the folder
// states. Each test runs in a child with its own network and /etc/hosts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/gs/GSDirectoryEnumImpl.h"
#include "cloud/gs/GSFileInfoImpl.h"
#include "fs/SyncFileInfo.h"
#include "support/GSDouble.h"
#include "support/GSTestNetwork.h"
#include "support/NetNamespaceChild.h"

namespace gs_listing_test {

const std::string kRoot = "cloud://gs/proj-1/bkt";

bool Has(const std::string& output, const std::string& line) {
  return output.find(line + "\n") != std::string::npos;
}

void Seed(const GSDouble& server, const std::string& key, const std::string& data = "x",
          const std::string& metadata = "{}") {
  server.Control("/object", "{\"bucket\": \"bkt\", \"key\": " + GSDouble::Json(key) +
                                ", \"data\": " + GSDouble::Json(data) +
                                ", \"metadata\": " + metadata + "}");
}

// Every entry of the folder as "name:type" (1 file, 2 folder, 3 link).
std::string Entries(GSDirectoryEnumImpl& listing) {
  std::string out;
  if (!listing.IsActive()) return out;
  do {
    if (listing.GetError().IsError()) break;
    out += " " + listing.GetName() + ":" + std::to_string(listing.GetEntryType());
  } while (listing.MoveNext());
  return out;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(GSListingTest, PagesTokensAndTheListingOptions) {
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        GSTestNetwork network;
        network.Serve(server.Credentials());
        for (int i = 0; i < 2500; ++i) {
          char name[32];
          snprintf(name, sizeof name, "dir/f%04d", i);
          Seed(server, name);
        }
        {
          GSDirectoryEnumImpl listing(kRoot + "/dir", 0);
          size_t count = 0;
          while (listing.IsActive() && !listing.GetError().IsError()) {
            ++count;
            if (!listing.MoveNext()) break;
          }
          const std::string log = server.Log();
          say("plain " + std::to_string(count) + " pages " +
              std::to_string(server.Count("GET bucket")) + " tokens " +
              std::to_string(Occurrences(log, "continuation-token=")));
          say("plain query " +
              std::to_string(log.find("\"query\": \"delimiter=%2F&list-type=2&prefix=dir%2F\"") !=
                             std::string::npos));
        }
        Seed(server, "opt/a");
        Seed(server, "opt/sub/", "");
        Seed(server, "opt/sub/deep");
        const std::pair<int32_t, const char*> options[] = {
            {0x02, "max-keys=16"}, {0x04, "prefix=opt%2F"}, {0x08, "max-keys=1"}};
        for (const auto& [flags, query] : options) {
          server.Control("/clear-log", "{}");
          GSDirectoryEnumImpl listing(kRoot + "/opt", flags);
          const std::string names = Entries(listing);
          say("option " + std::to_string(flags) + names + " heads " +
              std::to_string(server.Count("HEAD object")) + " query " +
              std::to_string(server.Log().find(query) != std::string::npos));
        }
        Seed(server, "t/a/b/c.txt");
        Seed(server, "t/a/b/", "");
        GSDirectoryEnumImpl flat(kRoot + "/t", 0x10);
        say("flat" + Entries(flat));
        Seed(server, "only/", "");
        say("marker only active " +
            std::to_string(GSDirectoryEnumImpl(kRoot + "/only", 0).IsActive()));
        // A listed name that is no name of the folder is skipped.
        Seed(server, "odd/..");
        Seed(server, "odd/a\x01z");
        Seed(server, "odd/fine");
        GSDirectoryEnumImpl odd(kRoot + "/odd", 0);
        say("odd" + Entries(odd));
      });
  for (const char* line :
       {"plain 2500 pages 3 tokens 2", "plain query 1", "option 2 a:1 sub:2 heads 2 query 1",
        "option 4 a:1 sub:2 heads 1 query 1", "option 8 a:1 sub:2 heads 0 query 1",
        "flat b:2 c.txt:1", "marker only active 0", "odd fine:1"}) {
    EXPECT_TRUE(Has(output, line)) << line << "\n" << output;
  }
}

TEST(GSListingTest, MetadataModeLinksFailuresAndFileInformation) {
  const std::string output =
      RunInNetNamespaceWithHosts(GSDouble::Hosts(), [](const NamespaceSay& say) {
        GSNameResolution resolution;
        GSDouble server;
        GSTestNetwork network;
        network.Serve(server.Credentials());
        const std::string link = "{\"mode\": \"41471\"}";
        Seed(server, "m/sub/x");
        Seed(server, "m/marked/", "", "{\"mode\": \"16877\"}");
        Seed(server, "m/obj", "data", "{\"mode\": \"33188\"}");
        Seed(server, "m/l1024", std::string(1024, 'a'), link);
        Seed(server, "m/l1025", std::string(1025, 'b'), link);
        {
          GSDirectoryEnumImpl listing(kRoot + "/m", 0x02);
          std::string seen;
          while (listing.IsActive() && !listing.GetError().IsError()) {
            const GSDirectoryEnumImpl::Entry& entry = listing.GetEntry();
            SyncFileInfo info(std::make_shared<GSFileInfoImpl>(kRoot + "/m", entry));
            seen += " " + listing.GetName() + ":" + std::to_string(listing.GetEntryType()) + ":" +
                    std::to_string(info.GetObjectKind()) + ":" +
                    std::to_string(info.GetError().sync_error);
            if (!listing.MoveNext()) break;
          }
          say("metadata" + seen);
        }
        // An object gone between the listing and its HEAD is left out.
        Seed(server, "g/gone");
        server.Control("/fault", "{\"route\": \"HEAD object\", \"status\": 404, \"count\": 1}");
        GSDirectoryEnumImpl gone(kRoot + "/g", 0x02);
        say("gone active " + std::to_string(gone.IsActive()) + " error " +
            std::to_string(gone.GetError().IsError()));

        // A later page that fails keeps the listing with its error.
        for (const char* key : {"p/1", "p/2", "p/3"}) Seed(server, key);
        GSDirectoryEnumImpl paged(kRoot + "/p", 0x08);
        server.Control("/fault", "{\"route\": \"GET bucket\", \"status\": 500, \"count\": 100}");
        const bool moved = paged.MoveNext();
        say("failed page moved " + std::to_string(moved) + " status " +
            std::to_string(paged.GetError().http_code) + " active " +
            std::to_string(paged.IsActive()));
        server.Control("/fault", "{\"route\": \"GET bucket\", \"count\": 0}");

        // The probe order, and the folder states.
        for (uint32_t flags : {0u, 0x80u}) {
          server.Control("/clear-log", "{}");
          GSFileInfoImpl info(kRoot + "/m/marked", flags);
          const std::string log = server.Log();
          say("probe " + std::to_string(flags) + " marker first " +
              std::to_string(log.find("\"path\": \"/m/marked/\"") <
                             log.find("\"path\": \"/m/marked\"")) +
              " kind " + std::to_string(info.GetObjectKind()));
        }
        GSFileInfoImpl implied(kRoot + "/m/sub", 0);
        say("implied " + std::to_string(implied.IsDirectory()) + " kind " +
            std::to_string(implied.GetObjectKind()));
        GSDirectoryEnumImpl plain(kRoot + "/m", 0);
        const GSDirectoryEnumImpl::Entry& first = plain.GetEntry();
        say("unprobed kind " +
            std::to_string(GSFileInfoImpl(kRoot + "/m", first).GetObjectKind()));

        // A refresh after a miss finds what was put meanwhile.
        SyncFileInfo later(std::make_shared<GSFileInfoImpl>(kRoot + "/later", 0));
        const bool before = later.Exists();
        Seed(server, "later", "abc");
        const bool found = later.Refresh(0);
        say("later " + std::to_string(before) + " " + std::to_string(found) + " error " +
            std::to_string(later.GetError().IsError()) + " size " +
            std::to_string(later.GetSize()));
      });
  for (const char* line :
       {"metadata l1024:3:0:0 l1025:1:0:1000000000142 obj:1:0:0 marked:2:1:0 sub:2:2:0",
        "gone active 0 error 0", "failed page moved 1 status 500 active 1",
        "probe 0 marker first 0 kind 1", "probe 128 marker first 1 kind 1", "implied 1 kind 2",
        "unprobed kind 0", "later 0 1 error 0 size 3"}) {
    EXPECT_TRUE(Has(output, line)) << line << "\n" << output;
  }
}

}  // namespace gs_listing_test
