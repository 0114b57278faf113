// Listings that the emulator does not produce, from scripted pages: a later
// page failing, names that are no names of the folder, a link that goes
// away before its read, a marker that fails.
#include "cloud/azure/AzDirectoryEnumImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/AzureBlobTestNetwork.h"
#include "support/HttpResponder.h"
#include "support/LogCapture.h"

namespace {

std::string ListPage(const std::string& blobs, const std::string& next) {
  return S3Answer("200 OK", "",
                  "<EnumerationResults><Blobs>" + blobs + "</Blobs><NextMarker>" + next +
                      "</NextMarker></EnumerationResults>");
}

std::string BlobXml(const std::string& name, const std::string& metadata = std::string(),
                    int size = 3) {
  return "<Blob><Name>" + name +
         "</Name><Properties><Last-Modified>Mon, 01 Jan 2024 00:00:00 GMT</Last-Modified>"
         "<Etag>e</Etag><Content-Length>" +
         std::to_string(size) + "</Content-Length></Properties>" +
         (metadata.empty() ? "" : "<Metadata>" + metadata + "</Metadata>") + "</Blob>";
}

std::vector<std::string> Names(AzDirectoryEnumImpl& listing, ErrorInfo& error) {
  std::vector<std::string> names;
  while (listing.IsActive()) {
    if (listing.GetError().IsError()) {
      error = listing.GetError();
      break;
    }
    names.push_back(listing.GetName());
    if (!listing.MoveNext()) break;
  }
  return names;
}

class AzDirectoryEnumTest : public ::testing::Test {
 protected:
  std::vector<std::string> Run(const std::vector<std::string>& answers, int32_t flags,
                               ErrorInfo& error) {
    HttpResponder responder("sequence", ResponderScript(answers));
    AzureServing serving(network_, AzureTestCredentials(responder.Port(), "cont"));
    AzDirectoryEnumImpl listing(std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount +
                                    "/cont/dir",
                                flags);
    return Names(listing, error);
  }

  S3TestNetwork network_;
};

TEST_F(AzDirectoryEnumTest, ScriptedPages) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int32_t flags;
    std::vector<std::string> names;
    int32_t status;  // of the error, 0 for none
  };
  const std::string link = "<mode>41471</mode>";
  const Case cases[] = {
      {"a later page fails: the step answers with the error",
       {ListPage(BlobXml("dir/a"), "M"), S3Answer("500 Internal", "", "")},
       0,
       {"a"},
       500},
      {"names that are no names of the folder are skipped",
       {ListPage(BlobXml("dir/..") + BlobXml("dir/a\x01" "b") + BlobXml("dir/ok") +
                     "<BlobPrefix><Name>dir/./</Name></BlobPrefix>",
                 "")},
       0,
       {"ok"},
       0},
      {"a flat name with a bad component is skipped",
       {ListPage(BlobXml("dir/x/../y") + BlobXml("dir/x/y"), "")}, 16, {"y"}, 0},
      {"a link gone before its read is left out",
       {ListPage(BlobXml("dir/gone", link, 5) + BlobXml("dir/kept"), ""),
        S3Answer("404 Not Found", "", "")},
       6,
       {"kept"},
       0},
      {"a failing marker fails the page",
       {ListPage("<BlobPrefix><Name>dir/sub/</Name></BlobPrefix>", ""),
        S3Answer("403 Forbidden", "", "")},
       4,
       {},
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(0xFFFFFFFFu);
    ErrorInfo error;
    EXPECT_EQ(Run(c.answers, c.flags, error), c.names);
    EXPECT_EQ(error.IsError() ? error.http_code : 0, c.status);
  }
}

}  // namespace
