// The desktop UI with its switch off: files of the web UI still read, the
// last deferrable callback kept, every window operation false and silent.
#include "gui/desktop-ui/desktop/DesktopUI.h"

#include <gtest/gtest.h>

#include <string>

#include "gui/desktop-ui/desktop/HtmlUIStorage.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

TEST(DesktopUITest, FilesReadWholeFromTheFolderOrTheArchiveAndEmptyOnesNot) {
  TempFolder root;
  root.Write("ui/page.html", "<p>x</p>");
  root.Write("ui/empty.css", "");
  HtmlUIStorage::GetInstance().SetUIFolder(root / "ui");
  DesktopUI& desktop = DesktopUI::GetInstance();
  // The old content shows whether a failed read touches the buffer: after the empty file it must
  // still be "kept".
  ByteVector out(std::string("kept").data(), 4);
  EXPECT_FALSE(desktop.ReadUIFile("empty.css", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "kept");
  EXPECT_FALSE(desktop.ReadUIFile("missing.css", out));
  EXPECT_TRUE(desktop.ReadUIFile("page.html", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "<p>x</p>");
  // The storage is shared by the process, so this switch changes what DesktopUI reads. It also
  // stops the storage from pointing at the temporary folder, which is deleted when the test ends.
  HtmlUIStorage::GetInstance().UseEmbeddedArchive();
  EXPECT_TRUE(desktop.ReadUIFile("index.html", out));
  EXPECT_FALSE(desktop.ReadUIFile("missing.css", out));
}

TEST(DesktopUITest, OnlyTheLastDeferrableCallbackStaysPendingAndWindowsNeverOpen) {
  DesktopUI& desktop = DesktopUI::GetInstance();
  // All category bits are set, so a line from any of the calls below would be counted.
  LogCapture log(0xFFFFFFFFu);
  desktop.ShareFolder("first");
  desktop.ShareFolder("second");
  EXPECT_EQ(desktop.GetPendingCallbackId(), DesktopUI::kShareFolderCallback);
  EXPECT_EQ(desktop.GetPendingCallbackValue(), R"({"value":"second"})");
  // An id that is not deferrable is refused and leaves the pending slot alone. The second
  // ShareFolder, by contrast, replaced the first.
  EXPECT_FALSE(desktop.SendCallback(7, "not deferred", false));
  EXPECT_EQ(desktop.GetPendingCallbackValue(), R"({"value":"second"})");
  EXPECT_FALSE(desktop.ShowError(1000000000100, "folder", "file"));
  EXPECT_FALSE(desktop.ShowShare(1));
  EXPECT_FALSE(desktop.OpenWindow("main", ""));
  EXPECT_EQ(log.Count(), 0u);
}

}  // namespace
