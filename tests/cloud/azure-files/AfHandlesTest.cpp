// The file and folder handles against the double, each operation as the
// requests it sends: deferred creates at the final length, 4 MiB ranges,
// truncation, appends, read-only deletes, copies across shares, reads that
// never pass the caller's length, and tree deletions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/azure-files/AfFileHandle.h"
#include "cloud/azure-files/AfFolderHandle.h"
#include "support/AzureFilesDouble.h"

namespace {

const std::string kHandleRoot = "cloud://af/acct/s";
// The longest piece one range request carries, 4 MiB; a longer write is split at multiples of it.
constexpr uint64_t kRange = 4194304;

// The method, the path and what follows of each request, without the
// account and share prefix.
std::vector<std::string> Short(const std::vector<std::string>& requests) {
  std::vector<std::string> out;
  for (std::string request : requests) {
    const size_t prefix = request.find(" /acct/s/");
    // Drops the eight characters of /acct/s/ but keeps the blank before them, so "PUT /acct/s/new"
    // becomes "PUT new". Requests to another share do not match and stay whole.
    if (prefix != std::string::npos) request.erase(prefix + 1, 8);
    out.push_back(request);
  }
  return out;
}

std::string HeaderIn(const std::string& line, const std::string& name) {
  const size_t start = line.find("\t" + name + ": ");
  if (start == std::string::npos) return "<none>";
  // Skips the tab, the name, the colon and the blank: for "range" that is 5 + 3 = 8 characters. If
  // no further tab follows, the length becomes huge and substr stops at the end of the line.
  const size_t begin = start + name.size() + 3;
  return line.substr(begin, line.find('\t', begin) - begin);
}

// Each test gets a new double with the shares s and t and credentials for its port. The log is
// cleared last, so the request lists in the tests begin with what the handles themselves send.
class AfHandlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_.Share("s");
    double_.Share("t");
    AfTestNetwork::Serve(AfTestNetwork::Credentials(double_.Port()));
    double_.ClearLog();
  }

  // t holding a, s (holding c) and z, listed in that order.
  void MakeTree() const {
    // This t is a directory inside share s, not the share t of the fixture. Directories are made
    // before the files they hold.
    double_.MakeDirectory("t");
    double_.MakeFile("t/a", 1);
    double_.MakeDirectory("t/s");
    double_.MakeFile("t/s/c", 1);
    double_.MakeFile("t/z", 1);
  }

  AfTestNetwork network_;
  AfDouble double_;
};

TEST_F(AfHandlesTest, MissingFileIsCreatedAtItsLengthOnFirstWrite) {
  AfFileHandle handle(kHandleRoot + "/new");
  ASSERT_TRUE(handle.Open(1));
  // The HEAD found nothing, but no create has gone out yet: it waits until the first write tells
  // how long the file has to be.
  EXPECT_TRUE(handle.IsCreatePending());
  IOResult result;
  EXPECT_EQ(handle.WriteAsync("0123456789", 10, 0, &result), 10u);
  EXPECT_EQ(result.count, 10u);
  handle.Close();
  const std::vector<std::string> lines = double_.LogLines();
  ASSERT_EQ(Short(double_.Requests()),
            (std::vector<std::string>{"HEAD new", "PUT new", "PUT new?comp=range"}));
  // The log lines and the request list run in parallel, so the exact match above also secures
  // these indexes. The create already carries the final length of 10, and no later request has to
  // change it.
  EXPECT_EQ(HeaderIn(lines[1], "x-ms-content-length"), "10");
  EXPECT_EQ(HeaderIn(lines[2], "range"), "bytes=0-9");
  EXPECT_EQ(double_.FileText("new"), "0123456789");
}

TEST_F(AfHandlesTest, LongWritesGoInRangesOfFourMebibytes) {
  std::string content(kRange + 1, 'a');
  // A different last byte shows whether the one-byte second range really landed at its place.
  content.back() = 'z';
  AfFileHandle handle(kHandleRoot + "/big");
  ASSERT_TRUE(handle.Open(2));
  EXPECT_EQ(handle.Write(content.data(), static_cast<uint32_t>(content.size())), content.size());
  handle.Close();
  const std::vector<std::string> lines = double_.LogLines();
  ASSERT_EQ(Short(double_.Requests()), (std::vector<std::string>{"HEAD big", "PUT big",
                                                                  "PUT big?comp=range",
                                                                  "PUT big?comp=range"}));
  EXPECT_EQ(HeaderIn(lines[2], "range"), "bytes=0-4194303");
  // Both ends of a range are inclusive: 4194305 bytes give 0 to 4194303 and then the single byte
  // at 4194304.
  EXPECT_EQ(HeaderIn(lines[3], "range"), "bytes=4194304-4194304");
  EXPECT_EQ(double_.FileText("big"), content);
}

// A torrent's write jobs share its storage's handle from several disk
// threads, each piece a write that may lengthen the file: the length only
// grows, so no write's range falls past an end another one left and no
// byte written is cut off.
TEST_F(AfHandlesTest, WritesFromSeveralThreadsOnlyLengthenTheFile) {
  constexpr uint32_t kChunk = 32768;
  constexpr uint32_t kChunks = 48;
  std::string content(kChunk * kChunks, '\0');
  // The pattern repeats every 251 bytes, which does not divide the chunk length, so no two of the
  // 48 chunks are equal and one stored at a wrong offset is noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  AfFileHandle handle(kHandleRoot + "/shared");
  ASSERT_TRUE(handle.Open(1));
  IOResult first;
  // The first chunk is written before the threads start, so the held-back create is done by then
  // and the writers only lengthen an existing file.
  ASSERT_EQ(handle.WriteAsync(content.data(), kChunk, 0, &first), kChunk);
  std::atomic<uint32_t> next{1};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&] {
      // The atomic counter gives each chunk number to exactly one thread. A thread stops at the
      // first number of 48 or more, so the counter runs past the end without a chunk being written
      // twice.
      for (uint32_t chunk; (chunk = next++) < kChunks;) {
        IOResult result;
        const uint64_t offset = uint64_t{chunk} * kChunk;
        if (handle.WriteAsync(content.data() + offset, kChunk, offset, &result) != kChunk) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  // The size must be 48 * 32768 = 1572864 bytes, whichever thread finished last.
  EXPECT_EQ(handle.GetSize(nullptr), content.size());
  handle.Close();
  // Compared as a bool, so that a failure does not print two texts of one and a half megabytes.
  EXPECT_TRUE(double_.FileText("shared") == content);
}

TEST_F(AfHandlesTest, OpenModesOnAnExistingFile) {
  double_.MakeFile("f", 300);
  {
    AfFileHandle handle(kHandleRoot + "/f");
    // Mode 6 insists on a new file and fails with EEXIST, yet the handle counts as open afterwards
    // and is closed like any other.
    EXPECT_FALSE(handle.Open(6));
    EXPECT_EQ(handle.GetLastError().system_error, EEXIST);
    EXPECT_TRUE(handle.IsOpen());
    handle.Close();
  }
  {
    AfFileHandle handle(kHandleRoot + "/f");
    // Mode 4 starts at the end of the file: the three bytes written without an offset land at 300
    // and make the size 303.
    ASSERT_TRUE(handle.Open(4));
    EXPECT_EQ(handle.GetSize(nullptr), 300u);
    EXPECT_EQ(handle.Write("end", 3), 3u);
    handle.Close();
    const std::string stored = double_.FileText("f");
    ASSERT_EQ(stored.size(), 303u);
    EXPECT_EQ(stored.substr(300), "end");
  }
  {
    double_.ClearLog();
    AfFileHandle handle(kHandleRoot + "/f");
    // Mode 2 empties an existing file by setting its length to 0 through its properties. The file
    // is not created anew, and the two preserve headers keep its write time and attributes.
    ASSERT_TRUE(handle.Open(2));
    EXPECT_EQ(handle.GetSize(nullptr), 0u);
    handle.Close();
    const std::vector<std::string> lines = double_.LogLines();
    ASSERT_EQ(Short(double_.Requests()),
              (std::vector<std::string>{"HEAD f", "PUT f?comp=properties"}));
    EXPECT_EQ(HeaderIn(lines[1], "x-ms-content-length"), "0");
    EXPECT_EQ(HeaderIn(lines[1], "x-ms-file-last-write-time"), "preserve");
    EXPECT_EQ(HeaderIn(lines[1], "x-ms-file-attributes"), "preserve");
    EXPECT_EQ(double_.FileText("f"), "");
  }
  {
    AfFileHandle handle(kHandleRoot + "/missing");
    // Mode 0 needs an existing file and creates nothing.
    EXPECT_FALSE(handle.Open(0));
    EXPECT_EQ(handle.GetLastError().system_error, ENOENT);
  }
}

TEST_F(AfHandlesTest, EmptyWritesLengthenAndPendingCreatesFollowTheLength) {
  {
    AfFileHandle handle(kHandleRoot + "/p");
    ASSERT_TRUE(handle.Open(1));
    // A write of no bytes at offset 100 only sets the length. The waiting create takes it over, so
    // a file of 100 bytes appears without a range request. The result pointer may be null.
    EXPECT_EQ(handle.WriteAsync("", 0, 100, nullptr), 0u);
    handle.Close();
    EXPECT_EQ(Short(double_.Requests()), (std::vector<std::string>{"HEAD p", "PUT p"}));
    EXPECT_EQ(double_.FileText("p").size(), 100u);
  }
  double_.MakeFile("q", 50);
  double_.ClearLog();
  {
    AfFileHandle handle(kHandleRoot + "/q");
    ASSERT_TRUE(handle.Open(1));
    // Here the file exists with 50 bytes, so the length goes from 50 to 100 in a properties
    // request. The byte written next ends at 11, inside that length, and costs just its range
    // request.
    EXPECT_EQ(handle.WriteAsync("", 0, 100, nullptr), 0u);
    // Ends inside the known length: no length change.
    EXPECT_EQ(handle.WriteAsync("x", 1, 10, nullptr), 1u);
    handle.Close();
    EXPECT_EQ(Short(double_.Requests()), (std::vector<std::string>{
                                             "HEAD q", "PUT q?comp=properties",
                                             "PUT q?comp=range"}));
    EXPECT_EQ(double_.FileText("q").size(), 100u);
  }
  double_.ClearLog();
  {
    // Opened and deleted: nothing was ever created.
    AfFileHandle handle(kHandleRoot + "/r");
    ASSERT_TRUE(handle.Open(1));
    // Deleting cancels the waiting create, so neither this call nor the close sends anything after
    // the HEAD.
    EXPECT_TRUE(handle.Delete(false, nullptr));
    handle.Close();
    EXPECT_EQ(Short(double_.Requests()), (std::vector<std::string>{"HEAD r"}));
  }
  {
    // Opened and closed: an empty file.
    AfFileHandle handle(kHandleRoot + "/e");
    ASSERT_TRUE(handle.Open(1));
    // A create still waiting at close is carried out there, with length 0 because nothing was
    // written.
    handle.Close();
    EXPECT_EQ(double_.FileText("e"), "");
  }
}

TEST_F(AfHandlesTest, APendingCreateThatFailsIsReportedByFlush) {
  AfFileHandle handle(kHandleRoot + "/d/x");  // no folder d: the create fails
  // Opening succeeds even without the parent folder, because the create that would fail has not
  // been sent yet. A caller that needs to know has to flush.
  ASSERT_TRUE(handle.Open(1));
  ErrorInfo failure;
  EXPECT_FALSE(handle.Flush(&failure));
  EXPECT_EQ(failure.system_error, ENOENT);
  // The failed attempt ends the waiting state, so the close that follows has no create left to
  // send.
  EXPECT_FALSE(handle.IsCreatePending());
  handle.Close();

  AfFileHandle written(kHandleRoot + "/ok");
  ASSERT_TRUE(written.Open(1));
  EXPECT_TRUE(written.Flush(&failure));
  EXPECT_EQ(double_.FileText("ok"), "");
}

TEST_F(AfHandlesTest, ReadsStopAtTheCallersLength) {
  double_.Control("mkfile", "{\"share\":\"s\",\"path\":\"f\",\"data\":\"MDEyMzQ1Njc4OQ==\"}");
  AfFileHandle handle(kHandleRoot + "/f");
  ASSERT_TRUE(handle.Open(0));
  double_.ClearLog();
  char buffer[16];
  // The filler makes it visible when a read touches bytes beyond those it reports.
  memset(buffer, '-', sizeof(buffer));
  IOResult result;
  // A read of length 0 is answered locally, without a request.
  EXPECT_EQ(handle.ReadAsync(buffer, 0, 0, &result), 0u);
  EXPECT_TRUE(double_.Requests().empty());
  // The file ends at 10, so four bytes asked for at offset 8 give two, and the third byte of the
  // buffer is still the filler.
  EXPECT_EQ(handle.ReadAsync(buffer, 4, 8, &result), 2u);
  EXPECT_EQ(std::string(buffer, 3), "89-");
  // Read goes by the handle's own position, which the reads with an explicit offset have not
  // moved, so it starts at 0 and advances by 4 each time.
  EXPECT_EQ(handle.Read(buffer, 4), 4u);
  EXPECT_EQ(handle.Read(buffer + 4, 4), 4u);
  EXPECT_EQ(std::string(buffer, 8), "01234567");
  // Starting beyond the end is an error, unlike the short read above that merely reached it.
  EXPECT_EQ(handle.ReadAsync(buffer, 4, 20, &result), 0u);
  EXPECT_TRUE(result.error.IsError());

  // Writing on a handle opened for reading is refused.
  EXPECT_EQ(handle.WriteAsync("x", 1, 0, &result), 0u);
  EXPECT_EQ(result.error.system_error, EACCES);

  // Bytes that are not there are not written.
  AfFileHandle writer(kHandleRoot + "/w");
  ASSERT_TRUE(writer.Open(1));
  double_.ClearLog();
  // The arguments are checked before anything is sent, so not even the waiting create goes out.
  EXPECT_EQ(writer.WriteAsync(nullptr, 5, 0, &result), 0u);
  EXPECT_EQ(result.error.system_error, EINVAL);
  EXPECT_TRUE(double_.Requests().empty());
}

TEST_F(AfHandlesTest, ReadOnlyFilesAreClearedAndDeleted) {
  double_.MakeFile("ro", 1);
  double_.SetReadOnly("ro");
  double_.ClearLog();
  AfFileHandle handle(kHandleRoot + "/ro");
  EXPECT_TRUE(handle.Delete(false, nullptr)) << handle.GetLastError().Format(false);
  const std::vector<std::string> lines = double_.LogLines();
  // The first DELETE is refused because of the read-only attribute. The HEAD fetches the
  // attributes, the properties request writes them back without that one, and the second DELETE
  // succeeds.
  ASSERT_EQ(Short(double_.Requests()),
            (std::vector<std::string>{"DELETE ro", "HEAD ro", "PUT ro?comp=properties",
                                      "DELETE ro"}));
  // The file's other attributes stay.
  EXPECT_EQ(HeaderIn(lines[2], "x-ms-file-attributes"), "Archive");
  EXPECT_EQ(double_.FileText("ro"), "<none>");

  // A conflict on a file that is not read-only keeps its error.
  double_.MakeFile("busy", 1);
  double_.Fail("DELETE", "busy", 1, 409);
  AfFileHandle busy(kHandleRoot + "/busy");
  ErrorInfo failure;
  EXPECT_FALSE(busy.Delete(false, &failure));
  EXPECT_EQ(failure.http_code, 409);
}

TEST_F(AfHandlesTest, CopiesTakeTheSourcesOwnShare) {
  double_.Control("mkfile", "{\"share\":\"t\",\"path\":\"k\",\"data\":\"dGhlcmU=\"}");
  double_.Control("mkfile", "{\"share\":\"s\",\"path\":\"k\",\"data\":\"aGVyZQ==\"}");
  AfFileHandle handle(kHandleRoot + "/copy");
  // Both shares hold a file k with different content, so the text of the copy tells which share it
  // was taken from.
  EXPECT_TRUE(handle.CopyFrom("cloud://af/acct/t/k", 1, 0u)) << handle.GetLastError().Format(false);
  EXPECT_EQ(double_.FileText("copy"), "there");
  // The target exists by now, and its content is replaced.
  EXPECT_TRUE(handle.CopyFrom(kHandleRoot + "/k", 1, 0u));
  EXPECT_EQ(double_.FileText("copy"), "here");

  double_.ClearLog();
  // A source in another account is refused with EXDEV before any request is sent.
  EXPECT_FALSE(handle.CopyFrom("cloud://af/other/t/k", 1, 0u));
  EXPECT_EQ(handle.GetLastError().system_error, EXDEV);
  EXPECT_TRUE(double_.Requests().empty());
}

TEST_F(AfHandlesTest, FolderCreateCountsAConflictOnlyOverADirectory) {
  double_.MakeDirectory("d");
  double_.MakeFile("f", 1);
  AfFolderHandle existing(kHandleRoot + "/d");
  // The service answers a create over an existing name with a conflict. Over a directory the
  // wanted state is already there and it counts as success; over a file, as in the next case, the
  // 409 stays an error.
  EXPECT_TRUE(existing.CreateItem(false, nullptr));
  AfFolderHandle overFile(kHandleRoot + "/f");
  EXPECT_FALSE(overFile.CreateItem(false, nullptr));
  EXPECT_EQ(overFile.GetLastError().http_code, 409);
  AfFolderHandle orphan(kHandleRoot + "/none/x");
  EXPECT_FALSE(orphan.CreateItem(false, nullptr));
  EXPECT_EQ(orphan.GetLastError().system_error, ENOENT);

  IOResult result;
  // A folder handle gives no modification time: the answer is -1 with ENOSYS, not a time of zero.
  EXPECT_EQ(existing.GetMTime(&result), -1);
  EXPECT_EQ(result.error.system_error, ENOSYS);
  EXPECT_TRUE(existing.Open(0));
  EXPECT_TRUE(existing.IsOpen());
  existing.Close();
  EXPECT_FALSE(existing.IsOpen());
}

TEST_F(AfHandlesTest, TreeDeletion) {
  MakeTree();
  // The read-only z makes the tree deletion go through the same clearing and second DELETE as a
  // single file.
  double_.SetReadOnly("t/z");
  AfFolderHandle tree(kHandleRoot + "/t");
  ErrorInfo failure;
  // Without the recursive flag a directory that still has entries is refused with 409, and the
  // tree stays for the next step.
  EXPECT_FALSE(tree.Delete(false, &failure));
  EXPECT_EQ(failure.http_code, 409);

  double_.ClearLog();
  EXPECT_TRUE(tree.Delete(true, &failure)) << failure.Format(false);
  // Listed a, s, z: the delete of a goes out before s is listed and is
  // answered whenever; everything else keeps its order.
  std::vector<std::string> sent = Short(double_.Requests());
  // The place of a's DELETE can vary, so it is checked by itself and then taken out. It cannot
  // come first, because the listing of t has to name a, nor last, because t itself can go only
  // once it is empty. What remains is compared in exact order.
  const auto a = std::find(sent.begin(), sent.end(), "DELETE t%2Fa");
  ASSERT_NE(a, sent.end());
  EXPECT_NE(a, sent.begin());
  EXPECT_NE(a, sent.end() - 1);
  sent.erase(a);
  // The subdirectory s is listed, emptied and removed before z is reached, and t goes at the very
  // end.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "GET t?restype=directory&comp=list",
                      "GET t%2Fs?restype=directory&comp=list", "DELETE t%2Fs%2Fc",
                      "DELETE t%2Fs?restype=directory", "DELETE t%2Fz", "HEAD t%2Fz",
                      "PUT t%2Fz?comp=properties", "DELETE t%2Fz", "DELETE t?restype=directory"}));

  // A failing subdirectory stops at once: later entries are not visited.
  double_.MakeDirectory("u");
  double_.MakeDirectory("u/a");
  double_.MakeFile("u/b", 1);
  // The listing of u/a is refused, which ends the deletion of u before its entry b.
  double_.Fail("GET", "u%2Fa", 1, 403);
  double_.ClearLog();
  // The tree was removed above, so deleting it again fails.
  EXPECT_FALSE(tree.Delete(true, &failure));
  AfFolderHandle second(kHandleRoot + "/u");
  EXPECT_FALSE(second.Delete(true, &failure));
  EXPECT_EQ(failure.system_error, EACCES);
  // The one zero byte of b is still there, so the failure kept its DELETE from being carried out.
  EXPECT_EQ(double_.FileText("u/b"), std::string(1, '\0'));
}

// The file deletes of a level run together: the double holds the deletes
// of a and z until both have arrived, which happens only when a's delete is
// still open while s is listed and deleted and z's delete starts.
TEST_F(AfHandlesTest, TreeDeletionKeepsTheFileDeletesOfALevelInFlightTogether) {
  MakeTree();
  // The gate matches only a and z by their encoded paths. If deletes ran one after the other, a
  // would wait there for a z that had not been sent.
  double_.Control("gate", R"({"method":"DELETE","contains":["t%2Fa","t%2Fz"],"count":2})");
  AfFolderHandle tree(kHandleRoot + "/t");
  ErrorInfo failure;
  EXPECT_TRUE(tree.Delete(true, &failure)) << failure.Format(false);
  // Two arrivals and no timeout show that the gate was opened by both deletes being in flight, not
  // by its waiting time running out.
  EXPECT_EQ(double_.Control("gates"), R"({"gates": [{"arrived": 2, "opened": true, "timed_out": 0}]})");
  EXPECT_EQ(double_.FileText("t/a"), "<none>");
  EXPECT_EQ(double_.FileText("t/z"), "<none>");
}

}  // namespace
