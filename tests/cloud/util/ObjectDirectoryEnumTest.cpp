// The object-store listing against a store of our own that answers pages at
// once: a provider that pages on with a fresh marker and never a key ends
// the enumeration with an error after 100,000 pages in a row, and a key on
// the last page allowed is still found.
#include "cloud/util/ObjectDirectoryEnum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cloud/util/CloudFSMetaImpl.h"
#include "cloud/util/CloudPath.h"
#include "net/http/HttpIncomingMessage.h"

namespace {

// Pages without a key, each with a new marker, until page keyPage (from 1)
// brings "d/x"; 0: never. ListObjects calls are counted.
int keyPage = 0;
int listCalls = 0;
// Set: page N brings the key "<prefix>kN" and the next marker markers[N-1]
// (the last, empty, ends the listing), a key marker when markersAreKeys.
std::vector<std::string> markers;
bool markersAreKeys = false;

CloudResponse Good() {
  return CloudResponse(HttpServerResponse(200, std::string()));
}

class EmptyPagesStore final : public ObjectStore {
 public:
  CloudResponse HeadBucket() override { return Good(); }
  Head HeadObject(const std::string&) override { return Head(Good()); }
  std::future<Head> HeadObjectAsync(const std::string&) override {
    std::promise<Head> head;
    head.set_value(Head(Good()));
    return head.get_future();
  }
  Body GetObject(const std::string&, int64_t, int64_t) override { return Body(Good()); }
  std::future<Body> GetObjectAsync(const std::string&) override {
    std::promise<Body> body;
    body.set_value(Body(Good()));
    return body.get_future();
  }
  Written PutObject(const std::string&, ByteVector, const MetadataMap*) override {
    return Written(Good());
  }
  CloudResponse DeleteObject(const std::string&) override { return Good(); }
  Written CopyObject(const std::string&, const std::string&, const MetadataMap*, int64_t) override {
    return Written(Good());
  }
  Listing ListObjects(const std::string& prefix, int32_t, const std::string&,
                      const std::string&) override {
    ++listCalls;
    Listing page(Good());
    if (!markers.empty()) {
      page.entries.push_back({prefix + "k" + std::to_string(listCalls), "\"e\"", -1, 1});
      page.next_marker = markers[std::min<size_t>(listCalls, markers.size()) - 1];
      page.marker_is_key = markersAreKeys;
    } else if (listCalls == keyPage) {
      page.entries.push_back({prefix + "x", "\"e\"", -1, 1});
    } else {
      // The folder's own marker only, and more to come.
      page.entries.push_back({prefix, "\"m\"", -1, 0});
      page.next_marker = "m" + std::to_string(listCalls);
    }
    return page;
  }
  Upload InitUpload(const std::string&) override { return Upload(Good()); }
  Part UploadPart(const std::string&, uint64_t, const std::string&, ByteVector) override {
    return Part(Good());
  }
  Parts ListParts(const std::string&, const std::string&) override { return Parts(Good()); }
  CloudResponse CompleteUpload(const std::string&, const std::string&,
                               const std::vector<CloudUploadPart>&) override {
    return Good();
  }
  CloudResponse AbortUpload(const std::string&, const std::string&) override { return Good(); }
};

const ObjectStoreKind kEmptyPagesKind = {
    "TEST",
    [](const CloudPath&) -> std::shared_ptr<ObjectStore> {
      return std::make_shared<EmptyPagesStore>();
    },
    [](const ObjectStore::MetadataList&) -> std::shared_ptr<CloudFSMetaImpl> { return nullptr; }, 1,
    true};

TEST(ObjectDirectoryEnumTest, PagesWithoutAKeyEndTheListingAfterTheBound) {
  const struct {
    int keyPage;
    int calls;
    bool found;
    bool failed;
  } cases[] = {
      {ObjectDirectoryEnum::kMaxEmptyPages, ObjectDirectoryEnum::kMaxEmptyPages, true, false},
      {0, ObjectDirectoryEnum::kMaxEmptyPages, false, true},
      {3, 3, true, false},
  };
  for (const auto& c : cases) {
    keyPage = c.keyPage;
    listCalls = 0;
    ObjectDirectoryEnum listing(kEmptyPagesKind, "cloud://s3/us-east-1/bkt/d", 0);
    EXPECT_EQ(listCalls, c.calls) << c.keyPage;
    EXPECT_EQ(listing.GetError().IsError(), c.failed) << c.keyPage;
    if (c.failed) {
      EXPECT_EQ(listing.GetError().sync_error, SE_FS_CLOUD_ERROR);
      // Active with its error: the folder is not taken for empty.
      EXPECT_TRUE(listing.IsActive());
      listing.MoveNext();
      EXPECT_EQ(listCalls, c.calls) << "no fetch after the error";
    }
    if (c.found) {
      ASSERT_TRUE(listing.IsActive()) << c.keyPage;
      EXPECT_EQ(listing.GetName(), "x");
    }
  }
}

// A key marker must follow the one sent and stay inside the folder: one
// that goes back, repeats or leaves it ends the listing with an error at
// once; a service's own tokens are compared for repeats only.
TEST(ObjectDirectoryEnumTest, AKeyMarkerThatGoesBackOrLeavesTheFolderEndsTheListing) {
  const struct {
    const char* name;
    std::vector<std::string> markers;
    bool keys;
    int calls;
    bool failed;
  } cases[] = {
      {"keys that advance", {"d/k1", "d/k2", ""}, true, 3, false},
      {"a key before the one sent", {"d/k5", "d/k2", ""}, true, 2, true},
      {"the same key again", {"d/k5", "d/k5", ""}, true, 2, true},
      {"a key of another folder", {"e/k1", ""}, true, 1, true},
      {"a key of a folder beside it", {"d2/k1", ""}, true, 1, true},
      {"tokens in any order", {"zz", "aa", ""}, false, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    markers = c.markers;
    markersAreKeys = c.keys;
    listCalls = 0;
    ObjectDirectoryEnum listing(kEmptyPagesKind, "cloud://s3/us-east-1/bkt/d", 0);
    while (listing.IsActive() && !listing.GetError().IsError()) listing.MoveNext();
    EXPECT_EQ(listCalls, c.calls);
    EXPECT_EQ(listing.GetError().IsError(), c.failed);
  }
  markers.clear();
  markersAreKeys = false;
}

}  // namespace
