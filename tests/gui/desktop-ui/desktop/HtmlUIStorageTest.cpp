// The web UI storage: the archive linked into the program, a folder on disk,
// the overlay above both, a second archive loaded into the overlay, and the
// unpacking of an archive into a folder. The storage is one process-wide
// object: each test chooses the source it reads.
#include "gui/desktop-ui/desktop/HtmlUIStorage.h"

#include <gtest/gtest.h>

#include <string>

#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

std::string Text(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The length is passed along with the pointer, so the bytes are not cut at a zero character.
ByteVector Bytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

// A zip made by python3's zipfile: entries as (name, text) pairs.
void MakeZip(const std::string& path, const std::string& entries) {
  // The entries are a Python list literal pasted into the script, while the path travels as an
  // argument and needs no quoting. Entries are written in list order, repeated names included, and
  // a name ending in a slash makes a folder entry; several tests depend on this.
  const ToolResult made = RunTool({"python3", "-c",
                                   "import sys, zipfile\n"
                                   "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                   "for name, text in " +
                                       entries +
                                       ":\n"
                                       "    z.writestr(name, text)\n"
                                       "z.close()\n",
                                   path});
  ASSERT_EQ(made.exitCode, 0) << made.output;
}

TEST(HtmlUIStorageTest, TheArchiveMatchesNamesExactlyWithOrWithoutTheLeadingSlash) {
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  storage.UseEmbeddedArchive();
  ByteVector page;
  ByteVector slashed;
  EXPECT_EQ(storage.ReadFile("index.html", page), UI_FILE_FOUND);
  EXPECT_EQ(storage.ReadFile("/index.html", slashed), UI_FILE_FOUND);
  EXPECT_EQ(page, slashed);
  EXPECT_NE(Text(page).find("<html"), std::string::npos);
  ByteVector none;
  // The first two names differ from an existing file in letter case alone, so they show that the
  // lookup does not fold case.
  for (const char* name : {"Index.html", "INDEX.HTML", "no-such.js", "/js/nothing.js"}) {
    EXPECT_EQ(storage.ReadFile(name, none), UI_FILE_NOT_FOUND) << name;
  }
  EXPECT_EQ(storage.ReadFile("js/app.js", none), UI_FILE_FOUND);
  // The folder of an earlier folder mode stays and names the location.
  EXPECT_EQ(storage.GetUrl("index.html"), storage.GetFolder().empty()
                                              ? "vrsyncui://sync/index.html"
                                              : storage.GetFolder() + "index.html");
}

TEST(HtmlUIStorageTest, FolderModeReadsOnlyWholeFilesInsideTheFolder) {
  TempFolder root;
  root.Write("ui/index.html", "<html>page</html>");
  root.Write("ui/empty.css", "");
  // This file does exist one level above the UI folder, so the failure of "../secret.txt" comes
  // from the path leaving the folder and not from a missing file.
  root.Write("secret.txt", "outside");
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  storage.SetUIFolder(root / "ui");
  EXPECT_EQ(storage.GetFolder(), root / "ui/");
  EXPECT_EQ(storage.GetUrl("index.html"), root / "ui/index.html");
  // The folder is kept with one trailing slash, whether or not the caller gave it; GetUrl can then
  // simply append the name.
  storage.SetUIFolder(root / "ui/");
  EXPECT_EQ(storage.GetFolder(), root / "ui/");
  ByteVector out;
  EXPECT_EQ(storage.ReadFile("index.html", out), UI_FILE_FOUND);
  EXPECT_EQ(Text(out), "<html>page</html>");
  struct Case {
    const char* name;
    UIFileResult result;
  };
  // Folder mode never says "not found": a missing file is a failure.
  const Case cases[] = {{"missing.js", UI_FILE_FAILED},
                        {"empty.css", UI_FILE_FAILED},
                        {"../secret.txt", UI_FILE_FAILED},
                        {"/../../secret.txt", UI_FILE_FAILED},
                        {"", UI_FILE_FAILED}};
  for (const Case& c : cases) {
    // A fresh buffer for each case shows that a failed read leaves the caller's bytes alone.
    ByteVector none = Bytes("kept");
    EXPECT_EQ(storage.ReadFile(c.name, none), c.result) << c.name;
    EXPECT_EQ(Text(none), "kept") << c.name;
  }
}

TEST(HtmlUIStorageTest, AFileShorterThanItsSizeIsNotServedAsComplete) {
  // Files of this kind report a size of a page and read back far less: the
  // case of a file cut short while it is read.
  const std::string folder = "/sys/kernel/mm/transparent_hugepage";
  // The test needs a kernel that offers this folder, so it is skipped elsewhere.
  if (ReadFileText(folder + "/enabled").empty()) GTEST_SKIP() << "no " << folder;
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  storage.SetUIFolder(folder);
  ByteVector out;
  EXPECT_EQ(storage.ReadFile("enabled", out), UI_FILE_FAILED);
  // The bytes that could be read are not handed out along with the failure.
  EXPECT_TRUE(out.empty());
}

TEST(HtmlUIStorageTest, TheOverlayWinsInBothModesAndEmptyBytesChangeNothing) {
  TempFolder root;
  root.Write("ui/config.json", "{\"folder\": true}");
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  // The two calls after this one must not disturb it: empty bytes do not erase an override, even
  // under the spelling with a slash. The test does not take the override back, so it stays in the
  // shared storage for later tests in the same process.
  storage.SetOverride("config.json", Bytes("{\"overlay\": true}"));
  storage.SetOverride("/config.json", ByteVector());
  storage.SetOverride("", Bytes("nameless"));
  ByteVector out;
  storage.UseEmbeddedArchive();
  EXPECT_EQ(storage.ReadFile("config.json", out), UI_FILE_FOUND);
  EXPECT_EQ(Text(out), "{\"overlay\": true}");
  // The folder holds a config.json with other content, so reading the overlay text shows that the
  // overlay is asked before the disk.
  storage.SetUIFolder(root / "ui");
  EXPECT_EQ(storage.ReadFile("/config.json", out), UI_FILE_FOUND);
  EXPECT_EQ(Text(out), "{\"overlay\": true}");
}

TEST(HtmlUIStorageTest, ASecondArchiveFillsTheOverlayWithoutPagesScriptsOrFolders) {
  TempFolder root;
  const std::string zip = root / "extra.zip";
  MakeZip(zip,
          "[('x.html', 'page'), ('a/b.js', 'script'), ('img/', ''), "
          "('img/logo.svg', '<svg/>'), ('img/logo.svg', '<svg id=\"2\"/>')]");
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  // The embedded archive is chosen because it answers "not found" for an unknown name, where
  // folder mode would report a failure. The checks on the skipped page and script rely on that.
  storage.UseEmbeddedArchive();
  storage.LoadAdditionalUIZip(zip);
  ByteVector out;
  EXPECT_EQ(storage.ReadFile("/img/logo.svg", out), UI_FILE_FOUND);
  // Both entries named img/logo.svg are loaded in turn, and the later one replaces the earlier.
  EXPECT_EQ(Text(out), "<svg id=\"2\"/>");
  EXPECT_EQ(storage.ReadFile("x.html", out), UI_FILE_NOT_FOUND);
  EXPECT_EQ(storage.ReadFile("a/b.js", out), UI_FILE_NOT_FOUND);
  // Nothing at the path: nothing happens.
  storage.LoadAdditionalUIZip(root / "none.zip");
}

TEST(HtmlUIStorageTest, AnOversizedEntryStopsTheLoadAndWhatCameBeforeStays) {
  TempFolder root;
  const std::string zip = root / "big.zip";
  // 65 MiB of zeros deflate to a small archive.
  MakeZip(zip, "[('first.css', 'a{}'), ('big.png', '\\0' * (65 << 20)), ('after.css', 'b{}')]");
  LogCapture log(LogCategory::kStandard | LogCategory::kZipAndDesktopUi);
  HtmlUIStorage& storage = HtmlUIStorage::GetInstance();
  // Entries are taken in archive order: first.css goes into the overlay, big.png with its 65 *
  // 1048576 = 68157440 bytes ends the load, and after.css is never reached. What was already added
  // is not rolled back.
  storage.LoadAdditionalUIZip(zip);
  ByteVector out;
  EXPECT_EQ(storage.ReadFile("first.css", out), UI_FILE_FOUND);
  EXPECT_TRUE(log.Contains("Additional UI zip: cannot read file from zip \"big.png\""));
  // In folder mode the missing name would give a failure instead, so the source is set before the
  // last check.
  storage.UseEmbeddedArchive();
  EXPECT_EQ(storage.ReadFile("after.css", out), UI_FILE_NOT_FOUND);
}

TEST(HtmlUIStorageTest, UnpackingRefusesEntriesThatLeaveTheFolderAndKeepsTheOldOne) {
  TempFolder root;
  const std::string folder = root / "ui";
  root.Write("ui/old.txt", "old");
  struct Case {
    const char* entries;
  };
  // In two cases a good entry comes before the bad one, so the checks also show that a partly
  // unpacked archive leaves nothing behind. The third path goes into "a" and then up twice, which
  // ends beside the folder, at root / "x".
  const Case refused[] = {{"[('index.html', 'new'), ('../x', 'escaped')]"},
                          {"[('index.html', 'new'), ('/etc/x', 'absolute')]"},
                          {"[('a/../../x', 'escaped')]"}};
  for (const Case& c : refused) {
    // The same archive path serves each round, as the script opens it for writing and so replaces
    // the previous content.
    const std::string zip = root / "bad.zip";
    MakeZip(zip, c.entries);
    EXPECT_FALSE(ExtractUIFrom(zip, folder)) << c.entries;
    EXPECT_EQ(ReadFileText(folder + "/old.txt"), "old") << c.entries;
    EXPECT_FALSE(PathExists(root / "x")) << c.entries;
    EXPECT_FALSE(PathExists(folder + "/index.html")) << c.entries;
    // The unpacking must not leave a sibling folder with this suffix after a refusal.
    EXPECT_FALSE(PathExists(folder + ".new")) << c.entries;
  }
  // A sound archive replaces the folder whole.
  const std::string zip = root / "good.zip";
  MakeZip(zip, "[('index.html', 'new'), ('css/', ''), ('css/app.css', 'a{}')]");
  EXPECT_TRUE(ExtractUIFrom(zip, folder));
  EXPECT_EQ(ReadFileText(folder + "/index.html"), "new");
  EXPECT_EQ(ReadFileText(folder + "/css/app.css"), "a{}");
  // The old file is gone although the archive never mentions it: the folder is replaced, not
  // merged.
  EXPECT_FALSE(PathExists(folder + "/old.txt"));
  EXPECT_FALSE(PathExists(folder + ".tmp"));
  // A file that is no archive changes nothing either.
  root.Write("broken.zip", "not a zip");
  EXPECT_FALSE(ExtractUIFrom(root / "broken.zip", folder));
  EXPECT_EQ(ReadFileText(folder + "/index.html"), "new");
}

TEST(HtmlUIStorageTest, ThisPlatformHasNoArchiveToUnpackAndTheFolderStays) {
  TempFolder root;
  root.Write("ui/old.txt", "old");
  LogCapture log(LogCategory::kStandard | LogCategory::kZipAndDesktopUi);
  // Unlike ExtractUIFrom, this call is given no archive, just the target. It fails on the zip path
  // and leaves the existing folder as it was.
  EXPECT_FALSE(ExtractUI(root / "ui"));
  EXPECT_TRUE(log.Contains("Extract UI error: invalid zip path"));
  EXPECT_EQ(ReadFileText(root / "ui/old.txt"), "old");
}

}  // namespace
