// The listing of uploads in progress: pages, a retry from the first page,
// and stuck markers, from scripted answers.
#include "cloud/s3/requests/S3ListMultipartUploadsRequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/HttpResponder.h"
#include "support/S3TestNetwork.h"

namespace {

// Plays canned answers to the multipart upload listing and checks whether it failed, which uploads
// it gathered and the exact targets it sent. Each case joins its pages into one script, which a
// fresh responder hands out one answer per request, so the answers must stand in the order of the
// expected targets. The uploads and targets are read back only after the request has returned.
std::string UploadsPage(const std::string& truncated, const std::string& key, const std::string& id,
                        const std::vector<std::string>& keys) {
  std::string body =
      "<ListMultipartUploadsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<IsTruncated>" +
      truncated + "</IsTruncated>";
  if (!key.empty()) body += "<NextKeyMarker>" + key + "</NextKeyMarker>";
  if (!id.empty()) body += "<NextUploadIdMarker>" + id + "</NextUploadIdMarker>";
  for (const std::string& upload : keys) {
    // The id is built from the key, "id-a" for "a", so the test can prove that keys and ids stay
    // paired.
    body += "<Upload><Key>" + upload + "</Key><UploadId>id-" + upload +
            "</UploadId><Initiated>2023-11-14T22:13:20.000Z</Initiated></Upload>";
  }
  return S3Answer("200 OK", "", body + "</ListMultipartUploadsResult>");
}

TEST(S3ListMultipartUploadsRequestTest, PagesRetriesAndStuckMarkers) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    int32_t tries;
    bool error;
    std::string uploads;
    std::vector<std::string> targets;
  };
  const std::string first = "/bkt?prefix=p&uploads=";
  const std::string second = "/bkt?key-marker=b&prefix=p&upload-id-marker=id-b&uploads=";
  // "TRUE" must lead on to a third page just as "true" does. In the retry case "a b" arrives twice
  // but is expected once, so the restart has to drop what the failed try gathered. Both stuck
  // cases receive "a" and still expect no uploads.
  const Case cases[] = {
      {"three pages",
       {UploadsPage("true", "b", "id-b", {"a", "b"}), UploadsPage("TRUE", "c", "id-c", {"c"}),
        UploadsPage("false", "", "", {"d"})},
       1,
       false,
       "a b c d ",
       {first, second, "/bkt?key-marker=c&prefix=p&upload-id-marker=id-c&uploads="}},
      {"a failed second page starts again",
       {UploadsPage("true", "b", "id-b", {"a", "b"}), S3Answer("503 Slow Down", "", ""),
        UploadsPage("true", "b", "id-b", {"a", "b"}), UploadsPage("false", "", "", {"c"})},
       2,
       false,
       "a b c ",
       {first, second, first, second}},
      {"markers that do not advance",
       {UploadsPage("true", "b", "id-b", {"a"}), UploadsPage("true", "b", "id-b", {"a"})},
       1,
       true,
       "",
       {first, second}},
      {"no markers", {UploadsPage("true", "", "", {"a"})}, 1, true, "", {first}},
  };
  S3TestNetwork network;
  for (const Case& c : cases) {
    std::string script;
    for (const std::string& answer : c.answers) {
      script += (script.empty() ? "" : "=== next\n") + answer;
    }
    HttpResponder responder("sequence", script);
    auto connection = network.Connect(S3TestNetwork::Credentials(responder.Port(), "bkt"), c.tries);
    auto list = std::make_shared<S3ListMultipartUploadsRequest>("p");
    connection->Request(list);
    EXPECT_EQ(list->result.IsError(), c.error) << c.name;
    std::string uploads;
    for (const S3MultipartUploadEntry& upload : list->result.uploads) {
      uploads += upload.key + " ";
      EXPECT_EQ(upload.upload_id, "id-" + upload.key);
      EXPECT_EQ(upload.initiated, "2023-11-14T22:13:20.000Z");
    }
    EXPECT_EQ(uploads, c.uploads) << c.name;
    std::vector<std::string> targets;
    const std::string sent = responder.Requests();
    for (size_t at = sent.find("GET "); at != std::string::npos; at = sent.find("GET ", at + 1)) {
      // The target lies between the method and the version: for "GET /bkt HTTP/1.1" found at 0,
      // the version starts at 8, and 8 - 0 - 4 gives the four characters "/bkt".
      targets.push_back(sent.substr(at + 4, sent.find(" HTTP/1.1", at) - at - 4));
    }
    EXPECT_EQ(targets, c.targets) << c.name;
  }
}

}  // namespace
