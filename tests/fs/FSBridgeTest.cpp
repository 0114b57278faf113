/*
 * Checks how a file system bridge is chosen, made and configured, and what each kind answers
 * through the common interface. A path and a setting give a kind number, and the factory turns
 * that number into an object or an empty bridge. Other tests make handles from file information
 * and send options through bencoded text and back. The last test is one large table: Answers puts
 * the interface's questions to a bridge in a fixed order, the Text helpers turn the results into
 * strings, and the strings are matched with the rows by position. A question added to Answers
 * therefore needs a row at the same place.
 */
#include "fs/FSBridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "fs/FSBridgeImplFaulty.h"
#include "fs/ShareContext.h"
#include "fs/fat-bridge/FATAsyncFileHandle.h"
#include "fs/fat-bridge/FATFSBridgeImpl.h"
#include "fs/fat-bridge/FATFileHandle.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/AsyncFileHandle.h"
#include "fs/util/BadFileHandle.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/BencStreamWriter.h"
#include "util/Bencoding.h"

namespace {

TEST(FSBridgeTest, CloudPathsChooseByProviderOtherPathsBySetting) {
  // With a null parent this level has nothing above it to inherit from, so the defaults are
  // registered on it directly, before any case sets a value.
  const auto settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*settings);
  struct Case {
    std::string path;
    // Written to kFsBridgeId before the path is judged. The values -1, -3, 5 and 9 select no
    // bridge of their own for a local path.
    int32_t setting;
    int32_t kind;
  };
  // Two rules show in the rows. A path with the lower-case prefix "cloud:" is decided by the
  // provider name after it, so "cloud:/s3/b" stays S3 under setting 8, and a name that does not
  // match exactly, such as "S3" or "xx", gives kUnknownCloud. Other paths follow the setting: 6
  // gives kFat, 8 gives kLocalNoInotify, and the remaining values tried fall back to kLocal.
  // "Cloud:" with a capital is such an ordinary path, hence kFat under 6 and kLocal under 0.
  const Case cases[] = {
      {"cloud:/s3/bucket/dir", 6, FSBridge::kS3},
      {"cloud:/s3/b", 8, FSBridge::kS3},
      {"cloud:/azure/c", 6, FSBridge::kAzureBlob},
      {"cloud:/af/share", 0, FSBridge::kAzureFiles},
      {"cloud:/af/s", 9, FSBridge::kAzureFiles},
      {"cloud:/gs/b", -1, FSBridge::kGoogleCloudStorage},
      {"cloud:/od/drive", 0, FSBridge::kOneDrive},
      {"cloud:/od/d", 5, FSBridge::kOneDrive},
      {"cloud:/xx/drive", 0, FSBridge::kUnknownCloud},
      {"cloud:/S3/b", 0, FSBridge::kUnknownCloud},
      {"cloud:", 0, FSBridge::kUnknownCloud},
      {"Cloud:/s3/bucket", 6, FSBridge::kFat},
      {"Cloud:/s3/b", 0, FSBridge::kLocal},
      {"/data", 6, FSBridge::kFat},
      {"/data", 8, FSBridge::kLocalNoInotify},
      {"/data", 5, FSBridge::kLocal},
      {"/data", 9, FSBridge::kLocal},
      {"/data", -1, FSBridge::kLocal},
      {"/data", -3, FSBridge::kLocal},
      {"/data", 0, FSBridge::kLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.setting));
    // Asserted, because a refused value would leave the previous case's setting in force and the
    // check below would judge the wrong pair.
    ASSERT_TRUE(settings->SetValueFromText(TransferSettings::kFsBridgeId,
                                           std::to_string(c.setting).c_str()));
    EXPECT_EQ(FSBridge::GetBridgeType(*settings, c.path), c.kind);
  }
}

TEST(FSBridgeTest, TheFactoryMakesTheLocalAndFatBridgesOnly) {
  struct Case {
    int32_t kind;
    // Compares the exact dynamic type. A dynamic_cast would also accept a derived class, so it
    // could not tell a plain bridge from one built on top of it.
    std::function<bool(const FSBridgeImplBase*)> isClass;
  };
  const Case made[] = {
      {FSBridge::kLocal,
       [](const FSBridgeImplBase* b) { return typeid(*b) == typeid(FSBridgeImpl); }},
      {FSBridge::kLocalNoInotify,
       [](const FSBridgeImplBase* b) { return typeid(*b) == typeid(FSBridgeImplNoInotify); }},
      {FSBridge::kFat,
       [](const FSBridgeImplBase* b) { return typeid(*b) == typeid(FATFSBridgeImpl); }},
  };
  for (const Case& c : made) {
    const FSBridge bridge = FSBridge::Create(c.kind, "/data/root", FSBridgeOptions{true, false});
    // Ends the test on an empty bridge, since the lines below dereference it.
    ASSERT_TRUE(bridge) << c.kind;
    EXPECT_TRUE(c.isClass(bridge.Get().get())) << c.kind;
    EXPECT_EQ(bridge->GetType(), c.kind);
    // The cast is unchecked: a kind may join this table only if its class is FSBridgeImpl or
    // derives from it.
    EXPECT_EQ(static_cast<const FSBridgeImpl*>(bridge.Get().get())->GetRootPath(), "/data/root");
    EXPECT_EQ(bridge->CreateFolderNotify("/data/root", nullptr), nullptr);
    // CreateDefault takes no root, which leaves the root path empty.
    const FSBridge byDefault = FSBridge::CreateDefault(c.kind);
    ASSERT_TRUE(byDefault);
    EXPECT_EQ(static_cast<const FSBridgeImpl*>(byDefault.Get().get())->GetRootPath(), "");
  }
  // Every cloud kind has its bridge.
  const FSBridge s3 = FSBridge::CreateDefault(FSBridge::kS3);
  // The cloud kinds are checked by type and name instead of by class, so nothing here depends on
  // their implementation headers.
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->GetType(), FSBridge::kS3);
  EXPECT_EQ(s3->GetFileSystemName("cloud://s3/r/b"), "S3");
  const FSBridge blob = FSBridge::CreateDefault(FSBridge::kAzureBlob);
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->GetType(), FSBridge::kAzureBlob);
  EXPECT_EQ(blob->GetFileSystemName("cloud://azure/a/c"), "AzureBlob");
  const FSBridge af = FSBridge::CreateDefault(FSBridge::kAzureFiles);
  ASSERT_TRUE(af);
  EXPECT_EQ(af->GetType(), FSBridge::kAzureFiles);
  EXPECT_EQ(af->GetFileSystemName("cloud://af/a/s"), "AzureFiles");
  const FSBridge od = FSBridge::CreateDefault(FSBridge::kOneDrive);
  ASSERT_TRUE(od);
  EXPECT_EQ(od->GetType(), FSBridge::kOneDrive);
  const FSBridge gs = FSBridge::CreateDefault(FSBridge::kGoogleCloudStorage);
  ASSERT_TRUE(gs);
  EXPECT_EQ(gs->GetType(), FSBridge::kGoogleCloudStorage);
  EXPECT_EQ(gs->GetFileSystemName("cloud://gs/p/b"), "GoogleStorage");
  // A number without a bridge gives an empty one, unlike kRefused in the death test below, which
  // ends the process. 9 is also a value the setting can hold, but GetBridgeType turns it into
  // kLocal for an ordinary path, as the first test shows.
  for (int32_t kind : {9, -1, 1000}) {
    EXPECT_FALSE(FSBridge::Create(kind, "/data", FSBridgeOptions())) << kind;
  }
}

TEST(FSBridgeDeathTest, KindFiveIsACallersBug) {
  // The threadsafe style starts the test program anew for the child that dies, instead of going on
  // from a fork. A thread of the parent therefore cannot leave a lock held in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts whatever the child prints; what counts is that it dies.
  EXPECT_DEATH(FSBridge::CreateDefault(FSBridge::kRefused), "");
}

TEST(FSBridgeTest, AHandleIsMadeForAnInformationsEntryTypeOnly) {
  TempFolder temp;
  const std::string file = temp.Write("file", "data");
  const std::string empty = temp.Write("empty", "");
  // The target is relative and resolves inside the temporary folder, so the link leads to a
  // regular file. The symlink handle expected below shows that the file information describes the
  // link and does not follow it.
  ASSERT_EQ(symlink("file", (temp / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);
  const FSBridge bridge = FSBridge::CreateDefault(FSBridge::kLocal);
  struct Case {
    std::string path;
    int32_t handleType;  // 0: no handle
  };
  const Case cases[] = {
      {file, SyncHandle::kTypeFile},
      {empty, SyncHandle::kTypeFile},
      {temp.Path(), SyncHandle::kTypeFolder},
      {temp / "link", SyncHandle::kTypeSymlink},
      // Entries the storage lists but no handle reaches, and failures.
      {temp / "fifo", 0},
      {temp / "missing", 0},
  };
  for (const Case& c : cases) {
    // The bridge first reads the information of the path, then picks the handle by the entry type
    // found there. A missing path needs no separate treatment by the caller: it ends in null, just
    // as the fifo does.
    const std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(bridge->CreateFileInfo(c.path));
    if (c.handleType == 0) {
      EXPECT_EQ(handle, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(handle, nullptr) << c.path;
    EXPECT_EQ(handle->GetType(), c.handleType) << c.path;
    EXPECT_EQ(handle->GetPath(), c.path);
  }
}

BencEntity Parse(const std::string& text) {
  BencEntity entity;
  // EXPECT records a failure without stopping, so the entity is returned even when the text did
  // not parse. Callers go on to AsDict, and the text in the message tells which input was at
  // fault.
  EXPECT_TRUE(Bencoding::ParseAll(text.data(), text.size(), entity)) << text;
  return entity;
}

TEST(FSBridgeTest, OptionsLoadWithTheirDefaultsAndSaveAsIntegers) {
  struct Case {
    std::string params;
    bool useExtDirInfo;
    bool useFinalPath;
  };
  // The first row gives the defaults, false and true. A "win" entry that is no dictionary, here
  // the integer 1 or the string "abc", counts as absent, and a key missing inside "win" keeps its
  // default: the second row turns on one option and leaves the other true. The value 7 in the last
  // row reads as true, just like 1.
  const Case cases[] = {
      {"de", false, true},
      {"d3:wind16:use_ext_dir_infoi1eee", true, true},
      {"d3:wini1ee", false, true},
      {"d3:win3:abce", false, true},
      {"d3:wind33:use_get_final_path_name_by_handlei0eee", false, false},
      {"d3:wind16:use_ext_dir_infoi7e33:use_get_final_path_name_by_handlei1eee", true, true},
  };
  for (const Case& c : cases) {
    // The parsed entity is a temporary that ends with this statement, so the options must hold
    // values of their own and no reference into the dictionary.
    const FSBridgeOptions options = FSBridgeOptions::Load(Parse(c.params).AsDict());
    EXPECT_EQ(options.use_ext_dir_info, c.useExtDirInfo) << c.params;
    EXPECT_EQ(options.use_get_final_path_name_by_handle, c.useFinalPath) << c.params;
  }

  BencStreamWriter writer;
  // Save writes just its "win" entry, so the caller has to open and close the dictionary around
  // it.
  writer.AddToken(BencStreamWriter::kDictStart);
  // Both values are the opposite of their defaults. If Save or Load dropped one, the reloaded
  // options would show the default and the last two checks would fail.
  FSBridgeOptions{true, false}.Save(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector saved = writer.TakeBuffer();
  const std::string text(reinterpret_cast<const char*>(saved.data()), saved.size());
  EXPECT_EQ(text, "d3:wind16:use_ext_dir_infoi1e33:use_get_final_path_name_by_handlei0eee");
  const FSBridgeOptions loaded = FSBridgeOptions::Load(Parse(text).AsDict());
  EXPECT_TRUE(loaded.use_ext_dir_info);
  EXPECT_FALSE(loaded.use_get_final_path_name_by_handle);
}

// A bridge of the interface's own answers: it says only what the interface
// leaves to every bridge, as a local storage would.
class InterfaceDefaults final : public FSBridgeImplBase {
 public:
  // The fixed returns below fill in what the interface leaves open. Their rows in the table hold
  // "-" in the first column and are skipped, so the values themselves carry no meaning.
  std::string GetFileSystemName(const std::string&) const override { return "-"; }
  bool IsCaseSensitive() const override { return true; }
  int32_t GetMaxPathLength() const override { return 0; }
  int32_t GetMaxPathComponentLength() const override { return 0; }
  int32_t GetMaxPathDepth() const override { return 0; }
  std::string MakeValidFileName(const std::string&, size_t) const override { return "-"; }
  std::string GetCanonicalPath(const std::string&, bool) const override { return "-"; }
  bool CreateParentDirectories(const std::string&, ErrorInfo*) const override { return false; }
  bool CreateDirectory(const std::string&, ErrorInfo*) const override { return false; }
  bool IsDirectoryEmpty(const std::string&, ErrorInfo*) const override { return false; }
  std::string GetPathByFileId(const std::string&, const SyncFileId&) const override { return "-"; }
  bool MoveFile(const std::string&, const std::string&, ErrorInfo*) const override { return false; }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string&, uint32_t) const override {
    return nullptr;
  }
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string&, AsyncIO*) const override {
    return nullptr;
  }
  // Reads the disk, unlike the placeholders around it. IsFile, IsDirectory and IsNotFound are not
  // overridden here, and their rows expect true answers about the temporary folder from this
  // bridge too.
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags) const override {
    return SyncFileInfo::CreateLocal(path, flags);
  }
  SyncFileInfo CreateChildFileInfo(const std::string&, const SyncFileInfo&) const override {
    return SyncFileInfo::CreateEmpty();
  }
  SyncFileInfo CreateFileInfoFromHandle(const std::shared_ptr<SyncHandle>&) const override {
    return SyncFileInfo::CreateEmpty();
  }
  // Lists the first-level names of the folder it is given, with the flags.
  DirectoryEnum CreateDirectoryEnum(const std::string& path) const override {
    // A real listing is needed because the overload with flags is left to the interface, and its
    // row expects "3 names" from this class.
    DirectoryEnum listing;
    listing.OpenLocal(path, 0);
    return listing;
  }
  using FSBridgeImplBase::CreateDirectoryEnum;
};

// Integers convert to bool without a warning and could land in this overload, printing "true" for
// a count. Numbers in Answers therefore go through std::to_string.
std::string Text(bool value) {
  return value ? "true" : "false";
}

std::string Text(const ErrorInfo& error) {
  // The order is sync error, system error, HTTP code: the faulty bridge's failures read
  // "1000000000118/0/200", and a success reads "0/0/200".
  return std::to_string(error.sync_error) + "/" + std::to_string(error.system_error) + "/" +
         std::to_string(error.http_code);
}

std::string Text(bool result, const ErrorInfo& error) {
  // The error comes by reference and is read only here, after both arguments have been evaluated.
  // A call such as Text(bridge.MoveFile(from, to, &e), e) thus prints what the call wrote into e,
  // in whichever order the compiler evaluates the arguments.
  return Text(result) + " " + Text(error);
}

std::string HandleClass(const std::shared_ptr<SyncHandle>& handle) {
  // Must come before the dereference below.
  if (handle == nullptr) return "none";
  const SyncHandle& h = *handle;
  // The exact type is compared, so the order of these tests does not matter and a class derived
  // from a listed one gives "other". A BadFileHandle also shows the system error it carries, for
  // example "BadFileHandle 22".
  if (typeid(h) == typeid(BadFileHandle)) {
    return "BadFileHandle " + std::to_string(handle->GetLastError().system_error);
  }
  if (typeid(h) == typeid(FATFileHandle)) return "FATFileHandle";
  if (typeid(h) == typeid(FATAsyncFileHandle)) return "FATAsyncFileHandle";
  if (typeid(h) == typeid(AsyncFileHandle)) return "AsyncFileHandle";
  if (typeid(h) == typeid(FileHandle)) return "FileHandle";
  return "other";
}

std::string Text(const SyncFileInfo& info) {
  // Gives "1/0" for a regular file read without error and "0/22" for information that failed with
  // system error 22.
  return std::to_string(info.GetEntryType()) + "/" + std::to_string(info.GetError().system_error);
}

std::string Text(DirectoryEnum listing) {
  // The listing is taken by value, since counting moves it forward. Without this check the loop
  // below would read a name from an empty listing.
  if (listing.IsEmpty()) return "empty";
  std::vector<std::string> names;
  // A listing that is not empty already stands on its first entry, so the name is read before the
  // first MoveNext. A plain while loop on MoveNext would miss one name.
  do {
    names.push_back(listing->GetName());
  } while (listing.MoveNext());
  return std::to_string(names.size()) + " names";
}

// Every answer of the bridge in the interface's order, on a folder of one
// file ("file", 4 bytes), one empty folder ("empty") and one file to move
// ("from").
std::vector<std::string> Answers(FSBridgeImplBase& bridge, const TempFolder& temp) {
  const std::string file = temp.Write("file", "data");
  const std::string from = temp.Write("from", "x");
  EXPECT_EQ(mkdir((temp / "empty").c_str(), 0700), 0);
  // 296 + 4 = 300 characters. With the limit of 255 passed below, the local bridges shorten it to
  // 255 and the faulty one returns all 300.
  const std::string longName = std::string(296, 'n') + ".txt";
  // Separate slots, so that the codes of one failed call cannot show up in the row of another.
  ErrorInfo error[5];
  // The handle has to be open when CreateFileInfoFromHandle is asked, far down in the list.
  auto open = std::make_shared<FileHandle>(file);
  EXPECT_TRUE(open->Open(0));
  // SetOptions returns nothing to record. Its row holds the fixed text "no effect", and the
  // answers after it show that the bridge still behaves as the table says.
  bridge.SetOptions(FSBridgeOptions{true, false});
  // For a folder "/tmp/x" this is "//tmp/x//empty/", with doubled slashes at the front and inside
  // and one at the end. Collapsed it reads "/tmp/x/empty".
  const std::string uncollapsed = "/" + temp.Path() + "//empty/";
  const std::string canonical = bridge.GetCanonicalPath(uncollapsed, true);
  std::string mountType;
  // findmnt prints one line for each mount stacked on the target. The comparison below takes the
  // last line, or the whole output when there is just one.
  EXPECT_TRUE(RunProgram({"findmnt", "-n", "-o", "FSTYPE", "--target", temp.Path()}, mountType));
  const std::string fileSystem = bridge.GetFileSystemName(temp.Path());
  // The elements of a braced list are evaluated from left to right, and the answers depend on it.
  // The calls that create p and d and move "from" to "to" stand before the two listings, which
  // then count file, empty, to, p and d: 5 names. A bridge whose calls change nothing, such as
  // InterfaceDefaults, leaves file, from and empty: 3 names. Moving a line changes the results as
  // well as the pairing with the rows.
  return {
      std::to_string(bridge.GetType()),
      mountType.ends_with("\n" + fileSystem + "\n") || mountType == fileSystem + "\n" ? "mount type"
                                                                                      : fileSystem,
      "no effect",
      Text(bridge.QueryReservedFlag()),
      Text(bridge.IsCloud()),
      Text(bridge.IsCaseSensitive()),
      Text(bridge.IsObjectStorage()),
      Text(bridge.SupportsFolders()),
      Text(bridge.SupportsSymlinks()),
      Text(bridge.SupportsFollowSymlinks()),
      Text(bridge.SupportsETags()),
      Text(bridge.IsWritableStorage()),
      Text(bridge.SupportsPathByFileId()),
      Text(bridge.SupportsFinalPathByHandle()),
      Text(bridge.SupportsAcl()),
      Text(bridge.SupportsStreams()),
      Text(bridge.SupportsRename()),
      Text(bridge.SupportsFSMeta()),
      Text(bridge.SupportsFSMetaWrite()),
      Text(bridge.UsesMultipartUpload()),
      Text(bridge.IsLocalStorage()),
      Text(bridge.RequiresWriteAggregation()),
      Text(bridge.RequiresPreallocation()),
      Text(bridge.SupportsSetFileTimes()),
      Text(bridge.HasStableFileIds()),
      Text(bridge.SupportsUploadSession()),
      std::to_string(bridge.GetMinPartSize()),
      std::to_string(bridge.GetMaxPartSize()),
      std::to_string(bridge.GetMaxPartsCount()),
      std::to_string(bridge.GetPartGranularity()),
      std::string(1, bridge.GetPathSeparator()),
      Text(bridge.MeasuresPathInUtf8()),
      std::to_string(bridge.GetMaxPathLength()),
      std::to_string(bridge.GetMaxPathComponentLength()),
      std::to_string(bridge.GetMaxPathDepth()),
      std::to_string(bridge.MakeValidFileName(longName, 255).size()),
      canonical == temp.Path() + "/empty" ? "collapsed"
      : canonical == uncollapsed          ? "unchanged"
                                          : canonical,
      Text(bridge.CreateParentDirectories(temp / "p/q/r", &error[0]), error[0]),
      Text(bridge.CreateDirectory(temp / "d/e", &error[1]), error[1]),
      Text(bridge.IsFile(file)),
      Text(bridge.IsDirectory(temp.Path())),
      Text(bridge.IsNotFound(temp / "missing")),
      Text(bridge.IsDirectoryEmpty(temp / "empty", &error[2]), error[2]),
      "\"" + bridge.GetPathByFileId(file, SyncFileId{1, 2}) + "\"",
      Text(bridge.MoveFile(from, temp / "to", &error[3]), error[3]),
      bridge.ToNativePath("/x//y"),
      bridge.FromNativePath("/x//y"),
      HandleClass(bridge.CreateHandle(file, SyncHandle::kTypeFile)),
      HandleClass(bridge.CreateAsyncFileHandle(file, nullptr)),
      Text(bridge.CreateFileInfo(file, 0)),
      Text(bridge.CreateChildFileInfo("file", SyncFileInfo::CreateLocal(temp.Path()))),
      Text(bridge.CreateFileInfoFromHandle(open)),
      Text(bridge.CreateDirectoryEnum(temp.Path())),
      Text(bridge.CreateDirectoryEnum(temp.Path(), 0xFB)),
      bridge.CreateFolderNotify(temp.Path(), nullptr) == nullptr ? "null" : "notifier",
      bridge.CreateFSMeta().IsEmpty() ? "empty" : "meta",
      bridge.CreateFSMetaForEntry(FSMetaFields{}, ShareContext{}).IsEmpty() ? "empty" : "meta",
  };
}

TEST(FSBridgeTest, EveryAnswerOfEveryBridgeInTheInterfacesOrder) {
  // Columns: the interface's own answers, local, local without
  // notification, FAT, faulty. "-" marks what the interface leaves to each
  // bridge. The folder's files after the calls differ by bridge: three
  // names (file, empty, from) before, four after the local ones made p and d
  // and moved from to to.
  struct Row {
    // Used in failure messages alone; the pairing with an answer is by position.
    const char* operation;
    // One entry for each element of the bridges array below, in the same order.
    std::string answers[5];
  };
  // Reads as the result, then sync error, system error and HTTP code, in the format of Text(bool,
  // ErrorInfo).
  const std::string faultyError = "false 1000000000118/0/200";
  // The bridge without notification differs from the plain local one in GetType alone. FAT differs
  // in GetType, HasStableFileIds and the classes of its two handles. A new difference between
  // these columns means that an override was added or lost.
  const Row rows[] = {
      {"GetType", {"0", "0", "8", "6", "0"}},
      {"GetFileSystemName", {"-", "mount type", "mount type", "mount type", "FaultyFS"}},
      {"SetOptions", {"no effect", "no effect", "no effect", "no effect", "no effect"}},
      {"QueryReservedFlag", {"false", "false", "false", "false", "false"}},
      {"IsCloud", {"false", "false", "false", "false", "false"}},
      {"IsCaseSensitive", {"-", "true", "true", "true", "false"}},
      {"IsObjectStorage", {"false", "false", "false", "false", "false"}},
      {"SupportsFolders", {"true", "true", "true", "true", "true"}},
      {"SupportsSymlinks", {"false", "true", "true", "true", "false"}},
      {"SupportsFollowSymlinks", {"false", "true", "true", "true", "false"}},
      {"SupportsETags", {"false", "false", "false", "false", "false"}},
      {"IsWritableStorage", {"true", "true", "true", "true", "true"}},
      {"SupportsPathByFileId", {"true", "false", "false", "false", "true"}},
      {"SupportsFinalPathByHandle", {"true", "true", "true", "true", "true"}},
      {"SupportsAcl", {"true", "true", "true", "true", "true"}},
      {"SupportsStreams", {"true", "true", "true", "true", "true"}},
      {"SupportsRename", {"true", "true", "true", "true", "true"}},
      {"SupportsFSMeta", {"false", "false", "false", "false", "false"}},
      {"SupportsFSMetaWrite", {"false", "false", "false", "false", "false"}},
      {"UsesMultipartUpload", {"false", "false", "false", "false", "false"}},
      {"IsLocalStorage", {"true", "true", "true", "true", "true"}},
      {"RequiresWriteAggregation", {"false", "false", "false", "false", "false"}},
      {"RequiresPreallocation", {"false", "false", "false", "false", "false"}},
      {"SupportsSetFileTimes", {"true", "true", "true", "true", "true"}},
      {"HasStableFileIds", {"true", "true", "true", "false", "true"}},
      {"SupportsUploadSession", {"true", "true", "true", "true", "true"}},
      {"GetMinPartSize", {"1", "1", "1", "1", "1"}},
      {"GetMaxPartSize", {"-1", "-1", "-1", "-1", "-1"}},
      {"GetMaxPartsCount", {"-1", "-1", "-1", "-1", "-1"}},
      {"GetPartGranularity", {"1", "1", "1", "1", "1"}},
      {"GetPathSeparator", {"/", "/", "/", "/", "/"}},
      {"MeasuresPathInUtf8", {"false", "false", "false", "false", "false"}},
      {"GetMaxPathLength", {"-", "1024", "1024", "1024", "1024"}},
      {"GetMaxPathComponentLength", {"-", "255", "255", "255", "255"}},
      {"GetMaxPathDepth", {"-", "-1", "-1", "-1", "1024"}},
      {"MakeValidFileName", {"-", "255", "255", "255", "300"}},
      {"GetCanonicalPath", {"-", "collapsed", "collapsed", "collapsed", "unchanged"}},
      {"CreateParentDirectories",
       {"-", "true 0/0/200", "true 0/0/200", "true 0/0/200", faultyError}},
      {"CreateDirectory", {"-", "true 0/0/200", "true 0/0/200", "true 0/0/200", faultyError}},
      {"IsFile", {"true", "true", "true", "true", "true"}},
      {"IsDirectory", {"true", "true", "true", "true", "true"}},
      {"IsNotFound", {"true", "true", "true", "true", "false"}},
      {"IsDirectoryEmpty", {"-", "true 0/0/200", "true 0/0/200", "true 0/0/200", faultyError}},
      {"GetPathByFileId", {"-", "\"\"", "\"\"", "\"\"", "\"\""}},
      {"MoveFile", {"-", "true 0/0/200", "true 0/0/200", "true 0/0/200", faultyError}},
      {"ToNativePath", {"/x//y", "/x//y", "/x//y", "/x//y", "/x//y"}},
      {"FromNativePath", {"/x//y", "/x//y", "/x//y", "/x//y", "/x//y"}},
      {"CreateHandle", {"-", "FileHandle", "FileHandle", "FATFileHandle", "BadFileHandle 22"}},
      {"CreateAsyncFileHandle", {"-", "AsyncFileHandle", "AsyncFileHandle", "FATAsyncFileHandle", "BadFileHandle 22"}},
      {"CreateFileInfo", {"-", "1/0", "1/0", "1/0", "0/22"}},
      {"CreateChildFileInfo", {"-", "1/0", "1/0", "1/0", "0/22"}},
      {"CreateFileInfoFromHandle", {"-", "1/0", "1/0", "1/0", "0/22"}},
      {"CreateDirectoryEnum", {"-", "5 names", "5 names", "5 names", "empty"}},
      {"CreateDirectoryEnum with flags", {"3 names", "5 names", "5 names", "5 names", "empty"}},
      {"CreateFolderNotify", {"null", "null", "null", "null", "null"}},
      {"CreateFSMeta", {"empty", "empty", "empty", "empty", "empty"}},
      {"CreateFSMetaForEntry", {"empty", "empty", "empty", "empty", "empty"}},
  };
  // Guards the table against a row added or lost by accident. The size check in the loop then ties
  // the number of answers to it.
  ASSERT_EQ(std::size(rows), 57u);

  // The order here sets the column numbers: column 0 must remain InterfaceDefaults, because the
  // loop gives "-" its special meaning just there.
  std::unique_ptr<FSBridgeImplBase> bridges[] = {
      std::make_unique<InterfaceDefaults>(), std::make_unique<FSBridgeImpl>(),
      std::make_unique<FSBridgeImplNoInotify>(), std::make_unique<FATFSBridgeImpl>(),
      std::make_unique<FSBridgeImplFaulty>()};
  for (size_t column = 0; column < std::size(bridges); ++column) {
    // Each bridge gets a new folder, since Answers creates and moves entries and the mkdir of
    // "empty" would fail the second time.
    TempFolder temp;
    const std::vector<std::string> answers = Answers(*bridges[column], temp);
    ASSERT_EQ(answers.size(), std::size(rows));
    for (size_t row = 0; row < std::size(rows); ++row) {
      const std::string& expected = rows[row].answers[column];
      // The interface's "-" rows are the test bridge's own answers.
      if (column == 0 && expected == "-") continue;
      EXPECT_EQ(answers[row], expected) << rows[row].operation << " of bridge " << column;
    }
  }
}

}  // namespace
