/*
 * Checks the JSON text that an entry produces for the log, in an escaped form that parsers accept
 * and a raw form meant for reading. Entries are filled in, dumped against a share that resolves
 * owners and ACL ids, then compared as text or read back through jq or the project's own parser.
 * The dump depends on the log being on: with it off the result is empty, so the fixture keeps a
 * capture open for its whole life.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/TestTreeAllocator.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncTreeRoot.h"
#include "support/FolderKeyWithPeer.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

namespace {

// Entries with the log on, and a share that knows this agent and one ACL.
class SyncFileEntryJsonTest : public ::testing::Test {
 protected:
  // Twenty 'A' bytes give the owner that dumps show as "41" repeated twenty times, since a new
  // entry belongs to this agent.
  SyncFileEntryJsonTest() : log_(0xFFFFFFFF) {
    share_.peerIds = std::make_shared<PeerIDStorage>(
        MakeKeyWithPeerID(PeerID::FromBytes(std::string(20, 'A').data(), 20)));
    share_.acls = std::make_shared<FSAclStorage>();
  }

  // jq's -r output for the texts, one value per line.
  std::string Jq(const std::string& filter, const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    const std::string path = folder_.Write("dump.json", input);
    const ToolResult result = RunTool({"jq", "-r", filter, path});
    EXPECT_EQ(result.exitCode, 0) << input;
    return result.output;
  }

  LogCapture log_;
  TempFolder folder_;
  ShareContext share_;
};

// Pins the whole text, including member order and defaults. Times that are not set print as -1,
// whereas otime prints as 0.
TEST_F(SyncFileEntryJsonTest, NewDetachedEntry) {
  SyncFileEntry entry;
  const std::string dump = entry.DumpJson(share_, true);
  EXPECT_EQ(dump,
            "{\"path\":\"\",\"owner\":\"4141414141414141414141414141414141414141\",\"size\":0,"
            "\"time\":-1,\"mtime\":-1,\"ctime\":-1,\"rmtime\":-1,\"rctime\":-1,\"lstime\":-1,"
            "\"otime\":0,\"owner_write_times\":0,\"total_pieces\":0,\"have_pieces\":0,\"perm\":0,"
            "\"state\":0,\"type\":0,\"inode\":0,\"fl_invl\":0,\"fl_sel\":1,\"fl_asel\":0,"
            "\"fl_aself\":0,\"fl_ign\":0,\"fl_dehydrated\":0,\"fl_diskop\":0,\"fl_sph\":0,"
            "\"fl_wfullidx\":0,\"fl_exists\":0,\"fl_fupd\":0,\"fl_tfreckd\":0,\"fl_fex\":0,"
            "\"fl_all\":\"0011 0000 0000 0000 0001 1100 0000 0100\"}");
  EXPECT_EQ(Jq(".fl_all", {dump}), "0011 0000 0000 0000 0001 1100 0000 0100\n");
}

TEST_F(SyncFileEntryJsonTest, EscapedDumpIsJsonForEveryName) {
  const std::vector<std::string> names = {
      "quote\"d", "back\\slash", "line\nfeed", "tab\there", std::string("one\x01") + "byte",
      "plain"};
  // Entries are placed in this allocator and hang below the tree's root, so allocator and tree
  // must stay alive while the dumps are made.
  auto pool = std::make_shared<TestTreeAllocator>();
  SyncTreeRoot tree(pool, 20);
  tree.GetRoot().SetName("/root");
  std::vector<std::string> dumps;
  std::string expected;
  for (const std::string& name : names) {
    SyncFileEntry* entry =
        SyncFileEntry::ConstructNamedInTree(&tree.GetRoot(), name.data(), name.size(), *pool);
    // The same text goes into the entity tag, so that escaping is checked for two members and not
    // just the path.
    entry->SetETag(name);
    dumps.push_back(entry->DumpJson(share_, true));
    // jq -r prints the decoded text, so the name with a newline takes two lines in the output and
    // in the expected text alike.
    expected += name + "\n";
  }
  EXPECT_EQ(Jq(".path", dumps), expected);
  EXPECT_EQ(Jq(".etag", dumps), expected);
}

TEST_F(SyncFileEntryJsonTest, EscapedDumpOfANameThatIsNotUtf8ParsesWithOurReader) {
  // Each byte that is not part of a UTF-8 character reads back as U+FFFD, as
  // the JSON writer writes it; UTF-8 text keeps its bytes.
  const std::string kReplacement = "\xEF\xBF\xBD";
  // Replacement works per byte: the cut-off sequence E2 82 gives two replacement characters, not
  // one, and the overlong C0 AF also gives two. The last case holds complete characters of two and
  // four bytes, which must pass unchanged.
  const struct {
    std::string name;
    std::string read;
  } cases[] = {
      {"caf\xE9", "caf" + kReplacement},
      {"\xFF\xFE\"q", kReplacement + kReplacement + "\"q"},
      {"cut\xE2\x82", "cut" + kReplacement + kReplacement},
      {"\xC0\xAFslash", kReplacement + kReplacement + "slash"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
  };
  auto pool = std::make_shared<TestTreeAllocator>();
  SyncTreeRoot tree(pool, 20);
  tree.GetRoot().SetName("/root");
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    SyncFileEntry* entry = SyncFileEntry::ConstructNamedInTree(
        &tree.GetRoot(), test.name.data(), test.name.size(), *pool);
    entry->SetETag(test.name);
    const std::string dump = entry->DumpJson(share_, true);
    const BencEntity parsed = BencodedDict::FromJson(dump);
    // Stops here if parsing failed, since AsDict below needs a dictionary.
    ASSERT_TRUE(parsed.IsDict());
    EXPECT_EQ(parsed.AsDict().GetString("path"), test.read) << dump;
    EXPECT_EQ(parsed.AsDict().GetString("etag"), test.read) << dump;
  }
}

TEST_F(SyncFileEntryJsonTest, RawDumpKeepsQuotesButNeverBreaksTheLine) {
  SyncFileEntry entry;
  entry.SetETag("a\"b\\c\nd\re");
  const std::string raw = entry.DumpJson(share_, false);
  EXPECT_NE(raw.find("\"etag\":\"a\"b\\c\\u000Ad\\u000De\""), std::string::npos) << raw;
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  // The "%O" argument prints it.
  const SyncFileEntry::AllFmt argument = entry.GetAllFmt(share_);
  std::string printed;
  FormatString(printed, "%O", static_cast<const StringSerializable*>(&argument));
  EXPECT_EQ(printed, raw);
}

TEST_F(SyncFileEntryJsonTest, OptionalMembersAndTheStoredVersion) {
  SyncFileEntry entry;
  entry.SetFileId(SyncFileId{9, 7});
  entry.SetRenameInfo(5, 6);
  // Octal 0755 prints as 493. This one ACL is used for the entry, its stored version and that
  // version's metadata, and so appears under three member names.
  const uint32_t acl = share_.acls->AddAcl(FSAclPosix(0755));
  entry.SetAclIds({acl});
  entry.AddFSError(12, -1);
  // Has the top bit set and must print as the unsigned 2147483650; read as a signed 32-bit number
  // it would be negative.
  entry.AddFSError(0x80000002, -1);
  PVInfo version;
  version.type = 1;
  version.size = 4;
  version.mtime = 8;
  version.flags = PVInfo::kOwnCopy | PVInfo::kPlaceholder;
  version.text = "tag";
  version.aclId = static_cast<int32_t>(acl);
  FSMetaImplBase::Attributes meta;
  // Octal 0100644 is 33188, the value expected for "x-md".
  meta.mode = 0100644;
  meta.mtime = 3;
  meta.aclIds = {acl};
  version.fsMeta = meta;
  entry.SetPVInfo(version, share_);

  const std::string dump = entry.DumpJson(share_, true);
  // @json keeps each result on one line. In escaped mode an ACL is a string that itself holds
  // JSON, so its quotes are escaped twice in the expected text.
  EXPECT_EQ(Jq("[.file_id, .ri, .acl_0, .err_0, .err_1] | @json", {dump}),
            "[\"9:7\",\"5:6\",\"{\\\"gid\\\":0,\\\"gn\\\":\\\"\\\",\\\"perm\\\":493,\\\"type\\\":0,"
            "\\\"uid\\\":0,\\\"un\\\":\\\"\\\"}\",12,2147483650]\n");
  EXPECT_EQ(Jq(".pvi | @json", {dump}),
            "{\"t\":1,\"s\":4,\"mt\":8,\"acl\":\"{\\\"gid\\\":0,\\\"gn\\\":\\\"\\\",\\\"perm\\\":"
            "493,\\\"type\\\":0,\\\"uid\\\":0,\\\"un\\\":\\\"\\\"}\","
            "\"etag\":\"tag\",\"sph\":\"full\",\"x-t\":1,\"x-md\":33188,\"x-mt\":3,"
            "\"x-acl_0\":\"{\\\"gid\\\":0,\\\"gn\\\":\\\"\\\",\\\"perm\\\":493,\\\"type\\\":0,"
            "\\\"uid\\\":0,\\\"un\\\":\\\"\\\"}\"}\n");
  // In raw mode the ACL text goes in as it is (itself an object here).
  EXPECT_NE(entry.DumpJson(share_, false)
                .find("\"acl_0\":{\"gid\":0,\"gn\":\"\",\"perm\":493,\"type\":0"),
            std::string::npos);
}

// Stands outside the fixture because that one turns the log on.
TEST(SyncFileEntryJsonLogOffTest, DumpIsEmptyWithTheLogOff) {
  LogCapture log(0);
  ShareContext share;
  EXPECT_EQ(SyncFileEntry().DumpJson(share, true), "");
}

}  // namespace
