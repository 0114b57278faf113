/*
 * Checks what the reporter records for the events of a core listener queue: type, level, code,
 * message, source and the JSON data. A test builds a queue event and hands it to Deliver, which
 * dispatches it to the reporter; the reporter tells its handler, a recorder, and the test takes
 * out what was heard. The tests share a fixture with one transfer, a fixed wall clock and the
 * reporter switched on. Clock and switch are process-wide, so the fixture saves them before a test
 * and restores them afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/AsyncCoreListeners.h"
#include "core/CoreClock.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/TransferSize.h"
#include "fs/ShareContext.h"
#include "orx/HistoryReporter.h"
#include "shared-locks/SLResolvedUser.h"
#include "support/HistoryRecorder.h"
#include "util/BencEntity.h"

namespace {

using Heard = HistoryRecorder::Heard;
using Queue = AsyncCoreListeners;

// A reporter listening to a queue that the test drives by hand: each record
// is dispatched at once, as the queue's drain would.
class HistoryEventsTest : public testing::Test {
 protected:
  // The clock is pinned before the transfer is dated, 90 seconds earlier than the pinned time, so
  // that an elapsed time in the data comes out as exactly 90.
  HistoryEventsTest() : queue_(nullptr) {
    savedClock_ = CoreClock::wallTime.load();
    CoreClock::wallTime.store(1700000000);
    savedEnabled_ = CoreSettings().enable_history_reporter.load();
    CoreSettings().enable_history_reporter.store(true);
    reporter_.ListenTo(&queue_);
    reporter_.AddHandler(&recorder_);
    auto transfer = std::make_shared<Queue::TransferInfo>();
    transfer->id = 42;
    transfer->name = "Docs";
    transfer->metadata = "meta";
    transfer->path = "/data/docs";
    transfer->root_path_utf8 = "/data/docs";
    transfer->date_added = 1700000000 - 90;
    transfer->read_write = true;
    transfer_ = transfer;
  }
  // The recorder is declared after the reporter and so is destroyed first; it is taken off here,
  // while both still exist. The global clock and setting go back to what they were, or later tests
  // in the same process would run on the pinned values.
  ~HistoryEventsTest() override {
    reporter_.RemoveHandler(&recorder_);
    reporter_.ListenTo(nullptr);
    CoreClock::wallTime.store(savedClock_);
    CoreSettings().enable_history_reporter.store(savedEnabled_);
  }

  // Runs one event through the queue in the calling thread, so the result is ready on return. Take
  // also empties the recorder, which is why each later delivery can expect a single record again.
  // An empty result means that the reporter chose to record nothing.
  std::vector<Heard> Deliver(std::unique_ptr<Queue::Event> event) {
    Queue::EventQueue events;
    events.push_back(std::move(event));
    queue_.DispatchEvent(events);
    return recorder_.Take();
  }
  // The path is split at the slashes, so "docs/a.txt" yields the name "a.txt" that many messages
  // use. The default size of 3 is the one expected in the file data.
  SyncFileEntry Entry(const char* path, uint64_t size = 3) const {
    SyncFileEntry entry(share_, PathVector::FromString(path, '/'), SyncFileEntry::kTypeFile);
    entry.SetSize(size);
    return entry;
  }

  // Every file entry of the tests is built on this one context.
  ShareContext share_;
  Queue queue_;
  HistoryReporter reporter_;
  HistoryRecorder recorder_;
  Queue::TransferInfoPtr transfer_;
  // What the two global values were before the test, kept for the destructor.
  int64_t savedClock_ = 0;
  bool savedEnabled_ = false;
};

// Start-up, device name and the socket buffer: agent events from "App".
TEST_F(HistoryEventsTest, AgentEvents) {
  // Kind 0 is reported as start-up. An agent event belongs to no transfer, which shows as transfer
  // id 0 and the source "App".
  std::vector<Heard> heard = Deliver(std::make_unique<Queue::Event>(0));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 1);
  EXPECT_EQ(heard[0].event->message, "Startup");
  EXPECT_EQ(heard[0].event->level, 3);
  EXPECT_EQ(heard[0].event->code, 1u);
  EXPECT_EQ(heard[0].event->source, "App");
  EXPECT_EQ(heard[0].transferId, 0u);
  // A search from position 0 that must match at 0 is a prefix test; the time itself is left
  // unchecked.
  EXPECT_EQ(heard[0].Data().rfind("{\"time\":", 0), 0u) << heard[0].Data();

  heard = Deliver(std::make_unique<Queue::DeviceNameChangedEvent>("box"));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 5);
  EXPECT_EQ(heard[0].Data(), "{\"name\":\"box\"}");

  // This report is a direct call on the reporter and passes no queue, so the recorder is read
  // without Deliver.
  reporter_.ReportSocketBufferTooSmall("receive");
  heard = recorder_.Take();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 61);
  EXPECT_EQ(heard[0].event->message,
            "The Quorvex Agent requires the receive OS socket buffer to be increased for faster "
            "syncing");
}

// Core errors: the type by code; the bind-port and decryption texts alone,
// every other code's message with the text in brackets.
TEST_F(HistoryEventsTest, CoreErrorsTable) {
  struct Row {
    SYNC_ERROR code;
    const char* text;
    int32_t type;
    std::string message;
  };
  // The bind-port code comes with and without a text: "T" replaces the message entirely, and an
  // empty text falls back to the message of the code. SE_NO_NETWORK shows the other form, its own
  // message followed by " (T)". The expected messages are built with SyncErrorToMessage, so a
  // change of wording there needs no change here.
  const Row rows[] = {
      {SE_BIND_PORT_BUSY, "T", 11, "T"},
      {SE_BIND_PORT_BUSY, "", 11, SyncErrorToMessage(SE_BIND_PORT_BUSY)},
      {SE_CONFIG_DECRYPT_FAILED, "T", 62, "T"},
      {SE_NO_NETWORK, "T", 56, SyncErrorToMessage(SE_NO_NETWORK) + " (T)"},
      {SE_NOT_ENOUGH_MEMORY, "", 59, SyncErrorToMessage(SE_NOT_ENOUGH_MEMORY)},
      {SE_NO_MANAGEMENT_SERVER_CONNECTION, "x", 57,
       SyncErrorToMessage(SE_NO_MANAGEMENT_SERVER_CONNECTION) + " (x)"},
      {SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, "", 58,
       SyncErrorToMessage(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT)},
      {SE_NO_TRACKER_CONNECTION, "T", 6, SyncErrorToMessage(SE_NO_TRACKER_CONNECTION) + " (T)"},
  };
  for (const Row& row : rows) {
    const std::vector<Heard> heard =
        Deliver(std::make_unique<Queue::CoreErrorEvent>(row.code, row.text));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event->type, row.type) << row.code;
    EXPECT_EQ(heard[0].event->message, row.message) << row.code;
    EXPECT_EQ(heard[0].event->level, 1);
    // The record carries the sync error itself as its code, unlike the small codes of ordinary
    // events, and the text shows up in the message alone, as the empty data confirms.
    EXPECT_EQ(heard[0].event->code, static_cast<uint64_t>(row.code));
    EXPECT_EQ(heard[0].Data(), "{}");
  }
}

// Transfer events: added, completed only for state 14, tracker answers,
// scripts, indexing and data transfer with its clamped queue.
TEST_F(HistoryEventsTest, TransferEvents) {
  // The transfer's name becomes the source and its metadata the meta field; path and access in the
  // data come from root path and read_write.
  std::vector<Heard> heard = Deliver(std::make_unique<Queue::TransferEvent>(6, transfer_));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 12);
  EXPECT_EQ(heard[0].event->message, "Added");
  EXPECT_EQ(heard[0].event->source, "Docs");
  EXPECT_EQ(heard[0].event->meta, "meta");
  EXPECT_EQ(heard[0].transferId, 42u);
  EXPECT_EQ(heard[0].Data(), "{\"path\":\"/data/docs\",\"access\":\"RW\"}");

  EXPECT_TRUE(
      Deliver(std::make_unique<Queue::TransferStateChangedEvent>(transfer_, 13, 0)).empty());
  // State 13 just above gives no record, while 14 does. The elapsed time is the pinned clock less
  // date_added, 1700000000 - 1699999910 = 90, and the last argument arrives as err.
  heard = Deliver(std::make_unique<Queue::TransferStateChangedEvent>(transfer_, 14, 7));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 16);
  EXPECT_EQ(heard[0].Data(), "{\"etime\":90,\"err\":7}");

  const SockAddr tracker(0x7F000001u, 3000);
  auto got = std::make_unique<Queue::TransferGotPeersFromTrackerEvent>(transfer_, tracker, 2, 3);
  // The protocol is set on the event after it is built: 2 is shown as UTP here, and 1 as TCP in
  // the next event.
  got->protocol = 2;
  heard = Deliver(std::move(got));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 25);
  EXPECT_EQ(heard[0].event->message, "Got 3 peers");
  EXPECT_EQ(heard[0].Data(), "{\"addr\":\"127.0.0.1:3000\",\"transport\":\"UTP\"}");
  // Zero peers change both type and message, 26 and "No peers found", instead of giving "Got 0
  // peers".
  auto none = std::make_unique<Queue::TransferGotPeersFromTrackerEvent>(transfer_, tracker, 2, 0);
  none->protocol = 1;
  heard = Deliver(std::move(none));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 26);
  EXPECT_EQ(heard[0].event->message, "No peers found");
  EXPECT_EQ(heard[0].Data(), "{\"addr\":\"127.0.0.1:3000\",\"transport\":\"TCP\"}");

  // A copy, so that the changed job type does not reach transfer_, which later events still use.
  // With job type 3 the script name is left out of the data and only the exit code remains.
  auto scriptOnly = std::make_shared<Queue::TransferInfo>(*transfer_);
  scriptOnly->job_type = 3;
  heard = Deliver(std::make_unique<Queue::TransferCommandFinishedEvent>(transfer_, "s.sh", 2));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 19);
  EXPECT_EQ(heard[0].Data(), "{\"script\":\"s.sh\",\"code\":2}");
  heard = Deliver(std::make_unique<Queue::TransferCommandFinishedEvent>(scriptOnly, "s.sh", 2));
  EXPECT_EQ(heard.at(0).Data(), "{\"code\":2}");

  // The sizes are chosen so that more lies on disk (60 bytes, 6 files) than is selected (40 bytes,
  // 4 files), which makes the plain difference negative.
  BencEntity sizes(BENC_DICT);
  sizes.AsDict().InsertInt64("totalFolderSize_size", 100);
  sizes.AsDict().InsertInt64("totalFolderSize_files", 10);
  sizes.AsDict().InsertInt64("selectedSizeOnPeer_size", 40);
  sizes.AsDict().InsertInt64("selectedSizeOnPeer_files", 4);
  sizes.AsDict().InsertInt64("currentSizeOnDisk_size", 60);
  sizes.AsDict().InsertInt64("currentSizeOnDisk_files", 6);
  const TransferSize size(sizes.AsDict());
  // Kinds 17 and 18 get the same sizes, yet the data of 17 shows only the initial flag; the total
  // appears with 18.
  heard = Deliver(std::make_unique<Queue::TransferScanEvent>(17, transfer_, size, true));
  EXPECT_EQ(heard.at(0).event->type, 20);
  EXPECT_EQ(heard.at(0).Data(), "{\"initial\":true}");
  heard = Deliver(std::make_unique<Queue::TransferScanEvent>(18, transfer_, size, true));
  EXPECT_EQ(heard.at(0).Data(), "{\"initial\":true,\"total\":{\"files\":10,\"size\":100}}");
  heard = Deliver(std::make_unique<Queue::TransferSyncEvent>(19, transfer_, size));
  EXPECT_EQ(heard.at(0).event->type, 22);
  // More on disk than selected: the queue stays at 0 rather than wrapping.
  EXPECT_EQ(heard.at(0).Data(),
            "{\"total\":{\"files\":10,\"size\":100},\"local\":{\"files\":6,\"size\":60},"
            "\"queue\":{\"files\":0,\"size\":0}}");
  // Default sizes are all zero. The data of this kind 20 event has no queue member at all, while
  // the kind 19 event above has one filled with zeros.
  const TransferSize equal;
  heard = Deliver(std::make_unique<Queue::TransferSyncEvent>(20, transfer_, equal));
  EXPECT_EQ(heard.at(0).Data(),
            "{\"total\":{\"files\":0,\"size\":0},\"local\":{\"files\":0,\"size\":0}}");
}

// Peers: the version shows its top, next and low bytes; errors by code.
TEST_F(HistoryEventsTest, PeerEvents) {
  auto peer = std::make_shared<Queue::PeerInfo>();
  peer->name = "Bob";
  // The third byte from the top is not shown: 0x03, 0x02 and 0x01 give "3.2.1". The second peer
  // below has 0xFF in that byte and must print the same version.
  peer->version = 0x03020001;
  auto connected = std::make_unique<Queue::PeerEvent>(22);
  connected->transfer = transfer_;
  connected->peer = peer;
  connected->address = SockAddr(0x0A000001u, 4000);
  connected->transport = 1;
  std::vector<Heard> heard = Deliver(std::move(connected));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 27);
  EXPECT_EQ(heard[0].event->message, "Connected to peer Bob");
  EXPECT_EQ(heard[0].Data(), "{\"addr\":\"10.0.0.1:4000\",\"transport\":\"TCP\",\"v\":\"3.2.1\"}");

  auto other = std::make_shared<Queue::PeerInfo>(*peer);
  other->version = 0x0302FF01;
  struct Row {
    SYNC_ERROR code;
    const char* text;
    bool timeFlag;
    int32_t type;  // 0: nothing
    const char* message;
  };
  // Three rows expect silence: no error, a hash changed during a merge, and a time difference with
  // the flag set. With the flag clear, the time difference has a fixed message that ignores the
  // text "x". Other codes put the given text first, and without a text fall back to the peer's
  // name and the numeric code.
  const Row rows[] = {
      {SE_NO_ERROR, "x", false, 0, ""},
      {SE_MC_HASH_CHANGED_DURING_MERGE, "x", false, 0, ""},
      {SE_MC_EXCESSIVE_TIME_DIFF, "x", true, 0, ""},
      {SE_MC_EXCESSIVE_TIME_DIFF, "x", false, 30, "Time difference exceeded. Cannot sync with Bob."},
      {SE_NO_NETWORK, "Broken", false, 29, "Broken. Cannot sync with Bob."},
      {SE_NO_NETWORK, "", false, 29, "Error while syncing with peer Bob (code:1000000000012)"},
  };
  for (const Row& row : rows) {
    auto error = std::make_unique<Queue::PeerErrorEvent>(24);
    error->transfer = transfer_;
    error->peer = other;
    error->transport = 1;
    error->error_code = row.code;
    error->error_message = row.text;
    error->time_difference_error = row.timeFlag;
    heard = Deliver(std::move(error));
    if (row.type == 0) {
      EXPECT_TRUE(heard.empty()) << row.code;
      continue;
    }
    ASSERT_EQ(heard.size(), 1u) << row.code;
    EXPECT_EQ(heard[0].event->type, row.type);
    EXPECT_EQ(heard[0].event->message, row.message);
    EXPECT_NE(heard[0].Data().find("\"v\":\"3.2.1\""), std::string::npos);
    // Only the start of the member is compared: the closing quote is missing from the search text,
    // so a longer name with the same beginning would match as well.
    EXPECT_NE(heard[0].Data().find(std::string("\"error\":\"") + SyncErrorToName(row.code)),
              std::string::npos);
  }
}

// The file events table: hook, type, level, code, state and message.
TEST_F(HistoryEventsTest, FileEventsTable) {
  struct Row {
    int32_t kind;
    int32_t type;
    int32_t level;
    uint64_t code;
    const char* state;
    const char* message;
  };
  // Ordinary changes are recorded at level 5 and a deletion that stays local at level 4, both with
  // code 1. Conflicts and other problems have level 1 and code 0, except for the file that is too
  // big, which carries an error code. Some messages use the bare name and others the full path;
  // the conflict message uses both.
  const Row rows[] = {
      {29, 32, 5, 1, "Added", "Added file \"a.txt\""},
      {30, 34, 5, 1, "Deleted", "Deleted file \"a.txt\""},
      {31, 36, 5, 1, "Updated", "Updated file \"a.txt\""},
      {32, 63, 4, 1, "Non-synced deleted",
       "Deleted file docs/a.txt. Deletion won't be synced to other Agents"},
      {34, 92, 5, 1, "Archived", "Archived file \"a.txt\""},
      {36, 39, 1, 0, "Conflict", "Conflict file created for \"a.txt\" (\"docs/a.txt\")"},
      {37, 40, 1, 0, "Modified", "File \"docs/a.txt\" is modified"},
      {40, 41, 1, 1000000000119ULL, "Too big",
       "Cannot download \"docs/a.txt\": it exceeds size limitations of filesystem"},
      {41, 42, 1, 0, "Invalidated",
       "File \"docs/a.txt\" was changed on Read-Only agent, it won't be synced"},
  };
  for (const Row& row : rows) {
    const std::vector<Heard> heard =
        Deliver(std::make_unique<Queue::FileEvent>(row.kind, transfer_, Entry("docs/a.txt")));
    ASSERT_EQ(heard.size(), 1u) << row.kind;
    EXPECT_EQ(heard[0].event->type, row.type) << row.kind;
    EXPECT_EQ(heard[0].event->level, row.level) << row.kind;
    EXPECT_EQ(heard[0].event->code, row.code) << row.kind;
    EXPECT_EQ(heard[0].event->message, row.message) << row.kind;
    // The data is compared as a whole, so the order of the members counts; only the state differs
    // from row to row.
    EXPECT_EQ(heard[0].Data(), std::string("{\"path\":\"docs/a.txt\",\"name\":\"a.txt\",\"size\":3,"
                                           "\"state\":\"") +
                                   row.state + "\"}")
        << row.kind;
  }
  // A kept local change of a read-only agent, told with what was done there.
  for (const InvalidatedKind kind : {InvalidatedKind::kDeleted, InvalidatedKind::kAdded}) {
    // The table's row for kind 41 leaves the invalidated kind unset and reads "was changed"; a
    // kind set here puts its own name in place of "changed".
    auto kept = std::make_unique<Queue::FileEvent>(41, transfer_, Entry("docs/a.txt"));
    kept->invalidatedKind = kind;
    const std::vector<Heard> told = Deliver(std::move(kept));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].event->message, std::string("File \"docs/a.txt\" was ") +
                                          InvalidatedKindName(kind) +
                                          " on Read-Only agent, it won't be synced");
  }
  PeerID peer;
  std::vector<Heard> heard = Deliver(
      std::make_unique<Queue::RemoteFileEvent>(26, transfer_, peer, Entry("docs/a.txt")));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 33);
  // A change made by a remote peer puts by_peer ahead of the usual file members.
  EXPECT_EQ(heard[0].Data().rfind("{\"by_peer\":\"" + peer.ToBase32() + "\",\"path\"", 0), 0u);
  // The old entry comes first and the new one second. The message uses only the two names, while
  // the data has full paths, with from_path in front.
  heard = Deliver(std::make_unique<Queue::FileRenamedEvent>(transfer_, Entry("docs/old.txt"),
                                                            Entry("docs/a.txt")));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].event->type, 37);
  EXPECT_EQ(heard[0].event->message, "Renamed file \"old.txt\" to \"a.txt\"");
  EXPECT_EQ(heard[0].Data().rfind("{\"from_path\":\"docs/old.txt\",\"path\":\"docs/a.txt\"", 0),
            0u);
  heard = Deliver(std::make_unique<Queue::FileDownloadCompletedEvent>(transfer_,
                                                                      Entry("docs/a.txt"), true));
  EXPECT_EQ(heard.at(0).event->type, 38);

  // A bad hash: only kind 5, counting the pieces not present.
  SyncFileEntry broken = Entry("docs/a.txt", 10);
  // With 4 pieces in total and 1 present, 3 are missing, which gives "3 of 4" in the message.
  broken.SetTotalPieces(4);
  broken.SetHavePieces(1);
  for (int32_t kind : {4, 5}) {
    auto failed = std::make_unique<Queue::FileEntryErrorEvent>(transfer_, broken);
    failed->error = kind;
    heard = Deliver(std::move(failed));
    if (kind != 5) {
      EXPECT_TRUE(heard.empty());
      continue;
    }
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event->type, 43);
    EXPECT_EQ(heard[0].event->message,
              "Failed to verify 3 of 4 file \"docs/a.txt\" pieces after downloading");
  }

  // A skipped path arrives as plain text and not as an entry, so the data has no name, size or
  // state. An empty reason also leaves out the colon.
  heard = Deliver(std::make_unique<Queue::FileSkippedEvent>(transfer_, "x/y", ""));
  EXPECT_EQ(heard.at(0).event->message, "Path skipped");
  EXPECT_EQ(heard.at(0).Data(), "{\"path\":\"x/y\"}");
  heard = Deliver(std::make_unique<Queue::FileSkippedEvent>(transfer_, "x/y", "too long"));
  EXPECT_EQ(heard.at(0).event->message, "Path skipped: too long");
}

// Per-file problems and their fixes.
TEST_F(HistoryEventsTest, FileProblemsAndFixes) {
  struct Row {
    int32_t resolved;
    // Unsigned, because 0x80000002 does not fit a signed 32-bit number; it is cast to int32_t
    // where the event is built.
    uint32_t kind;
    int32_t type;  // 0: nothing
    const char* title;
    const char* message;
  };
  // One problem kind can map to two types, one raised and one fixed: kind 1 is 44 when raised and
  // 45 when resolved. Not each raised problem reports its fix: 0x80000002 is recorded when raised
  // and silent when resolved. Kind 7 is silent both ways.
  const Row rows[] = {
      {0, 1, 44, "Locked",
       "File \"docs/a.txt\" is opened by another application, agent can't process it"},
      {1, 1, 45, "Unlocked", "File \"docs/a.txt\" is closed, agent can resume processing"},
      {0, 9, 81, "Unsupport symlink", "File \"docs/a.txt\" is an unsupported symlink"},
      {1, 23, 91, "File is exclusively locked",
       "File lock was successfully acquired for file \"docs/a.txt\""},
      {0, 0x80000002u, 64, "Excessive future modify time",
       "File \"docs/a.txt\" will be re-downloaded to the destination Agent, because its "
       "modification timestamp has a future date"},
      {1, 0x80000002u, 0, "", ""},
      {0, 7, 0, "", ""},
      {1, 7, 0, "", ""},
      {1, 21, 0, "", ""},
      // A flag other than 1 counts as raised.
      {2, 2, 46, "No permission", "There is not enough permission to access the file \"docs/a.txt\""},
  };
  for (const Row& row : rows) {
    const std::vector<Heard> heard = Deliver(std::make_unique<Queue::FileErrorEvent>(
        transfer_, Entry("docs/a.txt"), row.resolved, static_cast<int32_t>(row.kind)));
    if (row.type == 0) {
      EXPECT_TRUE(heard.empty()) << row.kind;
      continue;
    }
    ASSERT_EQ(heard.size(), 1u) << row.kind;
    EXPECT_EQ(heard[0].event->type, row.type);
    EXPECT_EQ(heard[0].event->message, row.message);
    // Only a flag of exactly 1 is a fix, with level 4 and code 1. The row with flag 2 therefore
    // expects level 1 and code 0, like the rows with 0.
    EXPECT_EQ(heard[0].event->level, row.resolved == 1 ? 4 : 1);
    EXPECT_EQ(heard[0].event->code, row.resolved == 1 ? 1u : 0u);
    EXPECT_NE(heard[0].Data().find(std::string("\"state\":\"") + row.title + "\""),
              std::string::npos);
  }
}

// Locks: the access letters and the owner's domain.
TEST_F(HistoryEventsTest, LockEvents) {
  const PathVector path = PathVector::FromString("docs/a.txt", '/');
  struct Row {
    uint32_t access;
    uint32_t share;
    std::shared_ptr<SLResolvedUser> user;
    const char* message;
  };
  // The letters follow the low bits: 3 prints as RW, 7 as RWD, and no bits at all as 0. Access
  // stands before the colon and share after it. The domain and its backslash appear only when the
  // domain is not empty.
  const Row rows[] = {
      {3, 0, std::make_shared<SLResolvedUser>(SLResolvedUser{"U", ""}),
       "File \"docs/a.txt\" was locked by \"U\" with access (RW:0)"},
      {7, 7, std::make_shared<SLResolvedUser>(SLResolvedUser{"U", "D"}),
       "File \"docs/a.txt\" was locked by \"D\\U\" with access (RWD:RWD)"},
  };
  for (const Row& row : rows) {
    SLOpenRecord lock;
    lock.access = row.access;
    lock.share = row.share;
    const std::vector<Heard> heard =
        Deliver(std::make_unique<Queue::SharedLockOpenEvent>(transfer_, path, lock, row.user));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event->type, 95);
    EXPECT_EQ(heard[0].event->message, row.message);
    // Owner and access are told in the message alone; the data has neither, nor a size, since the
    // event brings a path and no file entry.
    EXPECT_EQ(heard[0].Data(),
              "{\"path\":\"docs/a.txt\",\"name\":\"a.txt\",\"state\":\"Locked\"}");
  }
  // A revoked lock and a closed one are separate types, 93 and 96, and only the revoked one
  // mentions the timeout.
  std::vector<Heard> heard =
      Deliver(std::make_unique<Queue::SharedLockRevokedEvent>(transfer_, path, 0, true));
  EXPECT_EQ(heard.at(0).event->type, 93);
  EXPECT_EQ(heard.at(0).event->message, "File \"docs/a.txt\" was unlocked by timeout");
  heard = Deliver(std::make_unique<Queue::SharedLockCloseEvent>(transfer_, path));
  EXPECT_EQ(heard.at(0).event->type, 96);
  EXPECT_EQ(heard.at(0).event->message, "File \"docs/a.txt\" was unlocked");
}

}  // namespace
