/*
 * Drives PartialFilesAvailability, which tracks what another agent has of each file, through its
 * request, answer, notification and confirmation messages. Two PartialSide objects stand for the
 * two agents, and a test carries serialized text from one to the other by hand, so each message
 * can be checked or altered on the way. What is learned shows up as a code per entry: 0 unknown, 1
 * all pieces, 2 none, 3 partial or restricted. The fixture holds the core lock and a fake clock,
 * which the timeout tests move forward. The last test sends the same exchange through a SyncPeer
 * and an in-process tunnel.
 */
#include "core/PartialFilesAvailability.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/FakeFilesController.h"
#include "../support/FakeMonotonicSeconds.h"
#include "../support/HexBytes.h"
#include "../support/InProcPeerTunnel.h"
#include "../support/LogCapture.h"
#include "../support/RunTool.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerVersion.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/PeerIDStorage.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

// A peer id is 20 bytes, so the single fill character is enough to tell the agents 'A' and 'B'
// apart.
PeerID PartialPeerFilledWith(char fill) {
  const std::string bytes(20, fill);
  return PeerID::FromBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The size is passed on because serialized values may hold NUL bytes, for example inside a wide
// stamp.
std::string PartialSerialized(const BencEntity& value) {
  const ByteVector bytes = Bencoding::Serialize(value);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Parse failures reach the caller only through success; a caller that leaves it null gets whatever
// entity Parse returned.
BencEntity PartialParsed(const std::string& text, bool* success = nullptr) {
  return BencodedDict::Parse(text.data(), text.size(), success);
}

// The 8 stamp bytes python3 makes of an owner filled with one byte and an
// otime, as a bencoded string.
std::string PartialWideStamp(char ownerFill, uint64_t otime) {
  // The expected bytes come from a separate process, independent of MakeStamp. The first 8 owner
  // bytes are read as a little-endian number, XORed with the otime and written back in the same
  // order. For 'B' (0x42) and otime 6 only the lowest byte changes, 0x42 ^ 0x06 = 0x44, which
  // gives "8:DBBBBBBB".
  const ToolResult result =
      RunTool({"python3", "-c",
               "import struct,sys;sys.stdout.buffer.write(struct.pack('<Q',int.from_bytes(b'" +
                   std::string(8, ownerFill) + "','little')^" + std::to_string(otime) + "))"});
  EXPECT_EQ(result.exitCode, 0);
  // Bencoding puts the length before the bytes, and a stamp of this kind is 8 bytes long whatever
  // its value.
  return "8:" + result.output;
}

// One side of the exchange: a folder of files owned by the agent 'B' and a
// partial availability of the other side's agent (a 4.x peer unless told).
class PartialSide {
 public:
  // The peer passed in is the other side's agent, not this side's own. The version selects the
  // stamp form: the default gives 8-byte strings, while 0x02060001 gives 32-bit integers.
  explicit PartialSide(const PeerID& peer, uint32_t version = 0x04010001)
      : availability(fake.Controller(), peer) {
    availability.SetPeerVersion(PeerVersion(version));
  }
  // A file of 4 pieces, the given number here.
  SyncFileEntry* File(const std::string& path, uint32_t have = 4) {
    // The size of 4 * 16384 bytes is what makes 4 pieces, so have must stay within 0 to 4. Files
    // made here carry otime 6, the value the expected stamps are built with.
    SyncFileEntry* entry = fake.AddFile(path, 4 * 16384, 100, 'h', false);
    entry->SetHavePieces(have);
    return entry;
  }
  // Builds a resolve request of the entries.
  std::string Resolve(const std::vector<SyncFileEntry*>& entries) {
    PartialFilesAvailability::EntryQueue queue(entries.size() + 1);
    for (SyncFileEntry* entry : entries) queue.push_back(FileEntryWeakPtr(entry));
    PartialFilesAvailability::EntryQueue::const_iterator position = queue.begin();
    BencEntity message(BENC_DICT);
    // An empty string tells the caller that no request was made, as when each queued entry lies in
    // a folder known to be empty. The position is not checked then.
    if (!availability.MakeResolveRequest(message.AsDict(), position, queue.end())) return "";
    // MakeResolveRequest moves position past the entries it has dealt with, so reaching the end
    // means that one message was enough for the whole queue.
    EXPECT_TRUE(position == queue.end());
    return PartialSerialized(message);
  }
  // The reply to a message text, and what processing it made.
  std::string Process(const std::string& text,
                      PartialFilesAvailability::AvailabilityUpdate* update = nullptr) {
    BencEntity message = PartialParsed(text);
    BencEntity reply(BENC_DICT);
    // A message that needs no answer leaves the reply dictionary empty, which serializes as "de";
    // tests compare with that text to see that nothing would be sent.
    PartialFilesAvailability::AvailabilityUpdate result =
        availability.ProcessResponse(message.AsDict(), reply.AsDict());
    EXPECT_TRUE(result.handled) << text;
    if (update != nullptr) *update = result;
    return PartialSerialized(reply);
  }

  // Must stay declared before availability, whose constructor takes this object's controller.
  FakeFilesController fake;
  PartialFilesAvailability availability;
};

class PartialFilesAvailabilityTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the lock is held and the fake
  // clock is in place for the whole life of both sides.
  ScopedCoreLock lock_;
  FakeMonotonicSeconds clock_;
  // Each side's availability is of the other agent.
  PartialSide here_{PartialPeerFilledWith('B')};
  PartialSide there_{PartialPeerFilledWith('A')};
};

TEST_F(PartialFilesAvailabilityTest, ARequestNamesFilesByPathWithStampsAndIsAnsweredItemByItem) {
  // The files are created with 0 pieces, so the later count of downloadable pieces depends only on
  // what the other side reports.
  SyncFileEntry* x = here_.File("a/x", 0);
  SyncFileEntry* y = here_.File("a/y", 0);
  const std::string stamp = PartialWideStamp('B', 6);
  const std::string request = here_.Resolve({x, y});
  // Both files share one subtree for "a". Its ".." item stands for the folder itself and is 0, any
  // version, because the folder was not queued.
  EXPECT_EQ(request,
            "d2:idi1e1:m16:get_availability4:treed1:ad2:..i0e1:x" + stamp + "1:y" + stamp + "eee");
  // The id stays pending until an answer with the same id arrives; the answer below carries id 1
  // for that reason.
  EXPECT_EQ(here_.availability.GetPendingRequestId(), 1u);
  EXPECT_FALSE(here_.availability.IsRequestComplete());

  // There: a/x complete, a/y missing; the folder holds pieces.
  there_.File("a/x", 4);
  // Without this flag the folder would be reported as empty, and the requesting side would then
  // keep everything under it out of its requests.
  there_.fake.Find("a")->SetChildrenHavePieces(true);
  const std::string answer = there_.Process(request);
  BencEntity parsed = PartialParsed(answer);
  EXPECT_EQ(parsed.AsDict().GetString("m"), "availability");
  EXPECT_EQ(parsed.AsDict().GetInt("id", -1), 1);
  const ByteVector bitlist = parsed.AsDict().GetBytes("bitlist");
  // The bitlist holds no names. Its items follow the order of the leaves in the request tree, so
  // the asker needs the tree it sent to read them.
  ASSERT_EQ(bitlist.size(), 3u) << "one item each for \"..\", x and y";
  EXPECT_EQ(bitlist[1], 0x01) << "x: has all";
  EXPECT_EQ(bitlist[2], 0x02) << "y: no such entry there";

  PartialFilesAvailability::AvailabilityUpdate update;
  EXPECT_EQ(here_.Process(answer, &update), "de") << "an answer is not answered";
  EXPECT_TRUE(here_.availability.IsRequestComplete());
  EXPECT_TRUE(update.changed);
  // The folder is listed too, since its ".." leaf was answered like the files.
  EXPECT_EQ(update.entries, (std::vector<SyncFileEntry*>{here_.fake.Find("a"), x, y}));
  EXPECT_EQ(here_.availability.GetCode(*x), 1);
  EXPECT_EQ(here_.availability.GetCode(*y), 2);
  // Nothing is here and all 4 pieces are there, so 4 can be downloaded.
  EXPECT_EQ(here_.availability.CountDownloadablePieces(*x, true, true), 4u);
  EXPECT_TRUE(here_.availability.IsResolved(*y));
  EXPECT_TRUE(here_.availability.HasAllPieces(*x, true));
}

TEST_F(PartialFilesAvailabilityTest, ANotificationCarriesItsOwnItemsAndIsConfirmed) {
  SyncFileEntry* x = here_.File("a/x", 4);
  SyncFileEntry* y = here_.File("a/y", 2);
  PartialFilesAvailability::EntryQueue queue(4);
  queue.push_back(FileEntryWeakPtr(x));
  queue.push_back(FileEntryWeakPtr(y));
  PartialFilesAvailability::EntryQueue::const_iterator position = queue.begin();
  BencEntity message(BENC_DICT);
  // Unlike a resolve request, a notification reports this side's own pieces, so the tree and the
  // bitlist travel in the same message.
  ASSERT_TRUE(here_.availability.MakeNotifyRequest(message.AsDict(), position, queue.end()));
  const std::string stamp = PartialWideStamp('B', 6);
  BencEntity* tree = message.AsDict().Find("tree");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(PartialSerialized(*tree), "d1:ad1:x" + stamp + "1:y" + stamp + "ee")
      << "no \"..\" in a notification";
  const ByteVector bitlist = message.AsDict().GetBytes("bitlist");
  // The complete a/x takes a single byte. The partial a/y takes 9, its item byte and 8 more, so
  // items differ in length and have to be read from the start.
  ASSERT_EQ(bitlist.size(), 1u + 9u);
  EXPECT_EQ(bitlist[0], 0x01);
  EXPECT_EQ(bitlist[1], 0x04) << "a/y partial: have and digest follow";

  SyncFileEntry* thereX = there_.File("a/x", 0);
  SyncFileEntry* thereY = there_.File("a/y", 0);
  PartialFilesAvailability::AvailabilityUpdate update;
  const std::string confirm = there_.Process(PartialSerialized(message), &update);
  EXPECT_EQ(confirm, "d2:idi1e1:m27:notify_availability_confirme");
  EXPECT_EQ(there_.availability.GetCode(*thereX), 1);
  EXPECT_EQ(there_.availability.GetCode(*thereY), 3);
  // The peer reported 2 of the 4 pieces and none are here, which leaves 2 to download.
  EXPECT_EQ(there_.availability.CountDownloadablePieces(*thereY, true, true), 2u);
  EXPECT_TRUE(there_.availability.IsRequestComplete()) << "a notification asks nothing of it";

  // A confirmation of another id leaves the notification pending.
  here_.Process("d2:idi7e1:m27:notify_availability_confirme");
  // The notification went out with id 1, so a confirmation of id 7 does not match it.
  EXPECT_FALSE(here_.availability.IsRequestComplete());
  here_.Process(confirm);
  EXPECT_TRUE(here_.availability.IsRequestComplete());
}

// The narrow stamp combines the end of the owner id with the otime. Owner byte 19 of 0x80 gives
// 0x80000000, XOR 5 is 0x80000005, and as a signed 32-bit number that is -2147483643.
TEST_F(PartialFilesAvailabilityTest, StampsOfOlderPeersAreNarrowAndCompareIn32Bits) {
  PartialSide older(PartialPeerFilledWith('B'), 0x02060001);
  SyncFileEntry* file = older.File("f", 0);
  uint8_t ownerBytes[20] = {};
  ownerBytes[19] = 0x80;
  const PeerID owner = PeerID::FromBytes(ownerBytes, sizeof ownerBytes);
  // SetOwner takes what the share's own peer id storage returned for the id, so each side has to
  // add the owner to its own storage.
  file->SetOwner(older.fake.Share().peerIds->Add(owner).first);
  file->SetOTime(5);
  EXPECT_EQ(PartialSerialized(older.availability.MakeStamp(*file)), "i-2147483643e");

  // The responder, also talking to an older peer, finds the same version.
  PartialSide responder(PartialPeerFilledWith('A'), 0x02060001);
  SyncFileEntry* theirs = responder.File("f", 4);
  theirs->SetOwner(responder.fake.Share().peerIds->Add(owner).first);
  theirs->SetOTime(5);
  // The second case is 0x80000005 written without a sign, equal to the first in its low 32 bits.
  // The fourth is 0x80000006, another version, so the file counts as not there.
  const struct {
    const char* stamp;
    uint8_t item;
  } cases[] = {{"i-2147483643e", 0x01},
               {"i2147483653e", 0x01},  // the same 32 bits
               {"i0e", 0x01},           // any version
               {"i-2147483642e", 0x02},
               {"8:\x05\0\0\0\0\0\0\x80", 0x02}};  // a wide stamp from an older peer
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    // The length is given by hand for the wide stamp because its NUL bytes would end a length scan
    // early: 2 characters for "8:" and 8 for the stamp make 10.
    const std::string request =
        std::string("d2:idi3e1:m16:get_availability4:treed1:f") +
        std::string(c.stamp, c.stamp[0] == '8' ? 10 : std::char_traits<char>::length(c.stamp)) +
        "ee";
    const ByteVector bitlist =
        PartialParsed(responder.Process(request)).AsDict().GetBytes("bitlist");
    // The only leaf is "f" at the top of the tree, without a ".." item, so exactly one item is
    // due.
    ASSERT_EQ(bitlist.size(), 1u);
    EXPECT_EQ(bitlist[0], c.item);
  }
}

// A stamp mismatch is handled at both ends: the responder reports its different version as
// missing, and the asker ignores an answer for an entry that changed after the request went out.
TEST_F(PartialFilesAvailabilityTest, AnotherVersionThereReadsAsNothingHere) {
  SyncFileEntry* x = here_.File("x", 0);
  const std::string request = here_.Resolve({x});
  SyncFileEntry* theirs = there_.File("x", 4);
  theirs->SetOTime(7);  // changed there since
  PartialFilesAvailability::AvailabilityUpdate update;
  here_.Process(there_.Process(request), &update);
  // The request carried a stamp for otime 6 while the file there has 7. The other side's 4 pieces
  // belong to another version and must not be counted here.
  EXPECT_EQ(here_.availability.GetCode(*x), 2);

  // An answer whose entry changed here meanwhile is read and dropped.
  SyncFileEntry* y = here_.File("y", 0);
  // The request has to be built before y changes, since the stamp sent is what the entry is
  // compared with when the answer is read.
  const std::string second = here_.Resolve({y});
  there_.File("y", 4);
  const std::string answer = there_.Process(second);
  y->SetOTime(9);
  here_.Process(answer, &update);
  // Code 0 rather than 2: the answer spoke of the older version, so the current one is still
  // unknown and can be asked about again.
  EXPECT_EQ(here_.availability.GetCode(*y), 0);
  EXPECT_TRUE(update.entries.empty());
}

// Two kinds of knowledge are dropped separately. Records of single files with no pieces go at each
// ResetNoPiecesEntries call, while an empty folder is kept until its timeout has passed.
TEST_F(PartialFilesAvailabilityTest, AFolderReportedEmptyKeepsItsEntriesOutOfRequestsForAWhile) {
  here_.fake.Set(TransferSettings::kPartialAvailabilityTimeout, "30");
  SyncFileEntry* folder = here_.fake.AddFolder("a");
  SyncFileEntry* x = here_.File("a/x", 0);
  SyncFileEntry* elsewhere = here_.File("b/z", 0);
  // The folder itself is queued as well, so its own answer can mark it as empty.
  const std::string request = here_.Resolve({folder, x});
  there_.fake.AddFolder("a");  // holding no pieces: its item lacks the children flag
  here_.Process(there_.Process(request));
  EXPECT_FALSE(here_.availability.IsNoPiecesCacheEmpty());
  EXPECT_TRUE(here_.availability.IsInNoPiecesFolder(*x));
  EXPECT_TRUE(here_.availability.IsResolved(*x));
  EXPECT_FALSE(here_.availability.IsInNoPiecesFolder(*elsewhere));
  EXPECT_EQ(here_.Resolve({x}), "") << "every queued entry lies in the folder";

  // This call drops the record of a/x before the clock moves, so the results of the later calls
  // depend on the folder alone.
  EXPECT_TRUE(here_.availability.ResetNoPiecesEntries()) << "a/x answered with none";
  clock_.Advance(30);
  EXPECT_FALSE(here_.availability.ResetNoPiecesEntries()) << "not yet past the timeout";
  EXPECT_TRUE(here_.availability.IsInNoPiecesFolder(*x));
  // The age must exceed the timeout: at 30 seconds the folder is kept, at 31 it is dropped.
  clock_.Advance(1);
  EXPECT_TRUE(here_.availability.ResetNoPiecesEntries());
  EXPECT_TRUE(here_.availability.IsNoPiecesCacheEmpty());
  // With the folder forgotten, a/x is unknown again and may be requested.
  EXPECT_NE(here_.Resolve({x}), "");
}

// Entries with no pieces and entries with some are forgotten by different calls.
// ResetNoPiecesEntries removes code 2 without any wait, and ResetExtendedEntries removes the
// partial record only once it is older than the extended timeout.
TEST_F(PartialFilesAvailabilityTest, KnowledgeIsForgottenAfterItsTimeouts) {
  here_.fake.Set(TransferSettings::kPartialAvailabilityTimeoutExtended, "60");
  SyncFileEntry* none = here_.File("none", 0);
  SyncFileEntry* part = here_.File("part", 0);
  // With 4 pieces in the file, a count of 0 is stored as code 2 and a count of 2 as code 3.
  here_.availability.SetHavePieces(*none, 0, nullptr, 0);
  here_.availability.SetHavePieces(*part, 2, nullptr, 0);
  EXPECT_EQ(here_.availability.GetCode(*none), 2);
  EXPECT_EQ(here_.availability.GetCode(*part), 3);
  EXPECT_TRUE(here_.availability.ResetNoPiecesEntries());
  EXPECT_EQ(here_.availability.GetCode(*none), 0);
  EXPECT_EQ(here_.availability.GetCode(*part), 3);

  clock_.Advance(60);
  EXPECT_FALSE(here_.availability.ResetExtendedEntries());
  // 61 seconds have passed now, and only an age above 60 counts as expired.
  clock_.Advance(1);
  EXPECT_TRUE(here_.availability.ResetExtendedEntries());
  EXPECT_EQ(here_.availability.GetCode(*part), 0);
  EXPECT_EQ(here_.availability.GetRecordCount(), 0u);
}

TEST_F(PartialFilesAvailabilityTest, TheCountsFollowTheCodes) {
  // The peer is 'B', owner of every file: unknown files count as complete
  // unless strict.
  SyncFileEntry* file = here_.File("f", 1);
  // One piece of 4 is here, so a peer with all pieces offers 3 and a peer with 3 pieces offers 2.
  // An unknown peer offers 3 in the loose count and 0 in the strict one.
  PartialFilesAvailability& peer = here_.availability;
  const struct {
    const char* what;
    uint32_t have;  // UINT32_MAX: not set
    bool notAvailable;
    uint8_t code;
    uint32_t downloadable;
    uint32_t downloadableStrict;
    uint32_t peerLacks;
    bool hasAll;
    bool notFully;
  } cases[] = {
      {"unknown", UINT32_MAX, false, 0, 3, 0, 1, true, false},
      {"all", 4, false, 1, 3, 3, 0, true, false},
      {"none", 0, false, 2, 0, 0, 1, false, true},
      {"partial", 3, false, 3, 2, 2, 0, false, true},
      {"not available", 3, true, 3, 0, 0, 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The peer object is shared by all cases, so each starts from no record; otherwise a
    // not-available mark or a piece count would carry over to the next.
    peer.Reset(*file);
    if (c.have != UINT32_MAX) peer.SetHavePieces(*file, c.have, nullptr, 0);
    // Applied after the piece count: the code stays 3, but the 3 pieces reported no longer count
    // as downloadable.
    if (c.notAvailable) peer.SetNotAvailable(*file, false);
    EXPECT_EQ(peer.GetCode(*file), c.code);
    EXPECT_EQ(peer.CountDownloadablePieces(*file, true, false), c.downloadable);
    EXPECT_EQ(peer.CountDownloadablePieces(*file, true, true), c.downloadableStrict);
    EXPECT_EQ(peer.CountPiecesPeerLacks(*file), c.peerLacks);
    EXPECT_EQ(peer.HasAllPieces(*file, false), c.hasAll);
    EXPECT_EQ(peer.IsNotFullyAvailable(*file), c.notFully);
  }
  peer.Reset(*file);
  EXPECT_EQ(peer.GetRecordCount(), 0u) << "a reset erases the record";
  peer.SetSeedable(*file, true);
  EXPECT_EQ(peer.GetCode(*file), 0) << "seedable is the default";
  // Being unseedable is worth a record of its own, so the code becomes 3 although no piece count
  // was set. It also overrides the loose count, which would give 3 for an unknown file of this
  // owner.
  peer.SetSeedable(*file, false);
  EXPECT_EQ(peer.GetCode(*file), 3);
  EXPECT_FALSE(peer.IsSeedable(*file));
  EXPECT_EQ(peer.CountDownloadablePieces(*file, true, false), 0u);
}

TEST_F(PartialFilesAvailabilityTest, UnseedablePartialFilesAreAnsweredSo) {
  there_.fake.Set(TransferSettings::kSeedPartiallyCompletedFiles, "false");
  SyncFileEntry* x = here_.File("x", 0);
  const std::string request = here_.Resolve({x});
  there_.File("x", 2);
  const std::string answer = there_.Process(request);
  // 0x24 is the partial item 0x04 together with 0x20, the bit that says the file is not seedable.
  EXPECT_EQ(PartialParsed(answer).AsDict().GetBytes("bitlist")[0], 0x24);
  here_.Process(answer);
  EXPECT_EQ(here_.availability.GetCode(*x), 3);
  EXPECT_FALSE(here_.availability.IsSeedable(*x));
  EXPECT_TRUE(here_.availability.IsNotFullyAvailable(*x));
  EXPECT_EQ(here_.availability.CountDownloadablePieces(*x, true, true), 0u);
  // The second argument decides whether seedability matters. With true the file offers nothing;
  // with false the 2 pieces held there are counted.
  EXPECT_EQ(here_.availability.CountDownloadablePieces(*x, false, true), 2u);
}

TEST_F(PartialFilesAvailabilityTest, RequestTreesTurnEarlierLeavesIntoFolders) {
  SyncFileEntry* folder = here_.fake.AddFolder("a");
  SyncFileEntry* x = here_.File("a/x", 0);
  const std::string folderStamp = PartialSerialized(here_.availability.MakeStamp(*folder));
  const std::string stamp = PartialWideStamp('B', 6);
  // The folder comes first and is a plain leaf with its stamp. When x arrives below it, the leaf
  // turns into a dictionary and the stamp moves to "..".
  EXPECT_EQ(here_.Resolve({folder, x}),
            "d2:idi1e1:m16:get_availability4:treed1:ad2:.." + folderStamp + "1:x" + stamp + "eee");
  // The id is 2 although request 1 was never answered; each new request takes the next number.
  EXPECT_EQ(here_.Resolve({x, folder}),
            "d2:idi2e1:m16:get_availability4:treed1:ad2:..i0e1:x" + stamp + "eee")
      << "the folder's own \"..\" = 0 stays";
}

TEST_F(PartialFilesAvailabilityTest, MessagesThatDoNotFitChangeNothingAndNeverAbort) {
  LogCapture log(0x80000000u);
  SyncFileEntry* x = here_.File("x", 0);
  // Leaves request 1 pending, so the cases below can show that none of them completes it.
  const std::string request = here_.Resolve({x});
  // Requests and notifications are answered even when their contents are missing or of the wrong
  // type, with a missing id returned as 0. Answers and confirmations that match nothing pending
  // get no reply.
  const struct {
    const char* message;
    const char* reply;
  } cases[] = {
      {"d1:m12:availabilitye", "de"},                               // no id: not the pending one
      {"d2:idi9e1:m12:availabilitye", "de"},                        // another request's answer
      {"d1:m16:get_availabilitye", "d2:idi0e1:m12:availabilitye"},  // no tree, no bitlist
      {"d2:idi4e1:m16:get_availability4:treei5ee", "d2:idi4e1:m12:availabilitye"},
      {"d2:idi5e1:m19:notify_availability4:treed1:x8:12345678ee",
       "d2:idi5e1:m27:notify_availability_confirme"},        // no bitlist: nothing applied
      {"d2:idi6e1:m27:notify_availability_confirme", "de"},  // a confirmation never asked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(here_.Process(c.message), c.reply);
    EXPECT_EQ(here_.availability.GetCode(*x), 0);
  }
  EXPECT_FALSE(here_.availability.IsRequestComplete());
  // A stamp of another size stands for any version: x is answered.
  EXPECT_NE(here_.Process("d2:idi8e1:m16:get_availability4:treed1:x3:123ee").find("7:bitlist"),
            std::string::npos);
  // None of it is an assertion: the peer's messages are refused or answered.
  EXPECT_EQ(log.CountContaining("assert failed"), 0u);

  // Calls ProcessResponse directly because the Process helper expects each message to be handled.
  // An unrelated message type has to be left to the caller.
  BencEntity other = PartialParsed("d1:m4:roote");
  BencEntity reply(BENC_DICT);
  EXPECT_FALSE(here_.availability.ProcessResponse(other.AsDict(), reply.AsDict()).handled);

  // A tree as deep as a document may nest is answered; a deeper one never
  // parses.
  for (const int depth : {500, 600}) {
    // Builds depth nested dictionaries inside the message: depth - 1 from the loop and the
    // innermost one, which holds the only leaf. The second loop closes them and the last "e"
    // closes the message.
    std::string deep = "d2:idi1e1:m16:get_availability4:tree";
    for (int i = 1; i < depth; ++i) deep += "d1:a";
    deep += "d1:ai0e";
    for (int i = 0; i < depth; ++i) deep += "e";
    deep += "e";
    bool parsed = false;
    BencEntity message = PartialParsed(deep, &parsed);
    EXPECT_EQ(parsed, depth == 500) << depth;
    if (!parsed) continue;
    BencEntity answer(BENC_DICT);
    here_.availability.ProcessResponse(message.AsDict(), answer.AsDict());
    // The tree has a single leaf, and no entry exists at that path, so the answer is the one item
    // 0x02.
    EXPECT_EQ(answer.AsDict().GetBytes("bitlist"), HexBytes("02"));
  }
}

// The far end of a request connection answers with its own agent's partial
// availability.
class PartialFarEnd : public PeerMessageConnectionCallback {
 public:
  explicit PartialFarEnd(PartialFilesAvailability& availability) : availability_(availability) {}
  // A reply goes out only when there is something in it. Answers and confirmations leave it empty,
  // so the two ends do not keep sending each other empty messages.
  bool OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) override {
    BencEntity reply(BENC_DICT);
    if (availability_.ProcessResponse(message, reply.AsDict()).handled &&
        !reply.GetMapUnchecked().empty()) {
      connection->Send(reply.AsDict());
    }
    return true;
  }

 private:
  // Not owned; the availability has to outlive this object, which is why the fixture declares
  // there_ before far_.
  PartialFilesAvailability& availability_;
};

class PartialTunnelTransfer : public InProcTunnelTransfer {
 public:
  using InProcTunnelTransfer::InProcTunnelTransfer;
  bool CanStartNewDownloads() const override { return true; }
  bool HasDiscovery() const override { return true; }
};

// A base class rather than a member, so that the lock is taken before the tunnel base is
// constructed. The lock member is built before the constructor body runs, so the stop flag and the
// cached clocks are set under it.
struct PartialTunnelLock {
  PartialTunnelLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  ScopedCoreLock lock;
};

// The order of the bases matters: PartialTunnelLock is constructed first and destroyed last, so
// the tunnel and all members live entirely under the core lock.
class PartialAvailabilityOverTunnelTest : protected PartialTunnelLock,
                                          public ::testing::Test,
                                          protected InProcPeerTunnel {
 protected:
  PartialAvailabilityOverTunnelTest()
      : InProcPeerTunnel(PartialPeerFilledWith('A'), PartialPeerFilledWith('B')) {
    // The transfer gets the files controller before the peer is created with a pointer to that
    // transfer.
    transfer_.filesController = here_.fake.Shared();
    peer_ = std::make_shared<SyncPeer>(nullptr, PartialPeerFilledWith('B'), &transfer_,
                                       SyncPeer::kStoredPeer, nullptr);
    // The peer makes its own availability object from this controller. Only the files of here_ are
    // shared with it, so tests ask peer_ and not here_.availability.
    peer_->CreateAvailability(here_.fake.Controller());
    peer_->SetAddress(SockAddr::FromIPv4(0x0A000002, 4000), TRANSPORT::TCP, PeerVersion(0x04010001),
                      ByteVector(), SyncPeer::kStoredPeer);
  }
  ~PartialAvailabilityOverTunnelTest() override {
    // Both ends are shut down while far_ and transfer_, which they point to, still exist. The
    // peer's downloads are stopped and it is detached before the reference to it is dropped.
    if (farEnd_ != nullptr) farEnd_->Close();
    farEnd_.reset();
    peer_->StopDownloadTasks();
    peer_->Detach();
    peer_.reset();
  }

  PartialSide here_{PartialPeerFilledWith('B')};
  PartialSide there_{PartialPeerFilledWith('A')};
  PartialFarEnd far_{there_.availability};
  PartialTunnelTransfer transfer_{this};
  std::shared_ptr<SyncPeer> peer_;
  std::shared_ptr<PeerMessageConnection> farEnd_;
};

TEST_F(PartialAvailabilityOverTunnelTest, AFileThereResolvesHereWithOneRequest) {
  SyncFileEntry* file = here_.File("a/x", 0);
  there_.File("a/x", 4);
  PartialFilesAvailability* partial = peer_->GetPartialAvailability();
  ASSERT_NE(partial, nullptr) << "partial mode: the folder does not merge full availability";
  EXPECT_FALSE(partial->IsResolved(*file));
  // Puts the file in the peer's resolve queue, from which the merge request below takes its
  // entries.
  peer_->ForceResolveAvailability(file);
  ASSERT_TRUE(peer_->SendAvailabilityMergeRequest());
  // The far end can be attached only once the tunnel has delivered the incoming socket, so the
  // loop has to run first.
  ASSERT_TRUE(Until([&] { return incomingSocket_ != nullptr; }));
  farEnd_ = std::make_shared<PeerMessageConnection>(nullptr, &far_, "far end");
  farEnd_->AttachIncoming(std::move(incomingSocket_));
  ASSERT_TRUE(Until([&] { return partial->GetCode(*file) == 1; }));
  // Knowing the code is not the end of the exchange: the request must also be closed and the
  // resolve queue emptied, or the file could be asked for again.
  EXPECT_TRUE(
      Until([&] { return partial->IsRequestComplete() && peer_->GetResolveQueue().empty(); }));
  EXPECT_EQ(transfer_.commands.size(), 1u);
  EXPECT_EQ(partial->CountDownloadablePieces(*file, true, true), 4u);
}

}  // namespace
