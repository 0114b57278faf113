// The OneDrive file and folder handles, file information, listing and bridge
// against the Graph double: the requests the double logs, reads through the
// download URL, whole PUTs and upload sessions with their stored records,
// resumption, copies polled with a fake sleeper, folders and moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloud/od/ODDirectoryEnumImpl.h"
#include "cloud/od/ODFSBridgeImpl.h"
#include "cloud/od/ODFileHandle.h"
#include "cloud/od/ODFileInfoImpl.h"
#include "cloud/od/ODFolderHandle.h"
#include "cloud/od/requests/ODGetCopyingStatusRequest.h"
#include "cloud/od/requests/ODGetDriveItemLocationRequest.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "cloud/od/requests/ODListDrivesRequest.h"
#include "cloud/od/requests/ODListSitesRequest.h"
#include "cloud/util/CloudStorage.h"
#include "crypto/AppSecrets.h"
#include "fs/FSBridge.h"
#include "fs/SyncFileInfo.h"
#include "support/GraphDouble.h"
#include "support/LogCapture.h"

namespace {

// Five MiB, which is 16 times 327680, so a part of this size is on the grain that every part but
// the last must keep.
constexpr uint64_t kPart = 5242880;

// The 251-byte cycle doesn't divide the part size: 5242880 leaves 243 over, so the second part
// starts at seed + 243 and not at seed. Parts swapped or sent twice therefore can't compare equal
// to the whole.
std::string Pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i % 251);
  return bytes;
}

// Counts the requests that contain the part, not its occurrences, so a text found twice in one
// request line still counts once.
size_t Count(const std::vector<std::string>& requests, const std::string& part) {
  return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
    return r.find(part) != std::string::npos;
  }));
}

// Handles and the bridge take the full cloud path built here, while the double's Put, Get and
// Exists take the path below the drive's root. Mixing the two makes a test look at another item.
std::string Item(const std::string& path) {
  return kODRoot + "/" + path;
}

// Reads the upload record back as a new handle would: the stored text is in its protected form, so
// it passes through Secrets::String before it can be decoded into the session's URL and completed
// flag.
ODFileHandle::UploadState StoredUpload(const std::string& path) {
  const std::string stored = CloudStorage::Instance().GetUploadId(Item(path));
  Secrets::String clear;
  clear.AssignStored(stored);
  return ODFileHandle::DecodeUploadId(clear.Text());
}

// Each test talks to its own double with one token, and the credentials record served in SetUp is
// what handles built from a bare path find. CloudStorage and the poll hooks are process-wide, so
// what a test leaves in them has to be undone in TearDown.
class ODHandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored secrets are protected only once a settings key is installed.
    AppSecrets::Instance().EnsureKey();
    // The token is issued before the record is served, since handles send whatever token the
    // record holds at that moment.
    token_ = graph_.IssueToken();
    network_.Serve(ODTestNetwork::Credentials(graph_, token_));
  }
  void TearDown() override {
    // Upload records outlive the handles and the fixture. A test that leaves a session open under
    // another name must add that name here: n.bin, for example, is left with a live session by one
    // test and expected to have no record by another.
    for (const char* path : {"big.bin", "r.bin", "s.bin", "c.bin", "d.bin", "n.bin"}) {
      const std::string stored = CloudStorage::Instance().GetUploadId(Item(path));
      // The record is removed by its stored text, not by its path, which is why it's looked up
      // first.
      if (!stored.empty()) CloudStorage::Instance().RemoveUploadId(stored);
    }
    // The copy test's hooks hold references to its local variables, which are gone by now, so no
    // later copy may call them.
    ODFileHandle::SetCopyPollHooks(nullptr, nullptr);
  }

  std::shared_ptr<ODConnection> Connect() {
    // A keep-alive connection the double closed after a scripted answer is
    // a transport failure, which a further attempt gets past.
    return network_.Connect(ODTestNetwork::Credentials(graph_, token_), 3);
  }

  GraphDouble graph_;
  ODTestNetwork network_;
  // Shared by the served record and by Connect. Tests also search the log for this text to check
  // that the token is never written there.
  std::string token_;
};

TEST_F(ODHandlesTest, ItemRepliesReadAsTheyCome) {
  struct ReplyCase {
    const char* name;
    std::string body;
    int32_t type;
    int64_t size;
    int64_t mtime;
  };
  // The entry type is 1 for a file and 2 for a folder. The folder mark wins when both are present,
  // an item with neither reads as a file, a size that isn't a number reads as 0, and a time that
  // is absent or unreadable gives -1. 00:01:40 on the first day of 1970 gives 100, and fractions
  // of a second are dropped.
  const std::vector<ReplyCase> cases = {
      {"folder", R"({"name":"f","folder":{"childCount":1},"size":0})", 2, 0, -1},
      {"file", R"({"name":"f","file":{},"size":7,"fileSystemInfo":{"lastModifiedDateTime":"1970-01-01T00:01:40Z"}})", 1, 7, 100},
      {"both", R"({"name":"f","file":{},"folder":{}})", 2, 0, -1},
      {"neither", R"({"name":"f","size":3})", 1, 3, -1},
      {"size as text", R"({"name":"f","file":{},"size":"12"})", 1, 0, -1},
      {"fraction", R"({"file":{},"fileSystemInfo":{"lastModifiedDateTime":"2023-05-01T10:20:30.1234567Z"}})", 1, 0, 1682936430},
      {"bad time", R"({"file":{},"fileSystemInfo":{"lastModifiedDateTime":"yesterday"}})", 1, 0, -1},
  };
  for (const ReplyCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The body goes in as a string inside the fault's own JSON, so its quotes must be escaped. A
    // fault without a count answers a single request, so each case sets its own.
    graph_.Fault(R"({"method":"GET","match":"root:/x","status":200,"raw":)" +
                 std::string("\"") + [&] {
                   std::string escaped;
                   // Quotes are the only characters escaped, which is enough because no body in
                   // the table holds a backslash or a control character.
                   for (char c : test.body) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
                   return escaped;
                 }() + R"(","headers":{"Content-Type":"application/json"}})");
    auto request = std::make_shared<ODGetDriveItemMetadataRequest>("x");
    Connect()->Request(request);
    // An odd field spoils that field only: even the unreadable time leaves the request itself a
    // success.
    EXPECT_FALSE(request->result.IsError());
    EXPECT_EQ(request->result.item.entry_type, test.type);
    EXPECT_EQ(request->result.item.size, test.size);
    EXPECT_EQ(request->result.item.mtime, test.mtime);
  }

  struct LocationCase {
    const char* name;
    std::string fault;
    bool error;
    std::string location;
  };
  // A location comes only from a 302 that carries the header. A bare 302 or a 200 is no error at
  // this level, just an empty location, so a caller has to check for that as well as for an error.
  const std::vector<LocationCase> locations = {
      {"302", R"({"match":"content","status":302,"raw":"","headers":{"Location":"https://dl.example/a?t=1"}})", false, "https://dl.example/a?t=1"},
      {"302 bare", R"({"match":"content","status":302,"raw":""})", false, ""},
      {"200", R"({"match":"content","status":200,"raw":"x"})", false, ""},
      {"404", R"({"match":"content","status":404,"raw":""})", true, ""},
  };
  for (const LocationCase& test : locations) {
    SCOPED_TRACE(test.name);
    graph_.Fault(test.fault);
    auto request = std::make_shared<ODGetDriveItemLocationRequest>("x");
    Connect()->Request(request);
    EXPECT_EQ(request->result.IsError(), test.error);
    EXPECT_EQ(request->result.location, test.location);
  }

  struct CopyCase {
    std::string body;
    ODCopyingStatus status;
    int progress;
  };
  // The backslashes are part of these raw strings, because the bodies are pasted into a JSON
  // string as they stand. 42.5 percent is cut to 42, and a status word the parser doesn't know
  // falls back to kNotStarted instead of failing the request.
  for (const CopyCase& test : std::vector<CopyCase>{
           {R"({\"status\":\"inProgress\",\"percentageComplete\":42.5})", ODCopyingStatus::kInProgress, 42},
           {R"({\"status\":\"completed\"})", ODCopyingStatus::kCompleted, 0},
           {R"({\"status\":\"cancelPending\"})", ODCopyingStatus::kCancelPending, 0},
           {R"({\"status\":\"exploded\"})", ODCopyingStatus::kNotStarted, 0}}) {
    SCOPED_TRACE(test.body);
    graph_.Fault(R"({"match":"/monitor/","status":200,"raw":")" + test.body + "\"}");
    // The monitor address is a complete URL on the double's plain HTTP port, so the request must
    // use it as given and not build a Graph path from it.
    auto request = std::make_shared<ODGetCopyingStatusRequest>(
        "http://127.0.0.1:" + std::to_string(graph_.HttpPort()) + "/monitor/m?tempauth=x");
    Connect()->Request(request);
    EXPECT_FALSE(request->result.IsError());
    EXPECT_EQ(request->result.status, test.status);
    EXPECT_EQ(request->result.progress, test.progress);
  }

  // Site ids are the service's: one not of "host,site,web" skips its site,
  // and the page (one here) says so in one line, not a report per site.
  std::string sitesPage =
      R"([{"id":"h,S2","name":"two"},{"id":"h,S3,w","name":"three"},)"
      R"({"id":"h,S4,w,x","name":"four"},{"id":"h,S5,w","name":"","displayName":""},)"
      R"({"name":"no id"},{"id":"","name":"empty"})";
  // With these 90 the page holds 96 entries. Ninety-four have ids that aren't three parts: these,
  // "h,S2", "h,S4,w,x", the missing one and the empty one. S3 and the nameless S5 have well-formed
  // ids, and of those only S3 is listed.
  for (int i = 0; i < 90; ++i)
    sitesPage += R"(,{"id":"bad)" + std::to_string(i) + R"(","name":"b"})";
  graph_.Control("POST", "/sites", sitesPage + "]");
  {
    LogCapture log;
    auto sites = std::make_shared<ODListSitesRequest>(-1, "");
    Connect()->Request(sites);
    ASSERT_EQ(sites->result.sites.size(), 1u) << sites->result.error.Format(false);
    // The listed id is the middle part of "h,S3,w", the form that later goes into the request
    // paths.
    EXPECT_EQ(sites->result.sites.front().id, "S3");
    EXPECT_EQ(log.CountContaining("assert failed"), 0u);
    EXPECT_EQ(log.CountContaining("OD sites listing: 94 sites skipped"), 1u);
  }
  // Puts back a site and drive that match the served credentials, since the drives are asked for
  // under site S1.
  graph_.Control("POST", "/sites", R"([{"id":"h,S1,w","name":"Finance"}])");
  graph_.Control("POST", "/drives", R"({"S1":[{"id":"D1","name":"Documents"}]})");
  auto drives = std::make_shared<ODListDrivesRequest>();
  Connect()->Request(drives);
  ASSERT_EQ(drives->result.drives.size(), 1u);
  EXPECT_EQ(drives->result.drives.front().id, "D1");
  // The drive states no quota, which reads as zero used and zero total and not as an error.
  EXPECT_EQ(drives->result.drives.front().used, 0);
  EXPECT_EQ(drives->result.drives.front().total, 0);
}

// The information is fetched while the object is built, so faults must be set before the
// constructor runs. An empty file is still a file, and size 0 alone says nothing about existence.
TEST_F(ODHandlesTest, FileInformationTellsMissingFromFailed) {
  graph_.Put("empty.txt", "");
  const ODFileInfoImpl empty(Item("empty.txt"), 0);
  EXPECT_TRUE(empty.IsFile());
  EXPECT_EQ(empty.GetSize(), 0);
  EXPECT_EQ(empty.GetFinalPath(), Item("empty.txt"));

  const ODFileInfoImpl missing(Item("nothing.txt"), 0);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_FALSE(missing.Exists());
  EXPECT_FALSE(missing.IsFile());
  EXPECT_EQ(missing.GetMTime(), -1);
  EXPECT_TRUE(missing.GetFinalPath().empty());
  for (int status : {403, 500}) {
    SCOPED_TRACE(status);
    // The count of -1 keeps the fault in force through retries, so the final result is the
    // failure. Without it a retry of the 500 could succeed.
    graph_.Fault(R"({"match":"failing","status":)" + std::to_string(status) + R"(,"count":-1})");
    const ODFileInfoImpl failed(Item("failing"), 0);
    // Only a not-found answer counts as absent. After any other failure the item is reported as
    // existing, though neither file nor folder, so a caller doesn't take an unreachable item for a
    // deleted one.
    EXPECT_TRUE(failed.Exists());
    EXPECT_FALSE(failed.IsFile());
    EXPECT_FALSE(failed.IsDirectory());
    EXPECT_EQ(failed.GetLastError().http_code, status);
    // The 403 fault never runs out by itself and would still match when the 500 case sets its own.
    graph_.ClearFaults();
  }
}

TEST_F(ODHandlesTest, ListingPagesAndAFailedLaterPageIsNoEnd) {
  // 12000 children at 5000 a page come as 5000, 5000 and 2000, hence three listing requests.
  graph_.Config(R"({"children_page_size":5000})");
  graph_.Control("POST", "/store/bulk?prefix=big/f&count=12000");
  graph_.ClearLog();
  {
    ODDirectoryEnumImpl listing(Item("big"));
    EXPECT_EQ(Count(graph_.Requests(), "children"), 1u);
    // The constructor has already fetched the first page and stands on its first item, so counting
    // starts at 1 before any MoveNext.
    size_t seen = 1;
    while (listing.MoveNext()) {
      ASSERT_FALSE(listing.GetError().IsError());
      ++seen;
      // Pages are fetched only when needed: item 5000 still comes from the first request, and item
      // 5001 causes the second.
      if (seen == 5000 || seen == 5001) {
        EXPECT_EQ(Count(graph_.Requests(), "children"), seen == 5000 ? 1u : 2u);
      }
      if (seen == 10001) {
        EXPECT_EQ(Count(graph_.Requests(), "children"), 3u);
      }
    }
    EXPECT_EQ(seen, 12000u);
    EXPECT_EQ(Count(graph_.Requests(), "children"), 3u);
  }
  // Not found is not retried; the second page fails.
  graph_.Fault(R"({"match":"children","after":1,"status":404})");
  ODDirectoryEnumImpl failing(Item("big"));
  size_t seen = 1;
  bool sawError = false;
  while (failing.MoveNext()) {
    // A failed page shows up as one more step for which MoveNext returns true and GetError is set.
    // It is not an item, so it isn't counted, and the next MoveNext ends the loop.
    if (failing.GetError().IsError()) {
      sawError = true;
      EXPECT_EQ(failing.GetError().http_code, 404);
      continue;
    }
    ++seen;
  }
  // Both checks matter: 5000 items without the error would look like a complete folder, and a
  // caller could then treat the other 7000 as deleted.
  EXPECT_TRUE(sawError);
  EXPECT_EQ(seen, 5000u);

  // A page of nothing but items that are neither files nor folders, or
  // whose names would step out of the folder.
  graph_.Config(R"({"children_page_size":2})");
  // Four children at two a page make two pages, and only "b" can be listed.
  graph_.Put("odd/..", "x");
  graph_.Control("POST", "/store/put?kind=package&path=odd/a1");
  graph_.Control("POST", "/store/put?kind=package&path=odd/a2");
  graph_.Put("odd/b", "x");
  ODDirectoryEnumImpl odd(Item("odd"));
  ASSERT_TRUE(odd.IsActive());
  // No MoveNext has been called yet, so the constructor itself has passed over the unusable
  // entries and fetched on until it found one to stand on.
  EXPECT_EQ(odd.GetName(), "b");
  EXPECT_FALSE(odd.MoveNext());

  const ODDirectoryEnumImpl missing(Item("no/such/folder"));
  // A missing folder gives an active listing whose first step carries the error. Checking IsActive
  // alone would therefore not tell it from a folder with content.
  EXPECT_TRUE(missing.IsActive());
  EXPECT_TRUE(missing.GetError().IsFileNotFound());
}

// A drive that states sizes no file can have, or names Graph never lists:
// each such child is skipped with one line (nothing is sized by it), a
// folder's size (the total of what it holds) may be large, and a file's own
// information with such a size is an error, not a size.
TEST_F(ODHandlesTest, ListedSizesAndNamesNoFileCanHaveAreSkipped) {
  // The quotes stay escaped because the finished text is pasted into a fault's JSON string.
  const std::string item = R"({\"name\":\"%s\",\"size\":%s,\"eTag\":\"e\",\"file\":{}})";
  auto file = [&item](const std::string& name, const std::string& size) {
    std::string out = item;
    // The name has to go in first: each replacement takes the first marker left, and after this
    // one only the size's remains.
    out.replace(out.find("%s"), 2, name);
    out.replace(out.find("%s"), 2, size);
    return out;
  };
  // Of six children two may remain. The eight backslashes in the source become four in the string,
  // two after the fault is parsed and one in the item's name, so the name read is a\b.
  // 1125899906842624 is 2 to the power 50, refused for a file but accepted for the folder.
  const std::string page =
      R"({\"value\":[)" + file("max", "9223372036854775807") + "," +
      file("pebibyte", "1125899906842624") + "," + file("negative", "-5") + "," +
      file("a\\\\\\\\b", "3") + "," + file("ok", "3") + "," +
      R"({\"name\":\"big folder\",\"size\":1125899906842624,\"eTag\":\"f\",\"folder\":{}}]})";
  graph_.Fault(R"({"match":"sizes:/children","status":200,"count":-1,)"
               R"("headers":{"Content-Type":"application/json"},"raw":")" + page + "\"}");
  LogCapture log;
  std::vector<std::pair<std::string, int64_t>> seen;
  {
    ODDirectoryEnumImpl listing(Item("sizes"));
    // The listing starts on its first item, so the body must run before the first MoveNext. A
    // while loop on MoveNext would miss "ok".
    for (bool more = listing.IsActive(); more; more = listing.MoveNext()) {
      ASSERT_FALSE(listing.GetError().IsError()) << listing.GetError().Format(false);
      seen.emplace_back(listing.GetName(), listing.GetEntry().size);
    }
  }
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"ok", 3}, {"big folder", int64_t{1} << 50}};
  EXPECT_EQ(seen, expected);
  // Three files are skipped for their size, yet one line is expected, because the message is held
  // back after its first appearance.
  EXPECT_EQ(log.CountContaining("skipped, its stated size"), 1u) << "one line a second";
  EXPECT_EQ(log.CountContaining("assert failed"), 0u);

  graph_.Fault(R"({"match":"huge.bin","status":200,"count":-1,)"
               R"("headers":{"Content-Type":"application/json"},"raw":")" +
               file("huge.bin", "-5") + "\"}");
  // The name says huge, but the stated size is -5. A single item has no listing to be skipped
  // from, so the bad size becomes the object's error and GetSize stays at 0.
  const ODFileInfoImpl huge(Item("huge.bin"), 0);
  EXPECT_FALSE(huge.IsFile());
  EXPECT_TRUE(huge.GetLastError().IsError());
  EXPECT_EQ(huge.GetSize(), 0);
}

TEST_F(ODHandlesTest, OpenKindsOnPresentAndMissingItems) {
  graph_.Put("here.txt", "content");
  LogCapture log(0xFFFFFFFFu);
  struct OpenCase {
    std::string path;
    int32_t kind;
    bool opened;
    int systemError;
  };
  // Kind 0 needs an existing item, kind 1 also accepts a missing one, kind 6 refuses an existing
  // one and kind 2 empties it. The kind 2 case comes last because the cases before it need
  // here.txt as it was put.
  for (const OpenCase& test : std::vector<OpenCase>{{"missing.txt", 0, false, ENOENT},
                                                    {"missing.txt", 1, true, 0},
                                                    {"here.txt", 0, true, 0},
                                                    {"here.txt", 6, false, EEXIST},
                                                    {"here.txt", 2, true, 0}}) {
    SCOPED_TRACE(test.path + " " + std::to_string(test.kind));
    ODFileHandle handle(Item(test.path));
    EXPECT_EQ(handle.Open(test.kind), test.opened);
    EXPECT_EQ(handle.GetLastError().system_error, test.systemError);
    // Expected for the refused opens too: IsOpen stays true after Open has returned false, so
    // success must be read from Open's own result.
    EXPECT_TRUE(handle.IsOpen());
    if (test.kind == 2) {
      EXPECT_TRUE(log.Contains("][" + Item("here.txt") + "]: truncate to 0"));
    }
  }
  // Opened with kind 2 and closed without a write: the item is empty now.
  EXPECT_EQ(graph_.Get("here.txt"), "");
  graph_.Put("cut.txt", "0123456789");
  {
    ODFileHandle handle(Item("cut.txt"));
    // Kind 1 keeps the content, so SetSize has ten bytes to cut down to "0123". The result is
    // checked after Close, once the handle has finished its work.
    ASSERT_TRUE(handle.Open(1));
    handle.SetSize(4, nullptr);
    handle.Close();
  }
  EXPECT_EQ(graph_.Get("cut.txt"), "0123");
}

TEST_F(ODHandlesTest, ReadsTakeOneLocationAndRangesFromIt) {
  const std::string content = Pattern(5000, 'r');
  graph_.Put("data.bin", content);
  LogCapture log(0xFFFFFFFFu);
  ODFileHandle handle(Item("data.bin"));
  ASSERT_TRUE(handle.Open(0));
  // Cleared after Open so that the counts and log positions below cover the reads alone.
  graph_.ClearLog();
  char buffer[200] = {};
  IOResult result;
  // A read of no bytes is answered without any request.
  EXPECT_EQ(handle.ReadAsync(buffer, 0, 0, &result), 0u);
  EXPECT_TRUE(graph_.Requests().empty());
  EXPECT_EQ(handle.ReadAsync(buffer, 100, 1000, &result), 100u);
  EXPECT_EQ(std::string(buffer, 100), content.substr(1000, 100));
  EXPECT_EQ(handle.ReadAsync(buffer, 100, 0, &result), 100u);
  std::vector<std::string> requests = graph_.Requests();
  // Two reads share one location request, since the handle keeps the download URL, while each read
  // makes its own download.
  EXPECT_EQ(Count(requests, ":/content"), 1u);
  EXPECT_EQ(Count(requests, "/dl/"), 2u);
  const BencEntity sent = graph_.Log();
  // Entry 0 is the location request, so entry 1 is the first download. The reference points into
  // sent, which must stay alive while it's used.
  const BencodedDict& download = sent.GetVectorUnchecked()[1].AsDict();
  // The range's end is inclusive: 100 bytes from offset 1000 are 1000 to 1099.
  EXPECT_EQ(download.Find("headers")->AsDict().GetString("range"), "bytes=1000-1099");
  // The download URL carries its own permission, and the bearer token must not be sent along with
  // it.
  EXPECT_EQ(download.Find("headers")->AsDict().Find("authorization"), nullptr);

  // An expired download URL: one new location, one more download.
  graph_.ClearLog();
  graph_.Fault(R"({"match":"/dl/","status":401})");
  EXPECT_EQ(handle.ReadAsync(buffer, 100, 200, &result), 100u);
  requests = graph_.Requests();
  EXPECT_EQ(Count(requests, ":/content"), 1u);
  // One is the refused download, the other its repeat from the new location. The caller sees only
  // the full 100 bytes.
  EXPECT_EQ(Count(requests, "/dl/"), 2u);
  EXPECT_EQ(std::string(buffer, 100), content.substr(200, 100));

  // A service that sends the whole item: the slice asked for.
  graph_.Fault(R"({"match":"/dl/","status":200,"raw":")" + content + "\"}");
  // Only 50 bytes lie between 4950 and the end at 5000, so the read comes back short, and its
  // return value and result.count agree.
  EXPECT_EQ(handle.ReadAsync(buffer, 100, 4950, &result), 50u);
  EXPECT_EQ(result.count, 50u);
  EXPECT_EQ(std::string(buffer, 50), content.substr(4950));
  // A range reply longer than asked is cut to the buffer.
  graph_.Fault(R"({"match":"/dl/","status":206,"raw":")" + content.substr(0, 150) + "\"}");
  // 150 bytes arrive for a request of 100. Copying them all would run past what the caller asked
  // for, so the count must stay at 100.
  EXPECT_EQ(handle.ReadAsync(buffer, 100, 0, &result), 100u);
  // The download URL's query and the token never reach the log.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("tempauth"), std::string::npos) << line;
    EXPECT_EQ(line.find(token_), std::string::npos) << line;
  }
}

TEST_F(ODHandlesTest, CopyPollsWithGrowingWaitsAndGivesUp) {
  std::vector<int64_t> waits;
  int64_t clockMs = 0;
  // The sleeper receives microseconds and the clock returns milliseconds. Together they let the
  // copy loop run through its whole deadline without any real waiting.
  ODFileHandle::SetCopyPollHooks(
      [&](int64_t us) {
        waits.push_back(us);
        // The fake clock moves only when the loop sleeps. Without this step the copy that never
        // finishes would poll for ever.
        clockMs += us / 1000;
      },
      [&] { return clockMs; });
  graph_.Put("src.txt", "source");
  graph_.Config(R"({"copy_statuses":["inProgress","inProgress","completed"]})");
  ODFileHandle copy(Item("A/copy.txt"));
  graph_.PutFolder("A");
  EXPECT_TRUE(copy.CopyFrom(Item("src.txt"), 1, 0));
  // Three statuses and three waits: the handle sleeps before each poll, the first included. The
  // values are exact, so any change to the growth of the waits shows here.
  EXPECT_EQ(waits, (std::vector<int64_t>{16583, 27770, 56926}));
  EXPECT_EQ(graph_.Get("A/copy.txt"), "source");

  ODFileHandle missing(Item("B/copy.txt"));
  // The missing source is reported as ENOENT from the copy itself, before any status could be
  // polled.
  EXPECT_FALSE(missing.CopyFrom(Item("nothing.txt"), 1, 0));
  EXPECT_EQ(missing.GetLastError().system_error, ENOENT);

  graph_.Config(R"({"copy_statuses":["failed"]})");
  EXPECT_FALSE(copy.CopyFrom(Item("src.txt"), 1, 0));
  EXPECT_EQ(copy.GetLastError().sync_error, SE_FS_CLOUD_ERROR);
  // The service's status word ends up in the message, which is how a failed copy can be told from
  // one that ran out of time under the same error code.
  EXPECT_NE(copy.GetLastError().message.find("failed"), std::string::npos);

  graph_.Config(R"({"copy_statuses":["inProgress"]})");
  // Emptied so that the last wait checked below belongs to the copy that gives up.
  waits.clear();
  EXPECT_FALSE(copy.CopyFrom(Item("src.txt"), 1, 0));
  EXPECT_EQ(copy.GetLastError().sync_error, SE_FS_CLOUD_ERROR);
  EXPECT_GE(clockMs, ODFileHandle::kCopyDeadlineMs);
  // By the time the copy gives up, the waits have grown from 16583 to just under a second.
  EXPECT_EQ(waits.back(), 992674);
}

TEST_F(ODHandlesTest, UploadSessionInPartsWithItsProtectedRecord) {
  const std::string content = Pattern(12000000, 'u');
  ODFileHandle handle(Item("big.bin"));
  ASSERT_TRUE(handle.Open(2));
  IOResult result;
  LogCapture log(0xFFFFFFFFu);
  // The third argument chooses between starting a new session (false) and continuing the stored
  // one (true). The result receives the reason when the call returns false.
  ASSERT_TRUE(handle.InitMultipartUpload(12000000, kPart, false, &result))
      << result.error.Format(false);
  const std::string stored = CloudStorage::Instance().GetUploadId(Item("big.bin"));
  ASSERT_FALSE(stored.empty());
  // The session's URL is enough to write to the upload, so neither its path nor the record's field
  // name may be readable in the store.
  EXPECT_EQ(stored.find("/up/"), std::string::npos);
  EXPECT_EQ(stored.find("url"), std::string::npos);
  ODFileHandle::UploadState state = StoredUpload("big.bin");
  EXPECT_FALSE(state.completed);
  EXPECT_NE(state.url.find("/up/"), std::string::npos);
  EXPECT_TRUE(log.Contains("desired_size = 12000000"));
  // From the start of the session the handle reports the size announced, although no byte has been
  // sent yet.
  EXPECT_EQ(handle.GetSize(nullptr), 12000000u);
  EXPECT_EQ(handle.WriteAsync(content.data(), kPart, 0, &result), kPart);
  EXPECT_EQ(handle.WriteAsync(content.data() + kPart, kPart, kPart, &result), kPart);
  // 12000000 less two parts of 5242880 leaves 1514240. This isn't a multiple of 327680, which is
  // allowed because it is the last part.
  EXPECT_EQ(handle.WriteAsync(content.data() + 2 * kPart, 1514240, 2 * kPart, &result), 1514240u);
  // The record is marked completed as soon as the last part is accepted, not at Flush. A handle
  // closed in between can then still be finished by another one.
  EXPECT_TRUE(StoredUpload("big.bin").completed);
  EXPECT_TRUE(handle.Flush(&result.error));
  // Flush is what ends the upload: it drops the stored record and frees the handle for a new
  // session.
  EXPECT_TRUE(CloudStorage::Instance().GetUploadId(Item("big.bin")).empty());
  EXPECT_FALSE(handle.HasMultipartUpload());
  EXPECT_EQ(graph_.Get("big.bin"), content);
  // The same handle's next session holds nothing of the last one's bytes:
  // each part goes up again.
  const std::string next = Pattern(12000000, 'w');
  ASSERT_TRUE(handle.InitMultipartUpload(12000000, kPart, false, &result))
      << result.error.Format(false);
  EXPECT_FALSE(handle.HasRemoteCopy());
  EXPECT_FALSE(handle.HoldsUploadedPart(0));
  graph_.ClearLog();
  for (uint64_t offset = 0; offset < next.size(); offset += kPart) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kPart, next.size() - offset));
    EXPECT_EQ(handle.WriteAsync(next.data() + offset, length, offset, &result), length);
  }
  // All three parts are sent although the same offsets went up in the session before. Had the
  // handle kept its list of uploaded parts, they would be skipped and the old content would
  // remain.
  EXPECT_EQ(Count(graph_.Requests(), "/up/"), 3u);
  EXPECT_TRUE(handle.Flush(&result.error));
  EXPECT_EQ(graph_.Get("big.bin"), next);
  // The log names the session's URL by its path alone.
  EXPECT_FALSE(log.Contains("tempauth"));
  for (const std::string& line : log.Lines()) {
    // Prints the offending line itself, which the plain check above can't do.
    if (line.find("tempauth") != std::string::npos) ADD_FAILURE() << line;
  }
  EXPECT_FALSE(log.Contains(token_));
}

// A part the session cannot take (the service takes every part but the
// last only in multiples of 320 KiB) fails its write or, announced as the
// upload's part size, the upload's start: an error for the caller, a
// non-fatal assertion in the log, nothing sent, and the agent goes on.
TEST_F(ODHandlesTest, PartsOffTheGrainFailTheirWriteAndNothingElse) {
  LogCapture log(0xFFFFFFFFu);
  IOResult result;
  {
    SCOPED_TRACE("not the announced part size");
    ODFileHandle handle(Item("d.bin"));
    ASSERT_TRUE(handle.Open(2));
    ASSERT_TRUE(handle.InitMultipartUpload(12000000, kPart, false, &result));
    graph_.ClearLog();
    const std::string part = Pattern(kPart, 'p');
    // 5000000 is neither the announced 5242880 nor a multiple of 327680 (it is about 15.3 of
    // them).
    EXPECT_EQ(handle.WriteAsync(part.data(), 5000000, 0, &result), 0u);
    EXPECT_TRUE(result.error.IsError());
    EXPECT_EQ(result.count, 0u);
    EXPECT_TRUE(handle.GetLastError().IsError());
    EXPECT_EQ(Count(graph_.Requests(), "/up/"), 0u);
    // The handle stays usable: the right part goes up.
    EXPECT_EQ(handle.WriteAsync(part.data(), kPart, 0, &result), kPart)
        << result.error.Format(false);
  }
  {
    SCOPED_TRACE("a first part off the grain");
    ODFileHandle handle(Item("n.bin"));
    ASSERT_TRUE(handle.Open(2));
    // A part size of 0 announces none, so the start can't be refused for it and the check falls to
    // the first write.
    ASSERT_TRUE(handle.InitMultipartUpload(12000000, 0, false, &result));
    graph_.ClearLog();
    const std::string part = Pattern(655360, 'q');
    // Resets the result, so that the error checked below can only come from the write that
    // follows.
    result = IOResult();
    EXPECT_EQ(handle.WriteAsync(part.data(), 400000, 0, &result), 0u);
    EXPECT_EQ(result.error.system_error, EINVAL);
    EXPECT_NE(result.error.message.find("400000"), std::string::npos) << result.error.message;
    EXPECT_EQ(Count(graph_.Requests(), "/up/"), 0u);
    // 655360 is exactly two grains, and with no part size announced that is as good as any other
    // multiple.
    EXPECT_EQ(handle.WriteAsync(part.data(), 655360, 0, &result), 655360u)
        << result.error.Format(false);
  }
  {
    SCOPED_TRACE("an upload whose part size is off the grain");
    ODFileHandle handle(Item("s.bin"));
    ASSERT_TRUE(handle.Open(2));
    graph_.ClearLog();
    result = IOResult();
    // 13000000 bytes in parts of 6291456 take three parts, so the first two would be 19.2 grains
    // long. The call is refused before a session is created or a record stored, and there is
    // nothing to clean up.
    EXPECT_FALSE(handle.InitMultipartUpload(13000000, 6 * 1048576, false, &result));
    EXPECT_EQ(result.error.system_error, EINVAL);
    EXPECT_EQ(Count(graph_.Requests(), "createUploadSession"), 0u);
    EXPECT_TRUE(CloudStorage::Instance().GetUploadId(Item("s.bin")).empty());
    EXPECT_FALSE(handle.HasMultipartUpload());
    EXPECT_TRUE(log.Contains("part size 6291456 is not a multiple of 327680"));
  }
  {
    SCOPED_TRACE("a file of one part, the last, of any length");
    ODFileHandle handle(Item("c.bin"));
    ASSERT_TRUE(handle.Open(2));
    const std::string content = Pattern(6000000, 'c');
    // The same part size as the refused one above, but 6000000 bytes fit in a single part, which
    // is also the last and so may have any length.
    ASSERT_TRUE(handle.InitMultipartUpload(6000000, 6 * 1048576, false, &result))
        << result.error.Format(false);
    EXPECT_EQ(handle.WriteAsync(content.data(), 6000000, 0, &result), 6000000u);
    EXPECT_TRUE(handle.Flush(&result.error));
    EXPECT_EQ(graph_.Get("c.bin"), content);
  }
  // The capture spans all the blocks: the refusals log an assertion, and the test still running
  // here shows that it isn't fatal.
  EXPECT_TRUE(log.Contains("assert failed"));
}

TEST_F(ODHandlesTest, ResumedStaleAndCompletedSessions) {
  const std::string content = Pattern(12000000, 'v');
  IOResult result;
  {
    ODFileHandle first(Item("r.bin"));
    ASSERT_TRUE(first.Open(1));
    ASSERT_TRUE(first.InitMultipartUpload(12000000, kPart, false, &result));
    ASSERT_EQ(first.WriteAsync(content.data(), kPart, 0, &result), kPart);
    ASSERT_EQ(first.WriteAsync(content.data() + kPart, kPart, kPart, &result), kPart);
  }
  // Closed: the record stays, and a new handle resumes at the next range.
  ASSERT_FALSE(StoredUpload("r.bin").url.empty());
  {
    ODFileHandle second(Item("r.bin"));
    ASSERT_TRUE(second.Open(1));
    // Resuming must learn from the session which parts it has, because this handle has written
    // none itself.
    ASSERT_TRUE(second.InitMultipartUpload(12000000, kPart, true, &result))
        << result.error.Format(false);
    // The session took the first two parts, not the last.
    EXPECT_TRUE(second.HasRemoteCopy());
    EXPECT_TRUE(second.HoldsUploadedPart(0));
    EXPECT_TRUE(second.HoldsUploadedPart(1));
    EXPECT_FALSE(second.HoldsUploadedPart(2));
    // The file has parts 0 to 2, so index 3 lies beyond the end and must read as not held.
    EXPECT_FALSE(second.HoldsUploadedPart(3));
    graph_.ClearLog();
    // A part the session holds, sent again by a caller whose record missed
    // it, is not sent: the service would refuse it.
    EXPECT_EQ(second.WriteAsync(content.data() + kPart, kPart, kPart, &result), kPart)
        << result.error.Format(false);
    EXPECT_EQ(Count(graph_.Requests(), "/up/"), 0u);
    // Write takes no offset and goes on from the handle's position, which must be 10485760 here,
    // where the last part begins.
    EXPECT_EQ(second.Write(content.data() + 2 * kPart, 1514240), 1514240u);
    EXPECT_EQ(Count(graph_.Requests(), "/up/"), 1u);
    EXPECT_EQ(graph_.Get("r.bin"), content);
  }
  // Completed, then closed before Flush: a new handle finds it whole.
  {
    ODFileHandle third(Item("r.bin"));
    ASSERT_TRUE(third.Open(1));
    // The second handle never called Flush, so a completed record is still stored. Resuming it
    // succeeds with nothing left to send.
    ASSERT_TRUE(third.InitMultipartUpload(12000000, kPart, true, &result));
    EXPECT_EQ(third.GetSize(nullptr), 12000000u);
    EXPECT_TRUE(third.HoldsUploadedPart(2));
    EXPECT_TRUE(third.Flush(&result.error));
    EXPECT_TRUE(CloudStorage::Instance().GetUploadId(Item("r.bin")).empty());
  }
  // Nothing stored to continue.
  {
    ODFileHandle none(Item("n.bin"));
    ASSERT_TRUE(none.Open(1));
    // Asked to continue with no record, the handle reports ENOENT and doesn't quietly start a new
    // session.
    EXPECT_FALSE(none.InitMultipartUpload(12000000, kPart, true, &result));
    EXPECT_EQ(none.GetLastError().system_error, ENOENT);
  }
  // A stale session (404) when starting anew: forgotten, no cancel, new one.
  {
    ODFileHandle stale(Item("s.bin"));
    ASSERT_TRUE(stale.Open(1));
    ASSERT_TRUE(stale.InitMultipartUpload(12000000, kPart, false, &result));
    const std::string oldUrl = StoredUpload("s.bin").url;
    // Close keeps the record, and the next start needs it to find the old session.
    stale.Close();
    ASSERT_TRUE(stale.Open(1));
    graph_.ClearLog();
    // Fails the query for the old session's state, which is how the handle learns that the session
    // is gone.
    graph_.Fault(R"({"method":"GET","match":"/up/","status":404})");
    ASSERT_TRUE(stale.InitMultipartUpload(12000000, kPart, false, &result));
    const std::vector<std::string> requests = graph_.Requests();
    EXPECT_EQ(Count(requests, "DELETE"), 0u);
    EXPECT_EQ(Count(requests, "createUploadSession"), 1u);
    EXPECT_NE(StoredUpload("s.bin").url, oldUrl);
    // A second size on the same handle is refused, not fatal.
    EXPECT_FALSE(stale.InitMultipartUpload(13000000, kPart, false, &result));
    EXPECT_EQ(result.error.system_error, EINVAL);
    // Starting anew with a live session cancels it first.
    stale.Close();
    // Closing and opening again lifts the refusal seen just above: a handle holds to one size only
    // while its session is open.
    ASSERT_TRUE(stale.Open(1));
    graph_.ClearLog();
    ASSERT_TRUE(stale.InitMultipartUpload(13000000, kPart, false, &result));
    // Here the query finds the old session alive, so it is cancelled rather than left behind at
    // the service.
    EXPECT_EQ(Count(graph_.Requests(), "DELETE /up/"), 1u);
    // The new session is for the sizes asked, not the cancelled one's
    // forgotten ones: every part goes up and the file ends whole.
    const std::string fresh = Pattern(13000000, 'w');
    for (uint64_t offset = 0; offset < fresh.size(); offset += kPart) {
      // 13000000 bytes are two full parts and a last one of 2514240.
      const auto length = static_cast<uint32_t>(std::min<uint64_t>(kPart, fresh.size() - offset));
      ASSERT_EQ(stale.WriteAsync(fresh.data() + offset, length, offset, &result), length)
          << result.error.Format(false);
    }
    EXPECT_TRUE(stale.Flush(&result.error)) << result.error.Format(false);
    EXPECT_EQ(graph_.Get("s.bin"), fresh);
  }
}

TEST_F(ODHandlesTest, EveryByteSentButNoCompletionFailsTheFlush) {
  const std::string content = Pattern(6000000, 'c');
  ODFileHandle handle(Item("c.bin"));
  ASSERT_TRUE(handle.Open(2));
  IOResult result;
  ASSERT_TRUE(handle.InitMultipartUpload(6000000, kPart, false, &result));
  ASSERT_EQ(handle.WriteAsync(content.data(), kPart, 0, &result), kPart);
  // The last part is accepted with a 202 and an empty body, the answer for an unfinished session,
  // so no finished item is ever reported.
  graph_.Fault(R"({"method":"PUT","match":"/up/","status":202,"raw":"{}"})");
  // The write still returns its full length, 757120 bytes, since they were accepted. The missing
  // completion comes to light only in Flush, so a caller must check Flush before calling the file
  // uploaded.
  ASSERT_EQ(handle.WriteAsync(content.data() + kPart, 6000000 - kPart, kPart, &result),
            6000000 - kPart);
  EXPECT_FALSE(handle.Flush(&result.error));
  EXPECT_EQ(result.error.sync_error, SE_FS_CLOUD_ERROR);

  // Deleting with a session cancels the session first.
  graph_.Put("c.bin", "old");
  graph_.ClearLog();
  ErrorInfo error;
  // The failed Flush has left the session open. Its cancellation has to come before the item's
  // deletion, or a late completion could bring the file back.
  EXPECT_TRUE(handle.Delete(false, &error)) << error.Format(false);
  const std::vector<std::string> requests = graph_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // rfind with position 0 is a prefix test: it returns 0 only if the request starts with this
  // text.
  EXPECT_EQ(requests[0].rfind("DELETE /up/", 0), 0u);
  EXPECT_EQ(requests[1], "DELETE /v1.0/sites/S1/drives/D1/root:/c.bin");
  EXPECT_FALSE(graph_.Exists("c.bin"));
}

TEST_F(ODHandlesTest, FoldersCreateDeleteAndMove) {
  graph_.PutFolder("A/B");
  graph_.ClearLog();
  ODFolderHandle folder(Item("A/B/C"));
  EXPECT_TRUE(folder.CreateItem(false, nullptr));
  // Creating a folder is a single POST to its parent's children, without looking first whether the
  // folder exists.
  EXPECT_EQ(graph_.Requests(), (std::vector<std::string>{
                                   "POST /v1.0/sites/S1/drives/D1/root:/A/B:/children"}));
  EXPECT_TRUE(folder.CreateItem(false, nullptr));  // 409: it exists
  graph_.Fault(R"({"method":"POST","status":403})");
  ODFolderHandle refused(Item("A/D"));
  EXPECT_FALSE(refused.CreateItem(false, nullptr));
  EXPECT_EQ(refused.GetLastError().system_error, EACCES);

  graph_.Put("A/B/C/late.txt", "arrived after the scan");
  ErrorInfo error;
  ODFolderHandle parent(Item("A/B/C"));
  // Without the recursive flag a folder with content is refused with ENOTEMPTY. This protects
  // files that arrived after the caller last listed it.
  EXPECT_FALSE(parent.Delete(false, &error));
  EXPECT_EQ(error.system_error, ENOTEMPTY);
  EXPECT_TRUE(graph_.Exists("A/B/C/late.txt"));
  EXPECT_TRUE(parent.Delete(true, &error));
  EXPECT_FALSE(graph_.Exists("A/B/C"));

  const ODFSBridgeImpl bridge;
  graph_.ClearLog();
  EXPECT_TRUE(bridge.CreateDirectory(Item("a/b/c"), &error));
  // Parents are created from the top down, one request a level. The drive's root has a path form
  // of its own, without the colons used for the levels below.
  EXPECT_EQ(graph_.Requests("children"),
            (std::vector<std::string>{"POST /v1.0/sites/S1/drives/D1/root/children",
                                      "POST /v1.0/sites/S1/drives/D1/root:/a:/children",
                                      "POST /v1.0/sites/S1/drives/D1/root:/a/b:/children"}));
  graph_.ClearLog();
  // The first POST goes through and the second is refused, so "x" is made and "x/y" is not.
  graph_.Fault(R"({"method":"POST","after":1,"status":403})");
  EXPECT_FALSE(bridge.CreateDirectory(Item("x/y/z"), &error));
  EXPECT_EQ(error.http_code, 403);
  // The third level isn't tried after the failure, and the folder already made is left in place,
  // so a failed CreateDirectory can have partial effects.
  EXPECT_EQ(graph_.Requests("children").size(), 2u);
  EXPECT_TRUE(graph_.Exists("x"));

  graph_.Put("m.txt", "moved");
  EXPECT_TRUE(bridge.MoveFile(Item("m.txt"), Item("n.txt"), &error)) << error.Format(false);
  graph_.ClearLog();
  EXPECT_TRUE(bridge.MoveFile(Item("n.txt"), Item("new1/new2/o.txt"), &error));
  // The target's missing parents are created before the PATCH that moves the item, because the new
  // parent must exist by then. The PATCH goes to the source's path.
  EXPECT_EQ(graph_.Requests(),
            (std::vector<std::string>{"POST /v1.0/sites/S1/drives/D1/root/children",
                                      "POST /v1.0/sites/S1/drives/D1/root:/new1:/children",
                                      "PATCH /v1.0/sites/S1/drives/D1/root:/n.txt"}));
  EXPECT_EQ(graph_.Get("new1/new2/o.txt"), "moved");
  graph_.ClearLog();
  // The target is on another drive. This is seen from the paths alone and answered with EXDEV
  // before any request, so a caller can fall back to copying.
  EXPECT_FALSE(bridge.MoveFile(Item("new1/new2/o.txt"), "cloud://od/t1/Finance/Other/o.txt", &error));
  EXPECT_EQ(error.system_error, EXDEV);
  EXPECT_TRUE(graph_.Requests().empty());
  graph_.Put("taken.txt", "x");
  // A move never replaces an existing target: the service's 409 is passed on to the caller.
  EXPECT_FALSE(bridge.MoveFile(Item("new1/new2/o.txt"), Item("taken.txt"), &error));
  EXPECT_EQ(error.http_code, 409);
}

TEST_F(ODHandlesTest, ConnectionRetriesByTheOneDriveRule) {
  std::vector<int64_t> pauses;
  // Records each wait asked for and returns 0 in place of waiting. The hook is process-wide and
  // refers to a local, so it is replaced at the end of the body. Use EXPECT here, since a failed
  // ASSERT would return before that.
  CloudConnectionDetail::PauseHook() = [&](int64_t ms) {
    pauses.push_back(ms);
    return int64_t{0};
  };
  struct StatusCase {
    int status;
    size_t exchanges;
  };
  // The service's own refusals worth retrying go back after three sends.
  for (const StatusCase& test : std::vector<StatusCase>{{404, 1}, {400, 3}, {503, 3}}) {
    SCOPED_TRACE(test.status);
    graph_.ClearLog();
    pauses.clear();
    graph_.Fault(R"({"match":"root:/q","count":-1,"status":)" + std::to_string(test.status) + "}");
    auto request = std::make_shared<ODGetDriveItemMetadataRequest>("q");
    // Ten attempts are allowed here, so the three exchanges in the table come from the retry rule
    // and not from this limit.
    network_.Connect(ODTestNetwork::Credentials(graph_, token_), 10)->Request(request);
    EXPECT_EQ(request->result.error.http_code, test.status);
    EXPECT_EQ(graph_.Requests("root:/q").size(), test.exchanges);
    EXPECT_EQ(pauses.size(), test.exchanges - 1);
    graph_.ClearFaults();
  }
  // The list is emptied for each case, so these are the waits of the 503 alone, the second twice
  // the first.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1000, 2000}));

  // A renewal's error: 400 ends the call, 503 is waited out; nothing is sent.
  for (const int status : {400, 503}) {
    SCOPED_TRACE(status);
    ODCredentials failed = ODTestNetwork::Credentials(graph_, token_);
    failed.error = ErrorInfo(SE_NO_ERROR, "renewal failed");
    // The error sits in the credentials record, as a failed renewal leaves it, and the connection
    // must go by its HTTP code before it sends anything.
    failed.error.http_code = status;
    pauses.clear();
    graph_.ClearLog();
    auto request = std::make_shared<ODGetDriveItemMetadataRequest>("q");
    network_.Connect(failed, 10)->Request(request);
    EXPECT_EQ(request->result.error.http_code, status);
    // Ten attempts have nine pauses between them. A 503 in the record uses up the whole allowance,
    // unlike a 503 from the service, which stops after three sends.
    EXPECT_EQ(pauses.size(), status == 400 ? 0u : 9u);
    EXPECT_TRUE(graph_.Requests("/v1.0/").empty());
  }

  // Never resolved: postponed ten times, then "Credentials not resolved".
  {
    LogCapture log(0xFFFFFFFFu);
    // Neither a token nor an error: the state of a record whose first renewal hasn't finished, so
    // the connection waits for it and doesn't fail at once.
    ODCredentials unresolved = ODTestNetwork::Credentials(graph_, std::string());
    // Equal records but for the token do not replace one another.
    CloudStorage::Instance().GetStorage<ODCredentials>()->Clear();
    network_.Serve(unresolved);
    // Built from the path alone, so the connection looks the credentials up in the store by key.
    // Connect would need them handed to it.
    auto connection = std::make_shared<ODConnection>(CloudPath(Item("q"), false));
    connection->SetPool(network_.Pool());
    auto request = std::make_shared<ODGetDriveItemMetadataRequest>("q");
    connection->Request(request);
    EXPECT_EQ(request->result.error.http_code, 403);
    EXPECT_EQ(request->result.error.message, "Credentials not resolved");
    // The attempts are numbered from 0 to 9, and each number must appear in exactly one line.
    for (int attempt = 0; attempt < 10; ++attempt) {
      EXPECT_EQ(log.CountContaining(
                    "request postponed, credentials not resolved or expired, retrying (" +
                    std::to_string(attempt) + ")"),
                1u);
    }
    CloudStorage::Instance().GetStorage<ODCredentials>()->Clear();
    network_.Serve(ODTestNetwork::Credentials(graph_, token_));
  }
  // No stored key: nothing is sent.
  {
    LogCapture log(0xFFFFFFFFu);
    graph_.ClearLog();
    // The key is made of tenant, site and drive, so another drive name on the same site already
    // has no record. The call ends with a 401 made locally.
    auto connection = std::make_shared<ODConnection>(
        CloudPath("cloud://od/t1/Finance/Unknown/q", false));
    connection->SetPool(network_.Pool());
    auto request = std::make_shared<ODGetDriveItemMetadataRequest>("q");
    connection->Request(request);
    EXPECT_EQ(request->result.error.http_code, 401);
    EXPECT_TRUE(log.Contains("No credentials \"od\" for key \"t1/Finance/Unknown\""));
    EXPECT_TRUE(graph_.Requests().empty());
  }
  CloudConnectionDetail::PauseHook() = [](int64_t) { return int64_t{0}; };
}

// Uses no fixture, since these answers come from the bridge itself and need neither a service nor
// credentials.
TEST(ODBridgeTest, AnswersAndNames) {
  const FSBridge made = FSBridge::CreateDefault(FSBridge::kOneDrive);
  ASSERT_TRUE(static_cast<bool>(made));
  const ODFSBridgeImpl bridge;
  EXPECT_EQ(bridge.GetFileSystemName(""), "OneDrive");
  EXPECT_EQ(bridge.GetType(), 7);
  EXPECT_FALSE(bridge.IsCaseSensitive());
  EXPECT_TRUE(bridge.SupportsRename());
  EXPECT_TRUE(bridge.SupportsFolders());
  EXPECT_TRUE(bridge.RequiresWriteAggregation());
  // The least and the greatest part size are 16 and 192 times the granularity of 327680, so both
  // can be used as they are for any part of an upload.
  EXPECT_EQ(bridge.GetMinPartSize(), 5242880);
  EXPECT_EQ(bridge.GetMaxPartSize(), 62914560);
  EXPECT_EQ(bridge.GetPartGranularity(), 327680);
  EXPECT_EQ(bridge.GetMaxPathLength(), 384);
  EXPECT_EQ(bridge.GetMaxPathComponentLength(), 384);
  // There are no symbolic links here: the bridge answers with a null handle, which callers must
  // check for.
  EXPECT_EQ(bridge.CreateHandle(Item("x"), SyncHandle::kTypeSymlink), nullptr);
  EXPECT_NE(dynamic_cast<ODFileHandle*>(bridge.CreateHandle(Item("x"), 4).get()), nullptr);
  struct NameCase {
    std::string name;
    std::string valid;
  };
  // Each forbidden character becomes one underscore, so ">" and the backslash side by side give
  // two. Spaces at either end are replaced as well, double quotes and multi-byte characters are
  // kept, and an empty name stays empty.
  for (const NameCase& test : std::vector<NameCase>{{"a:b?c#d%e", "a_b_c_d_e"},
                                                    {" x ", "_x_"},
                                                    {"\"q\"", "\"q\""},
                                                    {" ", "_"},
                                                    {"", ""},
                                                    {"\xC3\xA9", "\xC3\xA9"},
                                                    {"<a|b*c>\\d", "_a_b_c__d"}}) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(bridge.MakeValidFileName(test.name, 10), test.valid);
  }
}

}  // namespace
