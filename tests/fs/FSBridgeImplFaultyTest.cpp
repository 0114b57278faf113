#include "fs/FSBridgeImplFaulty.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "fs/util/BadFileHandle.h"
#include "support/TempFolder.h"

namespace {

TEST(FSBridgeImplFaultyTest, OperationsWithAnErrorLeaveTheInvalidNameErrorAndTouchNothing) {
  TempFolder temp;
  const std::string file = temp.Write("file", "data");
  const auto bridge = std::make_shared<FSBridgeImplFaulty>();
  EXPECT_EQ(bridge->GetFileSystemName(temp.Path()), "FaultyFS");
  EXPECT_EQ(bridge->GetFileSystemName(""), "FaultyFS");
  EXPECT_EQ(bridge->GetType(), 0);

  const std::function<bool(ErrorInfo*)> operations[] = {
      [&](ErrorInfo* e) { return bridge->MoveFile(file, temp / "moved", e); },
      [&](ErrorInfo* e) { return bridge->CreateParentDirectories(temp / "a/b/c", e); },
      [&](ErrorInfo* e) { return bridge->CreateDirectory(temp / "d", e); },
      [&](ErrorInfo* e) { return bridge->IsDirectoryEmpty(temp.Path(), e); },
  };
  for (const auto& operation : operations) {
    ErrorInfo error;
    error.message = "earlier";
    error.system_error = 5;
    EXPECT_FALSE(operation(&error));
    EXPECT_EQ(error.sync_error, 1000000000118);
    EXPECT_EQ(error.system_error, 0);
    EXPECT_EQ(error.http_code, 200);
    EXPECT_EQ(error.message, "");
    EXPECT_FALSE(operation(nullptr));
  }
  EXPECT_EQ(ListNames(temp.Path()), std::vector<std::string>{"file"});
}

TEST(FSBridgeImplFaultyTest, TheRootIsAnEmptyFolderAndEveryInformationCarriesEinval) {
  TempFolder temp;
  const std::string file = temp.Write("file", "data");
  const FSBridgeImplFaulty bridge;
  EXPECT_TRUE(bridge.IsDirectory(temp.Path()));
  EXPECT_TRUE(bridge.IsFile(temp.Path()));
  EXPECT_FALSE(bridge.IsNotFound(temp / "missing"));
  EXPECT_TRUE(bridge.CreateDirectoryEnum(temp.Path()).IsEmpty());
  EXPECT_TRUE(bridge.CreateDirectoryEnum(temp.Path(), 3).IsEmpty());
  const auto open = std::make_shared<FileHandle>(file);
  ASSERT_TRUE(open->Open(0));
  const SyncFileInfo infos[] = {
      bridge.CreateFileInfo(file, 1),
      bridge.CreateChildFileInfo("file", SyncFileInfo::CreateLocal(temp.Path())),
      bridge.CreateFileInfoFromHandle(open),
  };
  for (const SyncFileInfo& info : infos) {
    EXPECT_EQ(info.GetError().system_error, EINVAL);
    EXPECT_EQ(info.GetError().sync_error, 0);
    EXPECT_EQ(info.GetError().http_code, 200);
    EXPECT_EQ(info.GetEntryType(), 0u);
    EXPECT_FALSE(info.IsFile());
  }
  EXPECT_EQ(bridge.GetCanonicalPath("//a///b/", false), "//a///b/");
  EXPECT_EQ(bridge.MakeValidFileName(std::string(300, 'n'), 255).size(), 300u);
}

TEST(FSBridgeImplFaultyTest, HandlesOfAnyKindNeverOpen) {
  TempFolder temp;
  const std::string file = temp.Write("file", "data");
  const FSBridgeImplFaulty bridge;
  for (uint32_t kind : {0u, 1u, 2u, 5u, 77u}) {
    const std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(file, kind);
    ASSERT_NE(handle, nullptr) << kind;
    const SyncHandle& h = *handle;
    EXPECT_EQ(typeid(h), typeid(BadFileHandle));
    EXPECT_EQ(handle->GetPath(), file);
    EXPECT_EQ(handle->GetLastError().system_error, EINVAL);
    EXPECT_FALSE(handle->Open(0)) << kind;
    EXPECT_FALSE(handle->Open(2));
    EXPECT_FALSE(handle->IsOpen());
    EXPECT_EQ(handle->GetLastError().system_error, EINVAL) << "an open leaves it";
    char buffer[4];
    EXPECT_EQ(handle->Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(handle->Write("x", 1), 0u);
  }
  const auto async = bridge.CreateAsyncFileHandle(file, nullptr);
  ASSERT_NE(async, nullptr);
  EXPECT_FALSE(async->Open(0));
  EXPECT_EQ(async->GetLastError().system_error, EINVAL);
  EXPECT_EQ(ReadFileText(file), "data") << "mode 2 would have truncated it";
}

}  // namespace
