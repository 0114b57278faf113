/*
 * Follows events through the history: they enter by AddEntry, by a loaded dictionary or by the
 * core's event queue, and are read back by ForEachOldestFirst, by HistoryQuery and from
 * history.dat. The fixture gives each test a storage folder of its own and pins both clocks, so
 * timestamps and save times are exact. A history loads the file when it is built and writes
 * unsaved changes when it goes. Several tests therefore end one history in an inner scope before
 * they read the file or build the next one.
 */
#include "logging/SyncLogController.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/AsyncCoreListeners.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/util/GuardedFile.h"
#include "lang/SyncLocalization.h"
#include "logging/HistoryQuery.h"
#include "logging/LogCategory.h"
#include "logging/LogSecrets.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/TestTransfer.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

class SyncLogControllerTest : public ::testing::Test {
 protected:
  // The storage path has to be set before a test builds its first history, because the constructor
  // already looks for history.dat there. wallTime becomes the timestamp of new entries, while
  // seconds drives the save delay.
  void SetUp() override {
    SyncLocalization::ResetToEnglish();
    Settings::SetStoragePath(folder_.Path());
    CoreClock::wallTime = 1700000000;
    CoreClock::seconds = 100;
  }

  static HistoryEntry Entry(const std::string& message) {
    HistoryEntry entry;
    entry.message = message;
    return entry;
  }

  // The callback answers true each time so that the walk goes on to the newest event.
  static std::vector<int64_t> Ids(SyncLogController& history) {
    std::vector<int64_t> ids;
    history.ForEachOldestFirst([&](const SyncEvent& event) {
      ids.push_back(event.id);
      return true;
    });
    return ids;
  }

  static std::vector<std::string> Messages(SyncLogController& history) {
    std::vector<std::string> messages;
    history.ForEachOldestFirst([&](const SyncEvent& event) {
      messages.push_back(event.message);
      return true;
    });
    return messages;
  }

  // Outlives the histories, which are locals of the test bodies, so the folder still exists when
  // their destructors save.
  TempFolder folder_;
};

TEST_F(SyncLogControllerTest, LimitKeepsTheNewestEntries) {
  SyncLogController history;
  history.OnTransferSettingsChanged(SyncLogController::kMaxEventsSetting, 3);
  // Four entries against a limit of 3: adding "d" pushes out "a", the oldest.
  for (const char* message : {"a", "b", "c", "d"}) history.AddEntry(Entry(message));
  EXPECT_EQ(Messages(history), (std::vector<std::string>{"b", "c", "d"}));
  // Trimming does not renumber: the kept entries still have consecutive ids. The first id is taken
  // from the history, not assumed.
  const std::vector<int64_t> ids = Ids(history);
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[0] + 2);

  // The number of another setting must be ignored. Were its value 1 taken as the limit, adding "e"
  // would leave one entry instead of three.
  history.OnTransferSettingsChanged(SyncLogController::kMaxEventsSetting - 1, 1);
  history.AddEntry(Entry("e"));
  EXPECT_EQ(history.GetCount(), 3u);
  // A negative limit keeps everything; 0 empties the history at every trim.
  history.OnTransferSettingsChanged(SyncLogController::kMaxEventsSetting, -1);
  // The three kept entries plus "f" make four, which shows that nothing was trimmed.
  history.AddEntry(Entry("f"));
  EXPECT_EQ(history.GetCount(), 4u);
  history.OnTransferSettingsChanged(SyncLogController::kMaxEventsSetting, 0);
  history.AddEntry(Entry("g"));
  EXPECT_EQ(history.GetCount(), 0u);
}

TEST_F(SyncLogControllerTest, EntriesCarryTimeAndAttachments) {
  SyncLogController history;
  HistoryEntry entry = Entry("m");
  entry.type = kSyncEventError;
  entry.folder = SyncEvent::FolderHolder{12, "F"};
  entry.peer = SyncEvent::PeerHolder{PeerId{}, "P"};
  history.AddEntry(entry);
  history.ForEachOldestFirst([](const SyncEvent& event) {
    // The time is the wall clock pinned in SetUp; the entry itself was given none.
    EXPECT_EQ(event.timestamp, 1700000000);
    EXPECT_EQ(event.type, kSyncEventError);
    EXPECT_EQ(event.folder->id, 12);
    EXPECT_EQ(event.peer->name, "P");
    return true;
  });
}

// A registered secret quoted in an entry (a service's error in its message,
// a name a peer chose for itself or a folder) is masked in what the history
// keeps, shows and saves.
TEST_F(SyncLogControllerTest, EntriesKeepNoRegisteredSecret) {
  const std::string secret = kTestFolderSecret;
  // Registered before the entry is made, so the secret is already known when the texts reach the
  // history.
  LogSecrets::Instance().Add(secret);
  {
    SyncLogController history;
    HistoryEntry entry = Entry("download failed: service said key=" + secret + " is wrong");
    // Masking replaces just the secret, so the text around it in the folder's and the peer's name
    // stays readable.
    entry.folder = SyncEvent::FolderHolder{12, "F " + secret};
    entry.peer = SyncEvent::PeerHolder{PeerId{}, secret + " P"};
    history.AddEntry(entry);
    history.ForEachOldestFirst([](const SyncEvent& event) {
      EXPECT_EQ(event.message, "download failed: service said key=*** is wrong");
      EXPECT_EQ(event.folder->name, "F ***");
      EXPECT_EQ(event.peer->name, "*** P");
      return true;
    });
    ASSERT_TRUE(history.Save());
    EXPECT_EQ(history.SerializeEvents().find(secret), std::string::npos);
  }
  // Read after the history has gone, so that a write by its destructor would be covered as well as
  // the explicit Save.
  std::ifstream saved(folder_.Path() + "/history.dat", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  // Without this check a missing or empty file would pass the search below.
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // The registry is one instance for the whole process; a secret left in it would be masked in
  // later tests too.
  LogSecrets::Instance().Remove(secret);
}

TEST_F(SyncLogControllerTest, LoadContinuesIdsAfterTheHighest) {
  SyncLogController history;
  history.AddEntry(Entry("made before the load"));
  // Four list items: an event with id 5 whose peer id has only 3 bytes, an event with id 9 whose
  // peer id has the full 20, an event without an id, and a bare integer, which is no dictionary
  // and is skipped.
  const char stored[] =
      "d6:eventsl"
      "d2:idi5e3:msg5:first4:peerd2:id3:bad4:name1:Pe9:timestampi7e4:typei3ee"
      "d6:folderd2:idi4e4:name1:Fe2:idi9e3:msg6:second4:peerd2:id20:abcdefghijklmnopqrst"
      "4:name1:Qee"
      "d3:msg5:no ide"
      "i1e"
      "ee";
  // The length leaves out the terminating zero that the array adds to the text.
  const BencEntity dict = BencodedDict::FromBytes(stored, sizeof(stored) - 1);
  // Loaded events go in front of those the history already holds, since they are older.
  history.Load(dict);
  EXPECT_EQ(Messages(history),
            (std::vector<std::string>{"first", "second", "no id", "made before the load"}));
  // Stored ids 5 and 9 are kept. The event without an id gets 10, and the entry made before the
  // load is renumbered to 11, so ids still rise from oldest to newest.
  EXPECT_EQ(Ids(history), (std::vector<int64_t>{5, 9, 10, 11}));
  history.AddEntry(Entry("new"));
  EXPECT_EQ(Ids(history).back(), 12);

  // These point at the history's own events, so they are used before the next Load can change it.
  std::vector<const SyncEvent*> events;
  history.ForEachOldestFirst([&](const SyncEvent& event) {
    events.push_back(&event);
    return true;
  });
  // A peer without a whole PeerID is dropped; its entry stays.
  EXPECT_EQ(events[0]->peer, nullptr);
  EXPECT_EQ(events[0]->type, 3);
  EXPECT_EQ(events[0]->timestamp, 7);
  ASSERT_NE(events[1]->folder, nullptr);
  EXPECT_EQ(events[1]->folder->name, "F");
  ASSERT_NE(events[1]->peer, nullptr);
  EXPECT_EQ(std::string(events[1]->peer->id.begin(), events[1]->peer->id.end()),
            "abcdefghijklmnopqrst");

  // A dictionary without an event list leaves the history as it was; it neither clears it nor adds
  // anything.
  const BencEntity noEvents = BencodedDict::FromBytes("d1:xi1ee", 8);
  history.Load(noEvents);
  EXPECT_EQ(Messages(history),
            (std::vector<std::string>{"first", "second", "no id", "made before the load", "new"}));
}

TEST_F(SyncLogControllerTest, PeerNames) {
  SyncLogController history;
  PeerId peer{};
  peer.fill(1);
  // A peer without a stored name gets a general one. The flag asks for the form with a capital
  // letter, for the start of a sentence.
  EXPECT_EQ(history.GetPeerName(peer, true), "Remote peer");
  EXPECT_EQ(history.GetPeerName(peer, false), "remote peer");
  history.SetPeerName(peer, "Bob");
  // A later name replaces the earlier one for the same peer.
  history.SetPeerName(peer, "Alice");
  EXPECT_EQ(history.GetPeerName(peer, false), "Alice");
}

TEST_F(SyncLogControllerTest, HistoryQuery) {
  SyncLogController history;
  for (int i = 1; i <= 12; ++i) history.AddEntry(Entry("e" + std::to_string(i)));
  const int64_t first = Ids(history).front();
  // Parameters are inserted as text, numbers included, so the query's own parsing is tested as
  // well. The last argument of Run says whether the program is shutting down.
  const auto run = [&](const std::vector<std::pair<const char*, std::string>>& params) {
    BencEntity dict(BENC_DICT);
    for (const auto& [key, value] : params) dict.AsDict().InsertString(key, value);
    return HistoryQuery::Run(history, dict, false);
  };
  const auto messages = [](const HistoryQuery::Reply& reply) {
    std::vector<std::string> out;
    for (auto& item : reply.value.AsList()) out.push_back(item.GetDict()->GetString("msg"));
    return out;
  };

  // Ids need not start at 1, so the start is counted from the first real id: first + 6 belongs to
  // the seventh entry, "e7". Order 1 lists from there towards newer entries.
  const std::string startId = std::to_string(first + 6);
  auto reply = run({{"order", "1"}, {"startid", startId}, {"length", "2"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(messages(reply), (std::vector<std::string>{"e7", "e8"}));
  // Without an order the newest comes first, and a length of -1 gives a single entry.
  reply = run({{"length", "-1"}});
  EXPECT_EQ(messages(reply), (std::vector<std::string>{"e12"}));
  // A hexadecimal length is accepted: 0x3 gives three entries.
  reply = run({{"length", "0x3"}});
  EXPECT_EQ(messages(reply), (std::vector<std::string>{"e12", "e11", "e10"}));
  // The start time lies after the pinned clock's 1700000000, so no entry qualifies. That is an
  // empty list, not an error.
  reply = run({{"start", "1800000000"}});
  EXPECT_TRUE(messages(reply).empty());
  EXPECT_EQ(run({}).value.AsList().GetCount(), 12u);

  // Each value is refused with an error naming its key. An empty text is not taken as an absent
  // parameter, and "3x" is refused as a whole instead of being read as 3.
  const struct {
    const char* key;
    const char* value;
    const char* error;
  } invalid[] = {
      {"start", "soon", "'start' value is invalid"},
      {"startid", "", "'startid' value is invalid"},
      {"length", "3x", "'length' value is invalid"},
      {"order", "2", "'order' value is invalid"},
  };
  for (const auto& c : invalid) {
    reply = run({{c.key, c.value}});
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error, c.error);
  }
  // Shutdown is answered with an error even though an empty query would otherwise be valid.
  reply = HistoryQuery::Run(history, BencEntity(BENC_DICT), true);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.error, "Sync is shutting down");
}

TEST_F(SyncLogControllerTest, FileIsReadByTheNpmPackageAndReloaded) {
  int64_t lastId = 0;
  {
    SyncLogController history;
    HistoryEntry entry = Entry("with both");
    entry.folder = SyncEvent::FolderHolder{3, "F"};
    entry.peer = SyncEvent::PeerHolder{PeerId{}, "P"};
    history.AddEntry(entry);
    history.AddEntry(Entry("plain"));
    // Taken while the history still lives, to compare with the ids given after the reload.
    lastId = Ids(history).back();
  }
  const std::string path = folder_ / "history.dat";
  // The file is readable and writable by its owner alone.
  EXPECT_EQ(PermissionBits(path), 0600);
  std::string keys;
  // Needs node on the path. The script prints one line of keys for the top dictionary and one for
  // each event, so the expected text shows that folder and peer are written just for the entry
  // that has them.
  ASSERT_TRUE(
      RunProgram({"node", SourceDir() + "/tools/bencode-check.js", "history-keys", path}, keys));
  EXPECT_EQ(keys,
            ".fileguard,events\n"
            "folder,id,msg,peer,timestamp,type\n"
            "id,msg,timestamp,type\n");

  // Building the history is enough to load the file; no Load call is needed.
  SyncLogController reloaded;
  EXPECT_EQ(Messages(reloaded), (std::vector<std::string>{"with both", "plain"}));
  reloaded.AddEntry(Entry("after"));
  // Numbering goes on across a restart instead of beginning again.
  EXPECT_EQ(Ids(reloaded).back(), lastId + 1);
}

// The limit follows "history_max_events" of the settings node it listens to,
// from the start and at every change, until the history goes.
TEST_F(SyncLogControllerTest, LimitFollowsTheSettingsNode) {
  auto settings = std::make_shared<TransferSettings>(nullptr);
  // The defaults are registered before the test sets its own value by text.
  TransferSettings::RegisterDefaults(*settings);
  ASSERT_TRUE(settings->SetValueFromText(TransferSettings::kHistoryMaxEvents, "2"));
  const SyncLogController* listening = nullptr;
  {
    SyncLogController history(settings);
    EXPECT_TRUE(settings->HasListener(&history));
    for (const char* message : {"a", "b", "c"}) history.AddEntry(Entry(message));
    EXPECT_EQ(Messages(history), (std::vector<std::string>{"b", "c"}));

    // Lowering the limit trims at once, without waiting for the next entry: "b" goes and "c"
    // stays.
    ASSERT_TRUE(settings->SetValueFromText(TransferSettings::kHistoryMaxEvents, "1"));
    EXPECT_EQ(Messages(history), (std::vector<std::string>{"c"}));
    history.AddEntry(Entry("d"));
    EXPECT_EQ(Messages(history), (std::vector<std::string>{"d"}));

    // The node replaced: the history follows the new one only.
    auto replacement = std::make_shared<TransferSettings>(settings);
    ASSERT_TRUE(replacement->SetValueFromText(TransferSettings::kHistoryMaxEvents, "0"));
    // Switching nodes moves the listener and applies the new node's limit in the same call. With a
    // limit of 0 the history is empty right away.
    history.SetSettings(replacement);
    EXPECT_FALSE(settings->HasListener(&history));
    EXPECT_TRUE(replacement->HasListener(&history));
    EXPECT_EQ(history.GetCount(), 0u);
    listening = &history;
  }
  EXPECT_FALSE(settings->HasListener(listening));
}

// A crash loses at most the save delay's worth of history.
TEST_F(SyncLogControllerTest, ChangesAreSavedByTheTickAfterADelay) {
  const std::string path = folder_ / "history.dat";
  SyncLogController history;
  history.OnTick();
  // PermissionBits gives -1 when there is no file at the path.
  EXPECT_EQ(PermissionBits(path), -1) << "nothing changed, nothing saved";

  history.AddEntry(Entry("a"));
  // One second short of the delay. The entry added here does not restart the wait, which runs from
  // the first unsaved change at second 100; otherwise steady traffic could put off saving for
  // ever.
  CoreClock::seconds = 100 + SyncLogController::kSaveDelaySeconds - 1;
  history.AddEntry(Entry("b"));
  history.OnTick();
  EXPECT_EQ(PermissionBits(path), -1);
  CoreClock::seconds = 100 + SyncLogController::kSaveDelaySeconds;
  history.OnTick();
  ASSERT_EQ(PermissionBits(path), 0600);
  // Reads the file while the first history still lives, so both entries must come from the tick's
  // save and not from a destructor.
  SyncLogController copy;
  EXPECT_EQ(Messages(copy), (std::vector<std::string>{"a", "b"}));
}

// A save that fails says so once, and no "saved" line follows it: neither
// the destructor nor anything else tries again before something changes.
TEST_F(SyncLogControllerTest, AFailedSaveIsLoggedOnceAndNotCalledSaved) {
  // A folder where the side file goes: its removal, and so the save, fails.
  ASSERT_EQ(mkdir((folder_ / "history.dat.new").c_str(), 0700), 0);
  LogCapture capture(LogCategory::kFiles);
  {
    SyncLogController history;
    history.AddEntry(Entry("a"));
    // The failed attempt counts as this change's one try; the destructor that follows must not log
    // a second failure.
    EXPECT_FALSE(history.Save());
  }
  size_t failures = 0;
  for (const std::string& line : capture.Lines()) {
    if (line.find("Failed to save history.dat: Is a directory") != std::string::npos) ++failures;
    EXPECT_EQ(line.find("saved history"), std::string::npos) << line;
  }
  EXPECT_EQ(failures, 1u);

  // Once the folder is gone the history saves, and says so.
  ASSERT_EQ(rmdir((folder_ / "history.dat.new").c_str()), 0);
  capture.Clear();
  {
    SyncLogController history;
    // The new entry is an unsaved change, so the destructor saves it and logs the line checked
    // below.
    history.AddEntry(Entry("b"));
  }
  EXPECT_TRUE(capture.Contains("saved history: 1 events"));
  EXPECT_FALSE(capture.Contains("Failed to save"));
}

// A damaged history.dat without a kept copy: the history starts empty, and
// the file is set aside with a line rather than rotated away by later saves.
TEST_F(SyncLogControllerTest, ADamagedFileWithoutAKeptCopyIsSetAside) {
  const std::string path = folder_ / "history.dat";
  const std::string events = "d6:eventsld2:idi1e3:msg5:first9:timestampi1e4:typei0eeee";
  ASSERT_TRUE(SaveGuardedBencodedFile(path, events.data(), events.size()));
  std::string damaged = ReadFileText(path);
  // Changes one bit near the end and keeps the length, so the file is complete in size but fails
  // its check.
  damaged[damaged.size() - 10] ^= 0x20;
  ASSERT_TRUE(WriteFileText(path, damaged));

  // The line is captured even with a category mask of 0.
  LogCapture capture(0);
  {
    SyncLogController history;
    EXPECT_EQ(history.GetCount(), 0u);
    // Makes the destructor write a new history.dat, which must not disturb the damaged file set
    // aside.
    history.AddEntry(Entry("after"));
  }
  EXPECT_TRUE(
      capture.Contains("history.dat cannot be read (the file is damaged): no kept copy "
                       "loads, starting without it; the file is kept as "
                       "history.dat.damaged-"));
  std::vector<std::string> aside;
  for (const std::string& name : ListNames(folder_.Path())) {
    // The rest of the name is not fixed, so the file is found by its prefix.
    if (name.rfind("history.dat.damaged-", 0) == 0) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  // Set aside byte for byte, with the damage still in it.
  EXPECT_EQ(ReadFileText(folder_ / aside[0]), damaged);
  EXPECT_EQ(PermissionBits(path + ".old"), -1);
  SyncLogController reloaded;
  // The reloaded history holds the later entry alone; "first" from the damaged file was not
  // recovered.
  EXPECT_EQ(Messages(reloaded), std::vector<std::string>{"after"});
}

// The history as a listener of the core's event queue: file events queued on
// the core side become the catalogue's entries when the queue delivers them
// (here, Stop delivers on the test's thread); it wants a failed download
// only when the folder's state does not list it yet, and leaves the queue
// when it goes.
TEST_F(SyncLogControllerTest, EventsOfTheQueueBecomeEntries) {
  AsyncCoreListeners queue(nullptr);
  TestTransfer folder(BaseTransfer::kSyncFolder, 7, 0);
  folder.name = "docs";
  const ShareContext share;
  const auto entry = [&](const char* path) {
    return SyncFileEntry(share, PathVector::FromString(path, '/'), SyncFileEntry::kTypeFile);
  };
  {
    SyncLogController history(nullptr, &queue);
    // The constructor registers the history with the queue as its one listener.
    EXPECT_EQ(queue.GetListeners().GetEntries().size(), 1u);
    EXPECT_FALSE(history.WantsFileDownloadFailure(&folder, entry("a"), 5, true));
    EXPECT_TRUE(history.WantsFileDownloadFailure(&folder, entry("a"), 5, false));
    {
      // The events are queued under the core lock, and the inner scope gives it back before Stop
      // delivers them.
      ScopedCoreLock lock;
      queue.OnLocalFileAdded(entry("sub/a.txt"), &folder);
      queue.OnLocalFileUpdated(entry("sub/a.txt"), &folder);
      // The new path comes first and the old one second, the reverse of their order in the
      // message.
      queue.OnFileRenamed(entry("sub/b.txt"), entry("sub/a.txt"), &folder);
      queue.OnLocalFileDeleted(entry("sub/b.txt"), &folder);
      // A changed device name leaves no entry, so four messages are expected from five events.
      queue.OnDeviceNameChanged("x", "y");
    }
    // Queueing alone adds nothing; entries appear at delivery.
    EXPECT_EQ(history.GetCount(), 0u);
    queue.Stop();
    EXPECT_EQ(Messages(history),
              (std::vector<std::string>{"Added file sub/a.txt", "Updated file sub/a.txt",
                                        "Renamed file sub/a.txt to sub/b.txt",
                                        "Removed file sub/b.txt"}));
  }
  EXPECT_TRUE(queue.GetListeners().GetEntries().empty());
}

}  // namespace
