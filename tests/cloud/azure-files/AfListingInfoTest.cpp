// Directory enumeration and file information against the double: pages of
// 16 with their properties, retried pages, items that vanish, refused
// names, the share root, the file-then-folder lookup and the exact-name
// check through a listing in no promised order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cloud/azure-files/AfDirectoryEnumImpl.h"
#include "cloud/azure-files/AfFileInfoImpl.h"
#include "support/AzureFilesDouble.h"

namespace {

// Account "acct" and share "s" are the ones the expected request lines spell as "/acct/s", so a
// change here has to be made in those strings and in SetUp too.
const std::string kListingRoot = "cloud://af/acct/s";

// rfind with position 0 can match only at the front, so this is a prefix test that does not search
// the rest of the line. The order of the log is kept, which lets the tests compare pages by index.
std::vector<std::string> Starting(const std::vector<std::string>& requests,
                                  const std::string& start) {
  std::vector<std::string> out;
  for (const std::string& request : requests) {
    if (request.rfind(start, 0) == 0) out.push_back(request);
  }
  return out;
}

// Two digits with a leading zero make text order equal number order for 0 to 99: 3 gives "n03",
// which sorts before "n13". The paging tests stay below that limit.
std::string Name(int i) {
  char name[8];
  snprintf(name, sizeof(name), "n%02d", i);
  return name;
}

// Members are destroyed in reverse order, so network_ outlives double_. GoogleTest makes a new
// fixture for each test, and each one therefore starts with its own double.
class AfListingInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    double_.Share("s");
    // The credentials carry the port of the double, so it has to be up before they are made.
    AfTestNetwork::Serve(AfTestNetwork::Credentials(double_.Port()));
  }

  // The names the enumerator of folder hands out, in order; the error when
  // it fails.
  std::vector<std::string> Enumerate(const std::string& folder, ErrorInfo* failure = nullptr) {
    std::vector<std::string> names;
    auto listing = std::make_shared<AfDirectoryEnumImpl>(folder);
    // An enumerator that failed still reports itself active, so the error has to be looked at
    // before a name is read. Without the check the loop would take an entry from a failed listing.
    while (listing->IsActive()) {
      if (listing->GetError().IsError()) {
        // Written only on failure: after a listing that succeeds, the caller's object still holds
        // what it held before.
        if (failure != nullptr) *failure = listing->GetError();
        break;
      }
      // The slash marks folders (type 2), so one list of strings checks names, order and kinds
      // together.
      names.push_back(listing->GetName() + (listing->GetEntryType() == 2 ? "/" : ""));
      listing->MoveNext();
    }
    return names;
  }

  AfTestNetwork network_;
  AfDouble double_;
};

TEST_F(AfListingInfoTest, PagesOfSixteenWithTheirPropertiesInListingOrder) {
  double_.MakeDirectory("d");
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // Folders fall on 3, 13, 23 and 33, which puts them on all three pages among 36 files.
    if (i % 10 == 3) {
      double_.MakeDirectory("d/" + Name(i));
      expected.push_back(Name(i) + "/");
    } else {
      // The size equals the number in the name, so each entry can later be checked against its own
      // name. n00 is an empty file.
      double_.MakeFile("d/" + Name(i), static_cast<size_t>(i));
      expected.push_back(Name(i));
    }
  }
  double_.ClearLog();
  auto listing = std::make_shared<AfDirectoryEnumImpl>(kListingRoot + "/d");
  std::vector<std::string> names;
  while (listing->IsActive() && !listing->GetError().IsError()) {
    const auto& entry = *static_cast<const AfDirectoryEnumImpl::Entry*>(listing->GetNativeEntry());
    names.push_back(entry.name + (entry.type == 2 ? "/" : ""));
    if (entry.type == 1) {
      // Skipping the "n" leaves the digits, which atoi reads as decimal despite the leading zero:
      // "n08" gives 8. A size taken from a neighbouring entry would show here.
      EXPECT_EQ(entry.size, atoi(entry.name.c_str() + 1)) << entry.name;
      EXPECT_FALSE(entry.etag.empty()) << entry.name;
    } else {
      EXPECT_TRUE(entry.etag.empty()) << entry.name;
    }
    EXPECT_NE(entry.file_id, 0u);
    EXPECT_GT(entry.last_write_time, 0);
    listing->MoveNext();
  }
  // The loop also ends on an error, so this tells a finished listing from a broken one before the
  // names are compared.
  EXPECT_FALSE(listing->GetError().IsError()) << listing->GetError().Format(false);
  EXPECT_EQ(names, expected);

  const std::vector<std::string> requests = double_.Requests();
  const std::vector<std::string> pages = Starting(requests, "GET /acct/s/d?");
  // 40 items at 16 a page are 16 + 16 + 8.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0], "GET /acct/s/d?maxresults=16&restype=directory&comp=list");
  EXPECT_NE(pages[1].find("&marker="), std::string::npos);
  EXPECT_NE(pages[2].find("&marker="), std::string::npos);
  // Different markers show that the listing moves on and does not ask for the second page again.
  EXPECT_NE(pages[1], pages[2]);
  // The prefix matches files and folders alike, since a folder's query comes after its name. One
  // request per item makes 40; trying folders as files first would add four.
  EXPECT_EQ(Starting(requests, "HEAD /acct/s/d%2Fn").size(), 40u);
  EXPECT_EQ(Starting(requests, "HEAD /acct/s/d%2Fn03?restype=directory").size(), 1u);
}

TEST_F(AfListingInfoTest, ARetriedPageIsThePageAskedFor) {
  for (int i = 0; i < 20; ++i) double_.MakeFile(Name(i), 1);
  // The first page has no marker in its URL, so the single 503 can hit only the second one.
  double_.Fail("GET", "marker=", 1, 503);
  double_.ClearLog();
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(Name(i));
  EXPECT_EQ(Enumerate(kListingRoot), expected);
  const std::vector<std::string> pages = Starting(double_.Requests(), "GET /acct/s/?");
  // 20 names make two pages, of 16 and 4, and the refused request for the second is the third GET.
  ASSERT_EQ(pages.size(), 3u);
  // The retry must carry the same marker. Another one would skip names or hand some out twice.
  EXPECT_EQ(pages[1], pages[2]);
  // The share's root: bare names.
  EXPECT_EQ(Starting(double_.Requests(), "HEAD /acct/s/n00").size(), 1u);
}

TEST_F(AfListingInfoTest, VanishedItemsAndForeignNamesAreLeftOut) {
  double_.MakeDirectory("d");
  for (const char* name : {"a", "b", "c"}) double_.MakeFile(std::string("d/") + name, 1);
  double_.MakeFile("d/back\\\\slash", 1);
  double_.MakeDirectory("d/..");
  double_.Control("vanish", "{\"share\":\"s\",\"path\":\"d/b\"}");
  // The item made to vanish and the two refused names drop out without an error, and the entries
  // around them are still handed out.
  EXPECT_EQ(Enumerate(kListingRoot + "/d"), (std::vector<std::string>{"a", "c"}));

  ErrorInfo failure;
  EXPECT_TRUE(Enumerate(kListingRoot + "/missing", &failure).empty());
  EXPECT_EQ(failure.system_error, ENOENT);
  EXPECT_EQ(failure.http_code, 404);
  auto missing = std::make_shared<AfDirectoryEnumImpl>(kListingRoot + "/missing");
  // Being active with an error is what lets a caller's loop body run once and find the failure. An
  // inactive enumerator would look like an empty folder.
  EXPECT_TRUE(missing->IsActive());

  // Another failure of a properties request fails the page.
  double_.MakeDirectory("e");
  double_.MakeFile("e/x", 1);
  double_.Fail("HEAD", "/acct/s/e%2Fx", 1, 403);
  // Unlike a vanished item, a 403 is not skipped: leaving the entry out would make an incomplete
  // listing look complete.
  EXPECT_TRUE(Enumerate(kListingRoot + "/e", &failure).empty());
  EXPECT_EQ(failure.system_error, EACCES);
}

TEST_F(AfListingInfoTest, FileInformationOfFilesFoldersRootAndNothing) {
  double_.MakeDirectory("d");
  double_.MakeFile("d/f", 7);
  double_.ClearLog();

  AfFileInfoImpl file(kListingRoot + "/d/f", 0);
  EXPECT_TRUE(file.IsFile());
  EXPECT_EQ(file.GetSize(), 7);
  EXPECT_NE(file.GetFileId().id_low, 0u);
  EXPECT_FALSE(file.GetEtag().empty());
  EXPECT_GT(file.GetMTime(), 0);
  // The getters above have already run, so one HEAD without restype served them all and none of
  // them asked again.
  EXPECT_EQ(double_.Requests(), (std::vector<std::string>{"HEAD /acct/s/d%2Ff"}));

  double_.ClearLog();
  AfFileInfoImpl folder(kListingRoot + "/d", 0);
  EXPECT_TRUE(folder.IsDirectory());
  EXPECT_TRUE(folder.GetEtag().empty());
  // The path is tried as a file first, and only when that finds nothing as a folder, so a folder
  // costs two requests.
  EXPECT_EQ(double_.Requests(),
            (std::vector<std::string>{"HEAD /acct/s/d", "HEAD /acct/s/d?restype=directory"}));

  AfFileInfoImpl nothing(kListingRoot + "/none", 0);
  EXPECT_TRUE(nothing.IsNotFound());
  EXPECT_FALSE(nothing.Exists());
  EXPECT_FALSE(nothing.IsFile());
  EXPECT_FALSE(nothing.IsDirectory());
  EXPECT_EQ(nothing.GetSize(), 0);
  // -1 stands for no item at all, while the root below, which exists but has no time, gives 0.
  EXPECT_EQ(nothing.GetMTime(), -1);

  double_.ClearLog();
  AfFileInfoImpl root(kListingRoot, 0);
  EXPECT_TRUE(root.IsDirectory());
  EXPECT_EQ(root.GetMTime(), 0);
  EXPECT_EQ(root.GetCreationTime(), 0);
  // The root is looked up by listing at most one entry, with no HEAD request.
  EXPECT_EQ(double_.Requests(),
            (std::vector<std::string>{"GET /acct/s/?maxresults=1&restype=directory&comp=list"}));

  double_.ClearLog();
  AfFileInfoImpl finalPath(kListingRoot + "/d/f", AfFileInfoImpl::kFlagFinalPath);
  EXPECT_EQ(finalPath.GetError().system_error, ENOSYS);
  // The flag is refused before anything is sent.
  EXPECT_TRUE(double_.Requests().empty());

  AfFileInfoImpl noCredentials("cloud://af/acct/other/f", 0);
  EXPECT_EQ(noCredentials.GetError().http_code, 401);
  // A failure other than "not found" does not prove absence, so the item counts as existing while
  // its kind stays unknown. Callers must look at the error before they trust Exists().
  EXPECT_TRUE(noCredentials.Exists());
  EXPECT_FALSE(noCredentials.IsFile());
  EXPECT_FALSE(noCredentials.IsDirectory());

  // Made from an entry: nothing is asked.
  AfDirectoryEnumImpl::Entry entry;
  entry.name = "f";
  entry.size = 7;
  entry.file_id = 9;
  double_.ClearLog();
  AfFileInfoImpl child(kListingRoot + "/d/", entry);
  // The folder is given with a trailing slash here, and joining must not double it.
  EXPECT_EQ(child.GetPath(), kListingRoot + "/d/f");
  EXPECT_EQ(child.GetFinalPath(), child.GetPath());
  EXPECT_EQ(child.GetFileId().id_low, 9u);
  EXPECT_TRUE(double_.Requests().empty());
}

TEST_F(AfListingInfoTest, ExactNameCheckPagesThroughNamesInAnyOrder) {
  double_.MakeFile("ABCD", 1);
  double_.MakeDirectory("ABC");
  double_.MakeFile("xyz", 1);
  // "ABCD" is listed before "ABC".
  double_.Control("order", "{\"reverse\":true}");

  AfFileInfoImpl otherCase(kListingRoot + "/abc", AfFileInfoImpl::kFlagExactName);
  // The share holds "ABC", but with the exact-name flag a name that differs in case counts as not
  // found. The final path still reports the stored spelling, so a caller can tell this from a name
  // that is absent.
  EXPECT_EQ(otherCase.GetError().system_error, ENOENT);
  EXPECT_FALSE(otherCase.Exists());
  EXPECT_EQ(otherCase.GetFinalPath(), kListingRoot + "/ABC");

  double_.ClearLog();
  AfFileInfoImpl stored(kListingRoot + "/ABC", AfFileInfoImpl::kFlagExactName);
  EXPECT_TRUE(stored.IsDirectory()) << stored.GetError().Format(false);
  EXPECT_EQ(stored.GetFinalPath(), stored.GetPath());
  const std::vector<std::string> requests = double_.Requests();
  // back() on an empty vector is undefined, hence an ASSERT and not an EXPECT.
  ASSERT_FALSE(requests.empty());
  // Asked for as a folder at once, after the listing.
  EXPECT_EQ(requests.back(), "HEAD /acct/s/ABC?restype=directory");
  // The listing already told that ABC is a folder, so the usual file request is left out.
  EXPECT_EQ(Starting(requests, "HEAD").size(), 1u);

  // "ab" begins both stored names when case is ignored but equals neither, so a prefix match must
  // not count and no final path is given.
  AfFileInfoImpl absent(kListingRoot + "/ab", AfFileInfoImpl::kFlagExactName);
  EXPECT_TRUE(absent.IsNotFound());
  EXPECT_TRUE(absent.GetFinalPath().empty());
}

}  // namespace
