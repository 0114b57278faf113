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

// An empty next marks the last page.
std::string ListPage(const std::string& blobs, const std::string& next) {
  return S3Answer("200 OK", "",
                  "<EnumerationResults><Blobs>" + blobs + "</Blobs><NextMarker>" + next +
                      "</NextMarker></EnumerationResults>");
}

// The Metadata element is left out when there is none, so a plain blob looks like one written
// without any. The size counts for links, where it is the length of the target.
std::string BlobXml(const std::string& name, const std::string& metadata = std::string(),
                    int size = 3) {
  return "<Blob><Name>" + name +
         "</Name><Properties><Last-Modified>Mon, 01 Jan 2024 00:00:00 GMT</Last-Modified>"
         "<Etag>e</Etag><Content-Length>" +
         std::to_string(size) + "</Content-Length></Properties>" +
         (metadata.empty() ? "" : "<Metadata>" + metadata + "</Metadata>") + "</Blob>";
}

// The responder's record has one "=== connection" heading for each request the tests count. The
// search resumes one character further on, so the same heading is not counted twice.
size_t CountRequests(const HttpResponder& responder) {
  const std::string recorded = responder.Requests();
  size_t count = 0;
  for (size_t at = recorded.find("=== connection"); at != std::string::npos;
       at = recorded.find("=== connection", at + 1)) {
    ++count;
  }
  return count;
}

// The error is looked at before the name, so an entry that failed adds no name. A step onto a
// failed page has to answer true, since false leaves the loop before GetError is asked again.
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
  // The answers are given out in order, one for each request, so their order must be the order in
  // which the listing asks. The listing is made last, once the responder and the credentials it
  // depends on are in place.
  std::vector<std::string> Run(const std::vector<std::string>& answers, int32_t flags,
                               ErrorInfo& error) {
    HttpResponder responder("sequence", ResponderScript(answers));
    AzureServing serving(network_, AzureTestCredentials(responder.Port(), "cont"));
    AzDirectoryEnumImpl listing(
        std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount + "/cont/dir", flags);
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
  // 41471 is octal 120777, the POSIX mode of a symbolic link with all permissions.
  const std::string link = "<mode>41471</mode>";
  // The literal with \x01 is split because b is a hex digit and would otherwise be read into the
  // escape. Under the flag 16 names are listed flat and given by their last part, so dir/x/y is
  // "y". The link and the folder prefix each cost a second request after the page: a 404 for the
  // link drops that entry, while a 403 for the folder's marker fails the page.
  const Case cases[] = {
      {"a later page fails: the step answers with the error",
       {ListPage(BlobXml("dir/a"), "M"), S3Answer("500 Internal", "", "")},
       0,
       {"a"},
       500},
      {"names that are no names of the folder are skipped",
       {ListPage(BlobXml("dir/..") +
                     BlobXml("dir/a\x01"
                             "b") +
                     BlobXml("dir/ok") + "<BlobPrefix><Name>dir/./</Name></BlobPrefix>",
                 "")},
       0,
       {"ok"},
       0},
      {"a flat name with a bad component is skipped",
       {ListPage(BlobXml("dir/x/../y") + BlobXml("dir/x/y"), "")},
       16,
       {"y"},
       0},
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
    // Takes the log for the length of one case, so the expected failures do not mix with those of
    // the next.
    LogCapture log(0xFFFFFFFFu);
    ErrorInfo error;
    EXPECT_EQ(Run(c.answers, c.flags, error), c.names);
    EXPECT_EQ(error.IsError() ? error.http_code : 0, c.status);
  }
}

// Tokens a hostile service hands out over and over, on pages that each
// bring a name: the same, two alternating, a cycle of three. The listing
// ends with an error at the first token it already sent, after at most a
// few pages, where it once followed them to the service's last page.
TEST_F(AzDirectoryEnumTest, ATokenSentBeforeEndsTheListing) {
  // The last token repeats the first, and pages counts the requests up to that repeat. For TOKA,
  // TOKB, TOKA the third page brings back TOKA, which was already sent, so the listing stops after
  // 3 requests.
  const struct {
    const char* name;
    std::vector<std::string> tokens;
    size_t pages;
  } cases[] = {
      {"the same token", {"M1", "M1"}, 2},
      {"two tokens alternating", {"TOKA", "TOKB", "TOKA"}, 3},
      {"a cycle of three", {"C1", "C2", "C3", "C1"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> answers;
    // Far more pages than a listing should ask for. The modulus leaves out the repeated last
    // token, so the three-token case cycles C1, C2, C3. The final page has no marker, so a listing
    // that followed them all would end without an error and fail the test plainly.
    for (int i = 0; i < 40; ++i) {
      answers.push_back(ListPage(BlobXml("dir/k" + std::to_string(100 + i)),
                                 c.tokens[static_cast<size_t>(i) % (c.tokens.size() - 1)]));
    }
    answers.push_back(ListPage(BlobXml("dir/last"), ""));
    HttpResponder responder("sequence", ResponderScript(answers));
    AzureServing serving(network_, AzureTestCredentials(responder.Port(), "cont"));
    LogCapture log;
    AzDirectoryEnumImpl listing(
        std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount + "/cont/dir", 0);
    ErrorInfo error;
    const std::vector<std::string> names = Names(listing, error);
    EXPECT_TRUE(error.IsError());
    // One name less than pages: the page whose token repeats fails as a whole, and its own name is
    // not handed out.
    EXPECT_EQ(names.size(), c.pages - 1);
    EXPECT_EQ(CountRequests(responder), c.pages);
    // The end of the listing is logged once, not for each page.
    EXPECT_EQ(log.CountContaining("listing of"), 1u);
  }
}

}  // namespace
