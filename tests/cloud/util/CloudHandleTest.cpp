// CloudHandle's helpers and CloudFSBridge's shared answers, over a fake
// back-end handle, listing and bridge.
#include "cloud/util/CloudHandle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "cloud/util/CloudFSBridge.h"
#include "cloud/util/CloudResponse.h"
#include "net/http/HttpIncomingMessage.h"
#include "support/LogCapture.h"

namespace {

// Back-end stub whose operations fail or do nothing, so a test that gets a success from the shared
// code knows it did not come from here. CreateItem is the exception, steered by the creates flag.
class FakeCloudHandle : public CloudHandle {
 public:
  using CloudHandle::CloudHandle;
  bool Seek(uint64_t) override { return false; }
  bool SetSize(uint64_t, ErrorInfo*) override { return false; }
  bool Open(int32_t, bool, int32_t, uint32_t, bool) override { return false; }
  bool IsOpen() const override { return false; }
  bool HasPendingParts() const override { return false; }
  uint32_t Read(void*, uint32_t) override { return 0; }
  uint32_t ReadAsync(void*, uint32_t, uint64_t, IOResult*) override { return 0; }
  uint32_t Write(const void*, uint32_t) override { return 0; }
  uint32_t WriteAsync(const void*, uint32_t, uint64_t, IOResult*) override { return 0; }
  bool CopyFrom(const std::string&, int32_t, uint32_t) override { return false; }
  bool Delete(bool, ErrorInfo*) override { return false; }
  int32_t GetType() const override { return kTypeFolder; }
  // The folder marker's creation: answered by the test.
  bool CreateItem(bool, const std::string*) override {
    if (creates) return true;
    // Stores a 403 as the handle's last error, then yields false whatever SetError returns, so the
    // caller sees a failed creation with a reason to fetch.
    return SetError(MakeErrorInfoFromHttpStatus(403), nullptr) && false;
  }
  bool creates = true;
};

// A listing with at most one entry and an optional error, both fixed at construction. It stands in
// for the service's answer when the bridge asks whether a directory is empty.
class FakeListing : public DirectoryEnumImplBase {
 public:
  explicit FakeListing(ErrorInfo error, bool entry) : error_(std::move(error)), entry_(entry) {}
  uint32_t GetEntryType() const override { return 1; }
  const void* GetNativeEntry() const override { return nullptr; }
  const ErrorInfo& GetError() const override { return error_; }
  std::string GetName() const override { return "file"; }
  // Drops the single entry, so a second step never finds one.
  bool MoveNext() override {
    entry_ = false;
    return false;
  }
  // A failed listing stays active although it has no entry. Code that looked at IsActive alone
  // would take a 404 for a directory with content, so it has to look at GetError as well.
  bool IsActive() const override { return entry_ || error_.IsError(); }

 private:
  ErrorInfo error_;
  bool entry_;
};

// Supplies the back-end half of the bridge with fixed answers, leaving the shared methods of
// CloudFSBridge as the code under test. Tests steer it through the public fields at the end.
class FakeCloudBridge : public CloudFSBridge {
 public:
  std::string GetFileSystemName(const std::string&) const override { return "cloud"; }
  bool IsCaseSensitive() const override { return true; }
  int32_t GetMaxPathLength() const override { return 1024; }
  int32_t GetMaxPathComponentLength() const override { return 255; }
  int32_t GetMaxPathDepth() const override { return 100; }
  std::string MakeValidFileName(const std::string& name, size_t) const override { return name; }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path, uint32_t) const override {
    auto handle = std::make_shared<FakeCloudHandle>(path);
    // The flag is copied into each new handle, so a test must set it on the bridge before the call
    // that creates the handle; a later change does not reach handles already made.
    handle->creates = creates;
    return handle;
  }
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string&, AsyncIO*) const override {
    return nullptr;
  }
  SyncFileInfo CreateFileInfo(const std::string&, uint32_t) const override {
    return SyncFileInfo();
  }
  SyncFileInfo CreateChildFileInfo(const std::string&, const SyncFileInfo&) const override {
    return SyncFileInfo();
  }
  SyncFileInfo CreateFileInfoFromHandle(const std::shared_ptr<SyncHandle>&) const override {
    return SyncFileInfo();
  }
  DirectoryEnum CreateDirectoryEnum(const std::string&) const override {
    DirectoryEnum listing;
    // Every call builds a fresh listing from the current field values, so an entry consumed by one
    // listing is there again in the next.
    listing.Init(std::make_shared<FakeListing>(listingError, listingHasEntry));
    return listing;
  }
  ErrorInfo listingError;
  bool listingHasEntry = false;
  bool creates = true;
};

// The arguments are the part number counted from 1, the part size and the total size. For 10 MiB
// in 4 MiB parts, parts 1 and 2 are full and part 3 holds the remaining 2 MiB.
TEST(CloudHandleTest, ExpectedPartSize) {
  constexpr uint64_t kMiB = 1 << 20;
  EXPECT_EQ(CloudHandle::ExpectedPartSize(1, 4 * kMiB, 10 * kMiB), 4 * kMiB);
  EXPECT_EQ(CloudHandle::ExpectedPartSize(2, 4 * kMiB, 10 * kMiB), 4 * kMiB);
  EXPECT_EQ(CloudHandle::ExpectedPartSize(3, 4 * kMiB, 10 * kMiB), 2 * kMiB);
  // An exact multiple ends with a full part: 8 MiB in 4 MiB parts gives 4 MiB for part 2, not a
  // remainder of 0.
  EXPECT_EQ(CloudHandle::ExpectedPartSize(2, 4 * kMiB, 8 * kMiB), 4 * kMiB);
  // Capture starts before the call because the call itself logs the assertion. Part 4 would start
  // at 12 MiB, past the end at 10 MiB, and an unsigned 10 - 12 would wrap to a huge size.
  LogCapture log;
  EXPECT_EQ(CloudHandle::ExpectedPartSize(4, 4 * kMiB, 10 * kMiB), 0u)
      << "past the last part: nothing, not a wrapped full part";
  EXPECT_TRUE(log.Contains("assert failed"));
}

// SetErrorFromResponse returns true when the response is an error. It then records the error on
// the handle, and the out parameter may be null.
TEST(CloudHandleTest, ErrorsFromResponses) {
  FakeCloudHandle handle("cloud://s3/r/b/k");
  EXPECT_EQ(handle.GetCloudPath().GetKey(), "k");
  // The marker text shows that a successful response leaves the caller's error object alone
  // instead of clearing it.
  ErrorInfo out(SE_NO_ERROR, "untouched");
  const CloudResponse ok(HttpServerResponse(200, ""));
  EXPECT_FALSE(handle.SetErrorFromResponse(ok, &out));
  EXPECT_EQ(out.message, "untouched");
  const CloudResponse missing(HttpServerResponse(404, "gone"));
  EXPECT_TRUE(handle.SetErrorFromResponse(missing, nullptr));
  EXPECT_EQ(handle.GetLastError().system_error, ENOENT);
  EXPECT_EQ(handle.GetLastError().http_code, 404);
  EXPECT_FALSE(handle.Flush(nullptr));
  EXPECT_FALSE(handle.IsAsync());

  // A key's backslash comes from outside (a listing, a peer's file name):
  // it reaches no assertion.
  LogCapture log;
  // The literal holds one backslash, between a and b. The path must come back unchanged, neither
  // rejected nor turned into a slash.
  FakeCloudHandle backslash("cloud://s3/r/b/a\\b");
  EXPECT_EQ(log.CountContaining("assert failed"), 0u);
  EXPECT_EQ(backslash.GetPath(), "cloud://s3/r/b/a\\b");
}

TEST(CloudHandleTest, BridgeAnswers) {
  FakeCloudBridge bridge;
  EXPECT_TRUE(bridge.IsCloud());
  EXPECT_EQ(bridge.GetPathSeparator(), '/');
  // Slashes at the end are stripped, while the double slash inside a key two lines below stays,
  // since object keys a//b and a/b are different names.
  EXPECT_EQ(bridge.GetCanonicalPath("cloud://s3/r/b/dir///", false), "cloud://s3/r/b/dir");
  EXPECT_EQ(bridge.GetCanonicalPath("/", false), "");
  EXPECT_EQ(bridge.GetCanonicalPath("cloud://s3/r/b/a//b", false), "cloud://s3/r/b/a//b");
  EXPECT_TRUE(bridge.CreateParentDirectories("cloud://s3/r/b/x/y", nullptr));
  ErrorInfo error;
  EXPECT_TRUE(bridge.CreateDirectory("cloud://s3/r/b/x", &error));
  // From here new handles refuse to create the folder marker, and the handle's 403 has to travel
  // through CreateDirectory into the caller's error as EACCES.
  bridge.creates = false;
  EXPECT_FALSE(bridge.CreateDirectory("cloud://s3/r/b/x", &error));
  EXPECT_EQ(error.system_error, EACCES);
}

// A 404 means there is nothing at that path, so it counts as empty and no error is reported. A 403
// leaves the content unknown, so the answer is not empty and the error reaches the caller;
// answering empty there could let a caller treat a full directory as removable.
TEST(CloudHandleTest, IsDirectoryEmptyFollowsTheListing) {
  struct Case {
    const char* name;
    ErrorInfo listingError;
    bool entry;
    bool empty;
    int32_t reported;
  };
  ErrorInfo notFound = MakeErrorInfoFromHttpStatus(404);
  ErrorInfo denied = MakeErrorInfoFromHttpStatus(403);
  const Case cases[] = {
      {"empty", ErrorInfo(), false, true, 0},
      {"a file", ErrorInfo(), true, false, 0},
      {"missing folder", notFound, false, true, 0},
      {"access error", denied, false, false, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCloudBridge bridge;
    bridge.listingError = c.listingError;
    bridge.listingHasEntry = c.entry;
    // Fresh for each case, so an error from an earlier row cannot show up as this row's result.
    ErrorInfo error;
    EXPECT_EQ(bridge.IsDirectoryEmpty("cloud://af/a/s/dir", &error), c.empty);
    EXPECT_EQ(error.system_error, c.reported);
  }
}

TEST(CloudHandleDeathTest, MovingAndFindingByIdAreNotCloudOperations) {
  // The threadsafe style runs the test binary again for the dying statement instead of continuing
  // from a plain fork, which matters when threads may be running in the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeCloudBridge bridge;
  EXPECT_DEATH(bridge.MoveFile("a", "b", nullptr), "");
  EXPECT_DEATH(bridge.GetPathByFileId("a", SyncFileId()), "");
}

}  // namespace
