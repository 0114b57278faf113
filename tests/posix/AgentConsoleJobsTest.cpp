// The built agent's folders as the test console's policies make them: the
// job list's order and removals, the refusals the console is told of, and
// the folder jobs' creation, conflicts and re-keying.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "fs/util/GuardedFile.h"
#include "orx/ManagedClient.h"
#include "support/AgentStorageTest.h"
#include "support/NobodySwapper.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/TestConsole.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kApproveJobs = R"({"m":"status","subsystem":"auth","status":"approved"})";

class AgentConsoleJobsTest : public AgentStorageTest {
 protected:
  AgentConsoleJobsTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  // extra: members added to sync.conf, each with a leading comma.
  RunningProgram StartAgent(TestConsole& console, const std::string& extra = "") {
    EXPECT_TRUE(console.Started());
    EXPECT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    EXPECT_TRUE(WriteFileText(work_ / "sync.conf", R"({"management_server": {"host": ")" +
                                                       console.Address() + R"("})" + extra + "}"));
    return Start(LogPath(), work_ / "output", {"--config", work_ / "sync.conf"});
  }
  std::string LogPath() const { return work_ / "sync.log"; }
  std::string Log() const { return ReadFileText(LogPath()); }
  bool WaitForLog(const std::string& text) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, std::chrono::seconds(60));
  }
  // The log's lines that hold text, for a failure's message.
  std::string LogLines(const std::string& text) const {
    std::string lines;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) lines += line.substr(0, 300) + "\n";
    }
    return lines;
  }
  std::string Dir(const std::string& name) {
    const std::string path = work_ / name;
    std::filesystem::create_directories(path);
    return path;
  }
  // A python3 expression over the list of every status frame received so
  // far (bound to s, each a dictionary) that must print True.
  bool StatusesSay(const TestConsole& console, const std::string& expression) const {
    std::string frames = "[";
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "status") continue;
      if (frames.size() > 1) frames += ",";
      frames += frame.text;
    }
    frames += "]";
    const ToolResult python =
        RunTool({"python3", "-c",
                 "import json,sys\ns=json.loads(sys.argv[1])\n"
                 "def share(i):\n"
                 "  return [e for m in s for e in m.get('shares',[]) if e.get('id')==i]\n"
                 "def path(i):\n"
                 "  p=[e['path'] for e in share(i) if 'path' in e]\n"
                 "  return p[-1] if p else None\n"
                 "def codes(i):\n"
                 "  return [(x.get('code'),x.get('description')) for e in share(i) for x in "
                 "e.get('errors',[])]\n"
                 "print(" +
                     expression + ")",
                 frames});
    return python.exitCode == 0 && python.output == "True\n";
  }
  bool WaitForStatus(const TestConsole& console, const std::string& expression) {
    return WaitFor([&] { return StatusesSay(console, expression); }, std::chrono::seconds(60));
  }
  static std::string Item(const std::string& id, int jid, const std::string& secret,
                          const std::string& path, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","jid":)" + std::to_string(jid) +
           R"(,"secret":")" + secret + R"(","path":")" + path + "\"" + extra + "}";
  }
  static std::string Policy(int id, const std::string& folders) {
    return R"({"m":"policy","id":)" + std::to_string(id) + R"(,"folders":)" + folders + "}";
  }
  // A race against a local user: D/w, nobody's, holds a folder a (the jobs'
  // folders go below it) and a link l to roots, a 0700 folder of root's; the
  // race exchanges a and l, back and forth.
  struct AncestorSwap {
    std::string w;
    std::string roots;
  };
  // roots is made empty, for the test to fill before GiveAway.
  AncestorSwap PrepareAncestorSwap() {
    EXPECT_EQ(chmod(work_.Path().c_str(), 0711), 0);
    AncestorSwap swap{Dir("D") + "/w", work_ / "roots"};
    EXPECT_TRUE(std::filesystem::create_directories(swap.w + "/a"));
    EXPECT_EQ(chmod(Dir("roots").c_str(), 0700), 0);
    return swap;
  }
  // Puts the link in and gives w, a and the link to nobody.
  static void GiveAway(const AncestorSwap& swap) {
    ASSERT_EQ(symlink(swap.roots.c_str(), (swap.w + "/l").c_str()), 0);
    for (const std::string& path : {swap.w, swap.w + "/a", swap.w + "/l"}) {
      ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path;
    }
  }
  static std::string RootsListing(const AncestorSwap& swap) {
    return RunTool({"sh", "-c",
                    "cd '" + swap.roots + "' && find . -printf '%p %y %m %u %s %T@\\n' | sort"})
        .output;
  }
  // An agent under a console of ConnectedRules, up and told so.
  void WaitConnected(RunningProgram& agent) {
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(WaitForLog("policy[1] applying - old id")) << LogLines("ORX[");
  }
  // The console's first policy, with no items, tells that the agent is
  // connected to it.
  static std::string ConnectedRules() {
    return std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
           Policy(1, R"({"items":[]})") + "]}]}";
  }
  // Policies 2 to rounds + 1, of items(round), one a round while nobody
  // exchanges w/a and w/l, each after 200 more swaps; each applied (and
  // settled(round), when given) before the next. Then the race is stopped and
  // w/a is the folder again; the swaps made.
  long RaceRounds(TestConsole& console, const AncestorSwap& swap, int rounds,
                  const std::function<std::string(int round)>& items,
                  const std::function<bool(int round)>& settled = nullptr) {
    NobodySwapper swapper;
    EXPECT_TRUE(swapper.Start({{swap.w + "/a", swap.w + "/l"}}));
    for (int round = 0; round < rounds; ++round) {
      const long swaps = swapper.Swaps();
      EXPECT_TRUE(WaitFor([&] { return swapper.Swaps() > swaps + 200; }, std::chrono::seconds(30)));
      const int id = round + 2;
      console.Send("[" + Policy(id, R"({"items":[)" + items(round) + "]}") + "]");
      EXPECT_TRUE(WaitForLog("policy[" + std::to_string(id) + "] applying - old id"))
          << LogLines("policy[");
      if (settled) {
        EXPECT_TRUE(WaitFor([&] { return settled(round); }, std::chrono::seconds(60)))
            << "round " << round << "\n"
            << LogLines("TRANSFER[");
      }
    }
    const long swaps = swapper.Stop();
    if (std::filesystem::is_symlink(swap.w + "/a")) {
      EXPECT_EQ(renameat2(AT_FDCWD, (swap.w + "/a").c_str(), AT_FDCWD, (swap.w + "/l").c_str(),
                          RENAME_EXCHANGE),
                0);
    }
    return swaps;
  }
  // The position of a folder's info line in the log (npos when absent).
  size_t InfoLine(const std::string& path) const { return Log().find("path: \"" + path + "\""); }
};

TEST_F(AgentConsoleJobsTest, TheJobListMakesOrdersRefusesAndRemovesFolders) {
  const std::string secretA = SyncSecret::GenerateNew().Text();
  const std::string secretB = SyncSecret::GenerateNew().Text();
  const std::string secretC = SyncSecret::GenerateNew().Text();
  const std::string secretD = SyncSecret::GenerateNew().Text();
  const std::string a = Dir("a");
  const std::string b = Dir("b");
  const std::string c = Dir("c");
  const std::string first =
      Policy(1, R"({"items":[)" + Item("A", 5, secretA, a) + "," + Item("B", 2, secretB, b) + "," +
                    Item("C", 5, secretC, c) + "," +
                    // A cache job needs a file policy: nothing is made.
                    Item("D", 7, secretD, Dir("d"), R"(,"type":"cache")") + "," +
                    Item("E", 8, "not a secret", Dir("e")) + "]}");
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," + first +
                      "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForStatus(
      console, "path('A')=='" + a + "' and path('B')=='" + b + "' and path('C')=='" + c + "'"))
      << Log().substr(0, 0);
  // Ordered by jid, equal ones as listed: B, A, C.
  EXPECT_LT(InfoLine(b), InfoLine(a));
  EXPECT_LT(InfoLine(a), InfoLine(c));
  EXPECT_TRUE(StatusesSay(console, "path('D') is None"));
  // The invalid secret is reported for its job, not only logged.
  EXPECT_TRUE(WaitForStatus(console, "'SE_SM_INVALID_SECRET' in [x[0] for x in codes('E')]"));
  ASSERT_TRUE(WaitForLog("policy[1] applying - Folders applying status: 3"));

  // A new job at A's path conflicts with A and is not made.
  const std::string secretF = SyncSecret::GenerateNew().Text();
  console.Send("[" +
               Policy(2, R"({"items":[)" + Item("A", 5, secretA, a) + "," +
                             Item("B", 2, secretB, b) + "," + Item("C", 5, secretC, c) + "," +
                             Item("F", 9, secretF, a) + "]}") +
               "]");
  ASSERT_TRUE(
      WaitForStatus(console,
                    "any(x[0]=='SE_SM_DUPLICATE_FOLDER' and x[1].endswith('Conflicting job: A') "
                    "for x in codes('F'))"));
  EXPECT_TRUE(StatusesSay(console, "path('F') is None"));

  // Without "items" nothing is removed.
  console.Send("[" + Policy(3, R"({"extra_folders":"remove_from_disk"})") + "]");
  ASSERT_TRUE(WaitForLog("folders section without items, nothing removed"));
  ASSERT_TRUE(WaitForLog("policy[3] applying - old id"));
  EXPECT_EQ(Log().find("that the policy no longer names"), std::string::npos);

  // "keep" keeps what the list leaves out; otherwise it goes, its files
  // stay.
  ASSERT_TRUE(WriteFileText(b + "/kept.txt", "kept"));
  console.Send("[" +
               Policy(4, R"({"extra_folders":"keep","items":[)" + Item("A", 5, secretA, a) + "]}") +
               "]");
  ASSERT_TRUE(WaitForLog("policy[4] applying - old id"));
  EXPECT_EQ(Log().find("that the policy no longer names"), std::string::npos);
  console.Send("[" + Policy(5, R"({"items":[)" + Item("A", 5, secretA, a) + "]}") + "]");
  ASSERT_TRUE(WaitForLog("removing folder B that the policy no longer names"));
  ASSERT_TRUE(WaitForLog("removing folder C that the policy no longer names"));
  ASSERT_TRUE(WaitForLog("policy[5] applying - old id"));
  EXPECT_EQ(ReadFileText(b + "/kept.txt"), "kept");
  EXPECT_EQ(Log().find("removing folder A "), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos);
}

TEST_F(AgentConsoleJobsTest, TransferItemsBecomeMastersSlavesAndScriptJobsWithMacrosAsEnvironment) {
  const std::string writer = SyncSecret::GenerateNew().Text();
  const std::string reader = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2)
                                 ->GetSecret()
                                 ->DeriveReadOnly()
                                 .Text();
  const std::string scriptSecret = SyncSecret::GenerateNew().Text();
  const std::string source = Dir("source");
  ASSERT_TRUE(WriteFileText(source + "/one.txt", "one"));
  const std::string target = Dir("target");
  const std::string scripted = Dir("scripted");
  const std::string seen = work_ / "seen.txt";
  // The tag's value would run a command if it were spliced into the
  // script's text; as an environment variable it is only text.
  const std::string script = R"(printf %s \"$TAG_EVIL $JOB_ROLE $JOB_NAME\" > )" + seen;
  const std::string tags =
      R"("tags":[{"name":"EVIL","value":"$(touch )" + scripted + R"x(/pwned)"}])x";
  const std::string policy =
      R"({"m":"policy","id":2,)" + tags + R"(,"folders":{"items":[)" +
      Item("M", 1, writer, source, R"(,"type":"transfer")") + "," +
      Item("S", 2, reader, target, R"(,"type":"transfer")") + "," +
      Item("U", 3, SyncSecret::GenerateNew().Text(), "%USERDEFINED%", R"(,"type":"transfer")") +
      "," +
      Item("X", 4, scriptSecret, scripted,
           R"(,"type":"script","pre_command":{"linux":{"script":")" + script +
               R"(","shell":"/bin/sh","ext":"sh"}})") +
      "]}}";
  // The tags come first: a policy applies its tags after its jobs.
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs +
                      R"(,{"m":"policy","id":1,)" + tags + "}]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("tags"));
  ASSERT_TRUE(WaitForLog("policy[1] applying - old id"));
  console.Send("[" + policy + "]");
  ASSERT_TRUE(
      WaitForStatus(console, "path('M')=='" + source + "' and path('S')=='" + target + "'"));
  EXPECT_TRUE(StatusesSay(console,
                          "any(x[1]=='Macro %USERDEFINED% is not supported' "
                          "for x in codes('U'))"));
  EXPECT_TRUE(StatusesSay(console, "path('U') is None"));
  EXPECT_TRUE(WaitForLog("job info - id: M, access: rw"));
  EXPECT_TRUE(WaitForLog("job info - id: S, access: ro"));
  // The script job ran its script with the macros in its environment.
  ASSERT_TRUE(WaitFor([&] { return !ReadFileText(seen).empty(); }, std::chrono::seconds(60)))
      << LogLines("TRANSFER[") << LogLines("script") << LogLines("Script");
  EXPECT_EQ(ReadFileText(seen), "$(touch " + scripted + "/pwned) SCRIPT X");
  EXPECT_FALSE(std::filesystem::exists(scripted + "/pwned"));
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos);
}

TEST_F(AgentConsoleJobsTest, AVanishedTransferJobEndsWhileAVanishedFolderGoes) {
  const std::string source = Dir("source");
  ASSERT_TRUE(WriteFileText(source + "/one.txt", "one"));
  const std::string folder = Dir("folder");
  TestConsole console(
      std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
      Policy(1,
             R"({"items":[)" +
                 Item("M", 1, SyncSecret::GenerateNew().Text(), source, R"(,"type":"transfer")") +
                 "," + Item("F", 2, SyncSecret::GenerateNew().Text(), folder) + "]}") +
      "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(
      WaitForStatus(console, "path('M')=='" + source + "' and path('F')=='" + folder + "'"));
  // keep_expired_transfer_num is above 0 by default.
  console.Send("[" + Policy(2, R"({"items":[]})") + "]");
  ASSERT_TRUE(WaitForLog("removing folder F that the policy no longer names"));
  ASSERT_TRUE(WaitForLog("to \"EXPIRED\"")) << LogLines("TRANSFER[");
  EXPECT_EQ(Log().find("removing folder M "), std::string::npos);
  EXPECT_EQ(ReadFileText(source + "/one.txt"), "one");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// A transfer job the console made is restored from sync.dat at the next
// start, and the policy applied again finds it by the console's job id: no
// second job of the share is made beside it at the same path.
TEST_F(AgentConsoleJobsTest, ARestoredTransferJobIsTheConsolesJobAgain) {
  const std::string reader = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2)
                                 ->GetSecret()
                                 ->DeriveReadOnly()
                                 .Text();
  const std::string target = Dir("target");
  TestConsole console(
      std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
      Policy(1, R"({"items":[)" + Item("S", 2, reader, target, R"(,"type":"transfer")") + "]}") +
      "]}]}");
  const auto transferRecords = [&] {
    BencEntity state(BENC_DICT);
    LoadGuardedBencodedFile(StoragePath("sync.dat"), state);
    size_t count = 0;
    for (const char* key : {"transfer_jobs"}) {
      const BencEntity* list = state.AsDict().Find(key);
      if (list == nullptr || !list->IsList()) continue;
      for (const BencEntity& record : list->GetVectorUnchecked()) {
        count += record.IsDict() && record.AsDict().GetString("job_id") == "S" ? 1 : 0;
      }
    }
    return count;
  };
  for (int start = 1; start <= 2; ++start) {
    std::filesystem::remove(LogPath());
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(WaitForLog("job info - id: S, access: ro"));
    ASSERT_TRUE(WaitForLog("policy[1] applying - old id"));
    EXPECT_EQ(Log().find("Add new transfer") != std::string::npos, start == 1)
        << "start " << start << "\n"
        << LogLines("ORX[");
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_EQ(transferRecords(), 1u) << "start " << start;
  }
}

// A console's slave job writes what it receives into its destination and
// cleans it of what the job lacks: the storage folder, a place inside it or
// one that holds it, also through a link, is refused for its job with the
// reason, and nothing is made there; a destination of its own is taken.
TEST_F(AgentConsoleJobsTest, NoSlaveJobReceivesInOrAroundTheStorageFolder) {
  const auto reader = [] {
    return FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2)
        ->GetSecret()
        ->DeriveReadOnly()
        .Text();
  };
  const std::string link = work_ / "link-to-storage";
  ASSERT_EQ(symlink(storage_.c_str(), link.c_str()), 0);
  const std::string parent = storage_.substr(0, storage_.rfind('/'));
  const std::vector<std::string> refused = {storage_, StoragePath("inside"), parent, link,
                                            link + "/inside"};
  const std::string own = work_ / "own-destination";
  std::string items = Item("OWN", 1, reader(), own, R"(,"type":"transfer")");
  for (size_t i = 0; i < refused.size(); ++i) {
    items += "," + Item("R" + std::to_string(i), 2 + static_cast<int>(i), reader(), refused[i],
                        R"(,"type":"transfer")");
  }
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      Policy(1, R"({"items":[)" + items + "]}") + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForStatus(console, "path('OWN')=='" + own + "'")) << LogLines("ORX[");
  for (size_t i = 0; i < refused.size(); ++i) {
    const std::string id = "'R" + std::to_string(i) + "'";
    EXPECT_TRUE(WaitForStatus(console, "'SE_FS_RESTRICTED_AREA' in [x[0] for x in codes(" + id +
                                           ")] and path(" + id + ") is None"))
        << refused[i] << "\n"
        << LogLines("destination");
  }
  for (const std::string& path : {StoragePath(".sync"), StoragePath("inside"), parent + "/.sync"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << path;
  }
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// A console transfer job writes its events log under events/<name>/ in
// hourly files of " | "-separated lines, and its end zips every file of the
// job, one entry each, leaving no text behind.
TEST_F(AgentConsoleJobsTest, AConsoleJobWritesItsEventsLogAndItsEndZipsIt) {
  const std::string source = Dir("source");
  ASSERT_TRUE(WriteFileText(source + "/one.txt", "one"));
  const std::string item = R"({"id":"J","name":"N","jid":1,"type":"transfer","secret":")" +
                           SyncSecret::GenerateNew().Text() + R"(","path":")" + source + "\"}";
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      Policy(1, R"({"items":[)" + item + "]}") + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForStatus(console, "path('J')=='" + source + "'"));
  const std::string folder = StoragePath("events/N");
  const auto files = [&](const std::string& pattern) {
    return RunTool({"sh", "-c",
                    "cd " + ShellQuoted(folder) + " 2>/dev/null && ls " + pattern + " 2>/dev/null"})
        .output;
  };
  ASSERT_TRUE(
      WaitFor([&] { return !files("events_log_J_*.txt").empty(); }, std::chrono::seconds(60)))
      << LogLines("TransferEventHandler");
  const std::string name =
      files("events_log_J_*.txt").substr(0, files("events_log_J_*.txt").find('\n'));
  // The hour start in the name, and every line in the layout.
  const ToolResult layout =
      RunTool({"python3", "-c",
               "import re,sys,time\n"
               "name,text=sys.argv[1],open(sys.argv[2]).read()\n"
               "hour=int(re.fullmatch(r'events_log_J_(\\d+)\\.txt',name).group(1))\n"
               "ok=hour%3600==0 and abs(time.time()-hour)<7200 and text.endswith('\\n') and all(\n"
               "  re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\| "
               "(ERR|WRN|INF|TRC|FEV)"
               " \\| [^|]* \\| [^|]* \\| .* \\| \\{.*\\}',line) for line in text.splitlines())\n"
               "print(ok)",
               name, folder + "/" + name});
  EXPECT_EQ(layout.output, "True\n") << ReadFileText(folder + "/" + name);

  console.Send("[" + Policy(2, R"({"items":[]})") + "]");
  ASSERT_TRUE(WaitForLog("to \"EXPIRED\""));
  ASSERT_TRUE(WaitFor([&] { return files("*.txt").empty() && !files("*.zip").empty(); },
                      std::chrono::seconds(60)))
      << files("*");
  std::istringstream zips(files("*.zip"));
  for (std::string zip; std::getline(zips, zip);) {
    SCOPED_TRACE(zip);
    const ToolResult entries = RunTool(
        {"python3", "-c", "import zipfile,sys\nprint(zipfile.ZipFile(sys.argv[1]).namelist())",
         folder + "/" + zip});
    const std::string text = zip.substr(0, zip.find(".txt") + 4);
    EXPECT_EQ(entries.output, "['" + text + "']\n");
    EXPECT_EQ(text.rfind("events_log_J_", 0), 0u);
  }
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// The console's events: "transfer_completed" completes a transfer job and
// nothing else; "scanTransferPath" scans a folder or a path inside it and
// tells an open folder-scan feed at once, while a path that leaves the
// folder, and every event of the wrong kind or name, does nothing.
TEST_F(AgentConsoleJobsTest, ConsoleEventsCompleteJobsAndScanOnlyInsideTheirFolder) {
  const std::string source = Dir("source");
  ASSERT_TRUE(WriteFileText(source + "/one.txt", "one"));
  const std::string folder = Dir("folder");
  std::filesystem::create_directories(folder + "/sub");
  ASSERT_TRUE(WriteFileText(folder + "/sub/two.txt", "two"));
  TestConsole console(
      std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
      Policy(1,
             R"({"items":[)" +
                 Item("M", 1, SyncSecret::GenerateNew().Text(), source, R"(,"type":"transfer")") +
                 "," + Item("F", 2, SyncSecret::GenerateNew().Text(), folder) + "]}") +
      "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(
      WaitForStatus(console, "path('M')=='" + source + "' and path('F')=='" + folder + "'"));
  ASSERT_TRUE(WaitForLog("to \"SEEDING\"")) << LogLines("TRANSFER[");
  const auto scans = [&] {
    size_t count = 0;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "scans" && frame.text.find("\"source\":\"sc\"") != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  // A feed that would send only once in the test's time without the events.
  console.Send(R"([{"m":"action","action":"sendFolderScanStats","token":"f","source":"sc",)"
               R"("folderId":"2","interval":3600,"duration":3600}])");
  ASSERT_TRUE(WaitFor([&] { return scans() == 1; }, std::chrono::seconds(60)));

  const auto event = [](const std::string& name, const std::string& id,
                        const std::string& more = "") {
    return R"({"m":"event","event":")" + name + R"(","id":")" + id + "\"" + more + "}";
  };
  // Refused, in order, then one that is taken: the refusals all came first.
  console.Send("[" + event("transfer_completed", "F") + "," +
               event("transfer_completed", "nobody") + "," +
               event("scanTransferPath", "M", R"(,"path":"")") + "," +
               event("scanTransferPath", "F", R"(,"path":"../x")") + "," +
               event("scanTransferPath", "F", R"(,"path":"sub/../../x")") + "," +
               event("scanTransferPath", "F", R"(,"path":")" + folder + "/sub\"") + "," +
               event("scanTransferPath", "F", R"(,"path":"/etc")") + "," +
               event("noSuchEvent", "F") + "," + R"({"m":"event","id":"F"})" + "," +
               event("scanTransferPath", "F", R"(,"path":"./sub//")") + "]");
  ASSERT_TRUE(WaitForLog("force scan for path \"sub\""));
  ASSERT_TRUE(WaitFor([&] { return scans() == 2; }, std::chrono::seconds(60)));
  std::string log = Log();
  EXPECT_NE(log.find("event \"transfer_completed\" names no transfer job: F"), std::string::npos);
  EXPECT_NE(log.find("event \"transfer_completed\" names no transfer job: nobody"),
            std::string::npos);
  EXPECT_NE(log.find("event \"scanTransferPath\" names no folder with files: M"),
            std::string::npos);
  for (const std::string& path :
       {std::string("../x"), std::string("sub/../../x"), folder + "/sub", std::string("/etc")}) {
    SCOPED_TRACE(path);
    EXPECT_NE(log.find("of folder F: path \"" + path + "\" is not inside it"), std::string::npos);
    EXPECT_EQ(log.find("force scan for path \"" + path + "\""), std::string::npos);
  }
  EXPECT_NE(log.find("unknown event \"noSuchEvent\""), std::string::npos);
  EXPECT_EQ(log.find("\"EXECUTING_COMPLETE_SCRIPT\""), std::string::npos);
  EXPECT_EQ(ReadFileText(folder + "/sub/two.txt"), "two");

  // The whole folder.
  console.Send("[" + event("scanTransferPath", "F", R"(,"path":"")") + "]");
  ASSERT_TRUE(WaitForLog("force scan for path \"\""));
  ASSERT_TRUE(WaitFor([&] { return scans() == 3; }, std::chrono::seconds(60)));

  // The job completes; the folder is still there.
  console.Send("[" + event("transfer_completed", "M") + "]");
  ASSERT_TRUE(WaitForLog("from \"SEEDING\" to \"EXECUTING_COMPLETE_SCRIPT\""))
      << LogLines("TRANSFER[");
  ASSERT_TRUE(WaitForLog("to \"COMPLETED\"")) << LogLines("TRANSFER[");
  EXPECT_EQ(ReadFileText(source + "/one.txt"), "one");
  log = Log();
  EXPECT_EQ(log.find("removing folder F "), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentConsoleJobsTest, AFolderJobReKeysInPlaceOrIsMadeAnewForAnotherShareKeepingItsFiles) {
  const Secrets::String writer = SyncSecret::GenerateNew();
  const std::string reader =
      FolderKey::FromSecretString(writer, 2)->GetSecret()->DeriveReadOnly().Text();
  const std::string other = SyncSecret::GenerateNew().Text();
  const std::string path = Dir("r");
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      Policy(1, R"({"items":[)" + Item("R", 1, reader, path) + "]}") + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForStatus(console, "path('R')=='" + path + "'"));
  ASSERT_TRUE(WriteFileText(path + "/data.txt", "data"));
  const ToolResult before = RunTool({"sha1sum", path + "/data.txt"});

  // The same share with write access: the folder takes the key in place.
  console.Send("[" + Policy(2, R"({"items":[)" + Item("R", 1, writer.Text(), path) + "]}") + "]");
  ASSERT_TRUE(WaitForLog("change folder permissions from 2 to 1")) << LogLines("ORX[CONNECTED]");
  ASSERT_TRUE(WaitForLog("policy[2] applying - Folders applying status: 2"));
  EXPECT_EQ(Log().find("recreate folder"), std::string::npos);

  // Another share: the folder goes, its files stay, and a new one is made
  // at the same path.
  console.Send("[" + Policy(3, R"({"items":[)" + Item("R", 1, other, path) + "]}") + "]");
  ASSERT_TRUE(WaitForLog("recreate folder, old permissions: 1, new permissions: 1"))
      << LogLines("ORX[CONNECTED]");
  ASSERT_TRUE(WaitForLog("policy[3] applying - Folders applying status: 2"))
      << LogLines("policy[3]") << LogLines("folder");
  EXPECT_EQ(RunTool({"sha1sum", path + "/data.txt"}).output, before.output);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos);
}

TEST_F(AgentConsoleJobsTest, CommandRequestsWaitForTheirJobAndRepeatsComeFromTheCache) {
  const std::string workflow = R"({"m":"policy","id":1,"folders":{"items":[{"id":"W","name":"W",)"
                               R"("type":"workflowJob","workflowRunId":"run1","secret":")" +
                               SyncSecret::GenerateNew().Text() + R"("}]}})";
  const std::string cancel =
      R"({"m":"marlundCpu","id":{"job":"run1","n":1},"cmd":"cancel","cancel":[]})";
  // The request comes before the policy that makes its job.
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      cancel + "," + workflow + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("Request queued and will be executed on policy arrival"));
  ASSERT_TRUE(console.WaitForReceived("marlundCpu"));
  EXPECT_TRUE(StatusesSay(console, "True"));
  const std::string expected = R"({"m":"marlundCpu","reqId":{"job":"run1","n":1},"value":"ok"})";
  const auto replies = [&] {
    std::vector<std::string> texts;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "marlundCpu") continue;
      const ToolResult python =
          RunTool({"python3", "-c",
                   "import json,sys\nm=json.loads(sys.argv[1])\nm.pop('ts',None)\n"
                   "print(json.dumps(m,sort_keys=True,separators=(',',':')))",
                   frame.text});
      texts.push_back(python.output.substr(0, python.output.size() - 1));
    }
    return texts;
  };
  EXPECT_EQ(replies(), std::vector<std::string>{expected});

  // Asked again: the reply comes from the cache.
  console.Send("[" + cancel + "]");
  ASSERT_TRUE(WaitForLog("Request completed from cache"));
  ASSERT_TRUE(console.WaitForReceived("marlundCpu", 2));
  EXPECT_EQ(replies(), (std::vector<std::string>{expected, expected}));

  // Refusals: logged, never answered; a malformed cancel is answered with
  // its error.
  console.Send(R"([{"m":"marlundCpu","id":"x","cmd":"cancel"},)"
               R"({"m":"marlundCpu","id":{"job":"run1","n":2},"cmd":"runFunction"},)"
               R"({"m":"marlundCpu","id":{"job":"run1","n":3},"cmd":"cancel","cancel":"x"}])");
  ASSERT_TRUE(WaitForLog("MarlundCPU: error processing command: missing request id"));
  ASSERT_TRUE(WaitForLog("MarlundCPU: error processing command: unknown command `runFunction`"));
  ASSERT_TRUE(console.WaitForReceived("marlundCpu", 3));
  EXPECT_EQ(replies().back(),
            R"({"error":"cancel function is incorrectly formatted","m":"marlundCpu",)"
            R"("reqId":{"job":"run1","n":3}})");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// The send commands on a built agent: a command-processor folder made for a
// "workflowTransfer" policy, its tree hash once indexed, the refusals of a
// location in, at or around the storage folder and of an ordinary folder's secret, and
// "stopsending" removing the folder and keeping its files; the folder keeps
// its kind across a restart.
TEST_F(AgentConsoleJobsTest, SendFilesAnswersTheIndexedHashAndStopSendingRemovesTheFolder) {
  const std::string rw = SyncSecret::GenerateNew().Text();
  const std::string plain = SyncSecret::GenerateNew().Text();
  const std::string location = Dir("outbox");
  ASSERT_TRUE(WriteFileText(location + "/a.txt", "alpha"));
  ASSERT_TRUE(WriteFileText(location + "/b.txt", "beta"));
  const std::string ordinary = Dir("ordinary");
  const std::string policy =
      Policy(1, R"({"items":[{"id":"W","name":"W","jid":1,"type":"workflowJob",)"
                R"("workflowRunId":"run1","secret":")" +
                    SyncSecret::GenerateNew().Text() +
                    R"("},{"id":"T","name":"T","jid":2,"type":"workflowTransfer",)"
                    R"("workflowTransferId":"W","secret":")" +
                    rw + R"("},)" + Item("P", 3, plain, ordinary) + "]}");
  const auto request = [&](int n, const std::string& secret, const std::string& where,
                           const char* cmd = "sendfiles") {
    return std::string(R"({"m":"marlundCpu","id":{"job":"run1","n":)") + std::to_string(n) +
           R"(},"cmd":")" + cmd + R"(","opts":{"rw_secret":")" + secret + R"(","location":")" +
           where + R"("}})";
  };
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      policy + "]}]}");
  const auto reply = [&](int n) {
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "marlundCpu" &&
          frame.text.find(R"("reqId":{"job":"run1","n":)" + std::to_string(n) + "}") !=
              std::string::npos) {
        return frame.text;
      }
    }
    return std::string();
  };
  // The console sends on its newest link, which a network reload at the
  // agent's start may replace: a request goes again until it is answered
  // (a repeat is skipped while it runs and answered from the cache after).
  const auto ask = [&](const std::string& frame, int n) {
    return WaitFor(
        [&] {
          console.Send("[" + frame + "]");
          return WaitFor([&] { return !reply(n).empty(); }, std::chrono::seconds(5));
        },
        std::chrono::seconds(120));
  };
  const auto value = [](const std::string& text) {
    const size_t at = text.find("\"value\":");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('}', at) - at);
  };
  {
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
    ASSERT_TRUE(ask(request(1, rw, location), 1)) << LogLines("MCPU") << LogLines("MarlundCPU");
    // Answered only once indexed: the tree hash of two files, upper-case hex.
    const ToolResult hash = RunTool({"python3", "-c",
                                     "import json,sys,re\nv=json.loads(sys.argv[1])['value']\n"
                                     "print(bool(re.fullmatch('[0-9A-F]{40,}',v)))",
                                     reply(1)});
    EXPECT_EQ(hash.output, "True\n") << reply(1);

    // The agent's own storage is no place for a console folder, and an
    // ordinary folder of the policy is none of the command processor's.
    ASSERT_TRUE(ask(request(2, rw, StoragePath("inside")), 2));
    ASSERT_TRUE(ask(request(3, plain, ordinary), 3));
    EXPECT_NE(reply(2).find(R"("error":"Location is not allowed: )" + StoragePath("inside")),
              std::string::npos)
        << reply(2);
    // Nor the storage folder itself or a folder that holds it: such a
    // location would send the storage folder's files.
    const std::vector<std::string> holding = {storage_, storage_.substr(0, storage_.rfind('/'))};
    for (size_t i = 0; i < holding.size(); ++i) {
      const int n = 11 + static_cast<int>(i);
      ASSERT_TRUE(ask(request(n, rw, holding[i]), n)) << holding[i];
      EXPECT_NE(reply(n).find(R"("error":"Location is not allowed: )" + holding[i]),
                std::string::npos)
          << reply(n);
    }
    EXPECT_NE(reply(3).find(R"("error":"Folder of this secret is not a command-processor folder")"),
              std::string::npos)
        << reply(3);
    // The folder stays after its reply, stored as a command-processor folder.
    EXPECT_EQ(agent.Stop(), 0);
  }
  const ToolResult stored =
      RunTool({"python3", "-c",
               "import sys\nd=open(sys.argv[1],'rb').read()\nprint(d.count(b'11:folder_typei1e'))",
               StoragePath("sync.dat")});
  EXPECT_EQ(stored.output, "1\n");

  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = Log();
        return log.find("MCPU Job=run1 created") != log.rfind("MCPU Job=run1 created");
      },
      std::chrono::seconds(60)));
  // Loaded again as one, its last hash is unknown after the restart: the
  // next send answers with the same hash again.
  ASSERT_TRUE(ask(request(4, rw, location), 4));
  EXPECT_EQ(value(reply(4)), value(reply(1))) << reply(4);

  // One more send of the unchanged folder waits; "stopsending" of another
  // location finds nothing, of its location ends it (no reply of its own)
  // and removes the folder, whose files stay.
  const std::string sums = RunTool({"sha1sum", location + "/a.txt", location + "/b.txt"}).output;
  const auto queued = [&] {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find("MCPU Job=run1 request queued for execution");
         at != std::string::npos;
         at = log.find("MCPU Job=run1 request queued for execution", at + 1)) {
      ++count;
    }
    return count;
  };
  const size_t before = queued();
  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send("[" + request(8, rw, location) + "]");
        return WaitFor([&] { return queued() > before; }, std::chrono::seconds(5));
      },
      std::chrono::seconds(120)));
  ASSERT_TRUE(ask(request(5, rw, location + "x", "stopsending"), 5));
  ASSERT_TRUE(ask(request(6, rw, location, "stopsending"), 6));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 removing folder id="));
  ASSERT_TRUE(ask(request(7, rw, location, "stopsending"), 7));
  EXPECT_NE(reply(5).find(R"("error":"no send operation in progress")"), std::string::npos)
      << reply(5);
  EXPECT_NE(reply(6).find(R"("value":{"stoppedSend":{"job":"run1","n":8}})"), std::string::npos)
      << reply(6);
  EXPECT_NE(reply(7).find(R"("error":"no send operation in progress")"), std::string::npos)
      << reply(7);
  EXPECT_TRUE(reply(8).empty()) << reply(8);
  EXPECT_EQ(RunTool({"sha1sum", location + "/a.txt", location + "/b.txt"}).output, sums);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// Under restricted access every console path, a folder job's or a command
// folder's, stays inside the folders storage; "%USERDEFINED%" is a path the
// agent remembers for the job, never one the console names.
TEST_F(AgentConsoleJobsTest, RestrictedAccessKeepsConsolePathsInTheFoldersStorage) {
  const std::string storage = Dir("folders");
  const std::string outside = Dir("outside");
  const std::string rw = SyncSecret::GenerateNew().Text();
  const std::string secretH = SyncSecret::GenerateNew().Text();
  const std::string secretO = SyncSecret::GenerateNew().Text();
  const std::string secretS = SyncSecret::GenerateNew().Text();
  const std::string secretU = SyncSecret::GenerateNew().Text();
  const std::string policy =
      Policy(1, R"({"items":[{"id":"W","name":"W","jid":1,"type":"workflowJob",)"
                R"("workflowRunId":"run1","secret":")" +
                    SyncSecret::GenerateNew().Text() +
                    R"("},{"id":"T","name":"T","jid":2,"type":"workflowTransfer",)"
                    R"("workflowTransferId":"W","secret":")" +
                    rw + R"("},)" + Item("H", 3, secretH, "%HOME%/x") + "," +
                    Item("O", 4, secretO, outside + "/o") + "," +
                    Item("S", 5, secretS, "%FOLDERS_STORAGE%/s") + "," +
                    Item("U", 6, secretU, "%USERDEFINED%") + "]}");
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      policy + "]}]}");
  RunningProgram agent = StartAgent(console, R"(,"mc_restricted_access": true,)"
                                             R"("folders_storage_path": ")" +
                                                 storage + "\"");
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForStatus(console, "path('S')=='" + storage + "/s'")) << LogLines("ORX");
  const std::string onlyStorage = "Only %FOLDERS_STORAGE% location is allowed by policy";
  for (const char* job : {"H", "U"}) {
    EXPECT_TRUE(WaitForStatus(
        console, std::string("'") + onlyStorage + "' in [x[1] for x in codes('" + job + "')]"))
        << job;
  }
  EXPECT_TRUE(WaitForStatus(console, "path('O') is None and codes('O')!=[]"));
  EXPECT_FALSE(std::filesystem::exists(outside + "/o"));

  // A command folder outside the folders storage is refused, inside it is
  // made.
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  const auto request = [](int n, const std::string& secret, const std::string& where) {
    return std::string(R"({"m":"marlundCpu","id":{"job":"run1","n":)") + std::to_string(n) +
           R"(},"cmd":"sendfiles","opts":{"rw_secret":")" + secret + R"(","location":")" + where +
           R"("}})";
  };
  const auto reply = [&](int n) {
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "marlundCpu" &&
          frame.text.find(R"("reqId":{"job":"run1","n":)" + std::to_string(n) + "}") !=
              std::string::npos) {
        return frame.text;
      }
    }
    return std::string();
  };
  const auto ask = [&](const std::string& frame, int n) {
    return WaitFor(
        [&] {
          console.Send("[" + frame + "]");
          return WaitFor([&] { return !reply(n).empty(); }, std::chrono::seconds(5));
        },
        std::chrono::seconds(120));
  };
  ASSERT_TRUE(WriteFileText(outside + "/a.txt", "alpha"));
  ASSERT_TRUE(ask(request(1, rw, outside), 1)) << LogLines("MCPU");
  EXPECT_NE(reply(1).find(R"("error":"Location is not allowed: )" + outside + "\""),
            std::string::npos)
      << reply(1);
  EXPECT_FALSE(std::filesystem::exists(outside + "/.sync")) << reply(1);
  const std::string inside = Dir("folders/outbox");
  ASSERT_TRUE(WriteFileText(inside + "/a.txt", "alpha"));
  ASSERT_TRUE(ask(request(2, rw, inside), 2)) << LogLines("MCPU");
  EXPECT_NE(reply(2).find(R"("value":")"), std::string::npos) << reply(2);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// "%USERDEFINED%" stands for a path the user chose on this agent for the
// job; the console cannot name one.
TEST_F(AgentConsoleJobsTest, UserDefinedPathsWithoutAPathChosenHereAreRefused) {
  const std::string secretR = SyncSecret::GenerateNew().Text();
  const std::string secretU = SyncSecret::GenerateNew().Text();
  const std::string kept = Dir("kept");
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      Policy(1, R"({"items":[)" + Item("R", 5, secretR, kept) + "," +
                                    Item("U", 6, secretU, "%USERDEFINED%") + "]}") +
                      "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForStatus(console, "path('R')=='" + kept + "'"));
  // Nothing is remembered for a new job.
  EXPECT_TRUE(WaitForStatus(
      console, "'Macro %USERDEFINED% is not supported' in [x[1] for x in codes('U')]"));
  EXPECT_TRUE(StatusesSay(console, "path('U') is None"));

  // Nor for a folder at a path the console gave: the job is told so, and
  // its folder stays where it is, neither moved nor removed.
  ASSERT_TRUE(WriteFileText(kept + "/kept.txt", "kept"));
  console.Send("[" +
               Policy(2, R"({"items":[)" + Item("R", 5, secretR, "%USERDEFINED%") + "," +
                             Item("U", 6, secretU, "%USERDEFINED%") + "]}") +
               "]");
  ASSERT_TRUE(WaitForLog("policy[2] applying - old id"));
  EXPECT_TRUE(WaitForStatus(
      console, "'Macro %USERDEFINED% is not supported' in [x[1] for x in codes('R')]"));
  EXPECT_TRUE(StatusesSay(console, "path('R')=='" + kept + "'"));
  EXPECT_EQ(Log().find("removing folder R "), std::string::npos);
  EXPECT_EQ(ReadFileText(kept + "/kept.txt"), "kept");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// A path the user chose on this agent for a job, kept in sync.dat, is where
// the console's "%USERDEFINED%" folder job goes, at its first policy and at
// the next one alike.
TEST_F(AgentConsoleJobsTest, AUserDefinedPathChosenHereIsWhereTheJobGoes) {
  const std::string chosen = Dir("chosen");
  ASSERT_TRUE(WriteFileText(chosen + "/mine.txt", "mine"));
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      Policy(1, R"({"items":[]})") + "]}]}");
  {
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(WaitForLog("policy[1] applying - old id"));
    EXPECT_EQ(agent.Stop(), 0);
  }
  BencEntity state(BENC_DICT);
  ASSERT_LT(LoadGuardedBencodedFile(StoragePath("sync.dat"), state), kGuardedNoFile);
  BencEntity* orx = state.AsDict().Find("ORX");
  ASSERT_TRUE(orx != nullptr && orx->IsDict());
  BencEntity* context = orx->AsDict().Find("context");
  ASSERT_TRUE(context != nullptr && context->IsDict());
  BencodedDict& path = *context->AsDict().InsertList("custom_paths")->AsList().AppendDict();
  path.InsertInt64("jid", 7);
  path.InsertString("path", chosen);
  path.InsertInt64("tid", 0);
  // Seen in use now: an older one would be forgotten at the first upkeep.
  path.InsertInt64("active_time", static_cast<int64_t>(time(nullptr)));
  ASSERT_TRUE(WriteGuardedBencodedInPlace(StoragePath("sync.dat"), state.AsDict()));

  const std::string secret = SyncSecret::GenerateNew().Text();
  console.SetScript(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                    Policy(2, R"({"items":[)" + Item("U", 7, secret, "%USERDEFINED%") + "]}") +
                    "]}]}");
  ASSERT_TRUE(console.Restart());
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForStatus(console, "path('U')=='" + chosen + "'")) << LogLines("ORX[");
  console.Send("[" + Policy(3, R"({"items":[)" + Item("U", 7, secret, "%USERDEFINED%") + "]}") +
               "]");
  ASSERT_TRUE(WaitForLog("policy[3] applying - old id"));
  EXPECT_TRUE(StatusesSay(console, "path('U')=='" + chosen + "' and codes('U')==[]"))
      << LogLines("ORX[");
  EXPECT_EQ(Log().find("Macro %USERDEFINED% is not supported"), std::string::npos);
  EXPECT_EQ(ReadFileText(chosen + "/mine.txt"), "mine");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// Replies of "runfunction" requests run by /bin/sh, as the test console
// receives them without their time stamp.
TEST_F(AgentConsoleJobsTest, RunFunctionRepliesWithWhatItsScriptPrintedOrWhyItDidNot) {
  const std::string workflow = R"({"m":"policy","id":1,"folders":{"items":[{"id":"W","name":"W",)"
                               R"("type":"workflowJob","workflowRunId":"run1","secret":")" +
                               SyncSecret::GenerateNew().Text() + R"("}]}})";
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      workflow + "]}]}");
  ASSERT_EQ(setenv("QUORVEX_KEY", "agent-secret", 1), 0);
  RunningProgram agent = StartAgent(console);
  unsetenv("QUORVEX_KEY");
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  const std::string marker = work_ / "ran.txt";
  int n = 0;
  // One request a case; the reply of each, its "ts" left out.
  const auto ask = [&](const std::string& arguments) {
    ++n;
    const size_t before = console.CountReceived("marlundCpu");
    console.Send(R"([{"m":"marlundCpu","cmd":"runfunction","id":{"job":"run1","n":)" +
                 std::to_string(n) + "}," + arguments + "}]");
    EXPECT_TRUE(console.WaitForReceived("marlundCpu", before + 1)) << arguments;
    const ToolResult python = RunTool(
        {"python3", "-c",
         "import json,sys\nm=json.loads(sys.argv[1])\n"
         "print(json.dumps(m.get('value',m.get('error')),sort_keys=True,separators=(',',':')))",
         console.LastReceived("marlundCpu").text});
    return python.output.substr(0, python.output.empty() ? 0 : python.output.size() - 1);
  };
  const std::string sh = R"("lang":"sh","name":"f","shell":"/bin/sh","args":[])";
  // The console sends on its newest link, which a network reload at the
  // agent's start may replace: a first request goes again until answered.
  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send(R"([{"m":"marlundCpu","cmd":"runfunction","id":{"job":"run1","n":0},)" + sh +
                     R"(,"text":"true"}])");
        return console.WaitForReceived("marlundCpu", 1, std::chrono::seconds(5));
      },
      std::chrono::seconds(90)));
  // Its repeats are answered from the cache.
  ASSERT_TRUE(WaitFor([&] {
    const size_t count = console.CountReceived("marlundCpu");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return console.CountReceived("marlundCpu") == count;
  }));
  EXPECT_EQ(ask(sh + R"(,"text":"echo '{\"a\":1}'")"), R"({"a":1})");
  EXPECT_EQ(ask(R"("name":"f","text":"true","args":[],"shell":"/bin/sh")"),
            R"("runfunction is incorrectly formatted")");
  EXPECT_EQ(ask(R"("lang":"sh","name":"f","text":"true","args":{},"shell":"/bin/sh")"),
            R"("runfunction is incorrectly formatted")");
  EXPECT_EQ(ask(R"("lang":"../x","name":"f","text":"true","args":[],"shell":"/bin/sh")"),
            R"("runfunction is incorrectly formatted")");
  EXPECT_EQ(ask(R"("lang":"sh","name":"f","text":"true","args":[{"name":"A=B","value":1}],)"
                R"("shell":"/bin/sh")"),
            R"("runfunction is incorrectly formatted")");
  EXPECT_EQ(ask(R"("lang":"sh","name":"f","text":"true","args":[])"),
            R"("This agent does not support scripts in sh, shell=")");
  EXPECT_EQ(ask(R"("lang":"sh","name":"f","text":"true","shell":"/bin/sh",)"
                R"("args":[{"value":"x","transforms":["upper"]}])"),
            R"("Unsupported transformation function: upper")");
  EXPECT_EQ(ask(sh + R"(,"text":"printf x >&2")"), R"("x\n")");
  EXPECT_EQ(ask(sh + R"(,"text":"printf partial; exit 3")"),
            R"("Failed to execute script, err=3\npartial\n")");
  EXPECT_EQ(
      ask(R"("lang":"sh","name":"f","shell":"/bin/sh",)"
          R"("args":[{"name":"A","value":5},{"value":true},{"name":"HOME","value":"z"}],)"
          R"("text":"printf '%s|%s|%s|%s' \"$A\" \"$_2\" \"$HOME\" \"${QUORVEX_KEY-unset}\"")"),
      "\"5|true|" + std::string(getenv("HOME") != nullptr ? getenv("HOME") : "") + "|unset\"");
  // A success is kept: the same id is answered again without running.
  const std::string once = sh + R"(,"text":"echo run >> )" + marker + R"(; echo done")";
  EXPECT_EQ(ask(once), R"("done")");
  --n;
  EXPECT_EQ(ask(once), R"("done")");
  EXPECT_EQ(ReadFileText(marker), "run\n");
  ASSERT_TRUE(WaitForLog("Request completed from cache"));
  EXPECT_EQ(ask(sh + R"(,"text":"head -c 20971520 /dev/zero | tr '\\000' a")"),
            R"("Script output too large: 4194305 bytes past the limit of 16777216 were dropped")");

  // A running request: asked again it is skipped; cancelled, its script
  // ends and it never answers.
  const std::string pidFile = work_ / "pid.txt";
  const size_t before = console.CountReceived("marlundCpu");
  console.Send(R"([{"m":"marlundCpu","cmd":"runfunction","id":{"job":"run1","n":500},)" + sh +
               R"(,"text":"echo $$ > )" + pidFile + R"(; exec sleep 120"}])");
  ASSERT_TRUE(WaitFor([&] { return !ReadFileText(pidFile).empty(); }, std::chrono::seconds(60)));
  console.Send(R"([{"m":"marlundCpu","cmd":"runfunction","id":{"job":"run1","n":500},)" + sh +
               R"(,"text":"true"}])");
  ASSERT_TRUE(WaitForLog("Request is already in progress, skip"));
  const std::string pid = ReadFileText(pidFile).substr(0, ReadFileText(pidFile).find('\n'));
  console.Send(R"([{"m":"marlundCpu","cmd":"cancel","id":{"job":"run1","n":501},)"
               R"("cancel":[{"job":"run1","n":500}]}])");
  ASSERT_TRUE(console.WaitForReceived("marlundCpu", before + 1));
  EXPECT_NE(console.LastReceived("marlundCpu").text.find(R"("value":"ok")"), std::string::npos);
  EXPECT_TRUE(
      WaitFor([&] { return !std::filesystem::exists("/proc/" + pid); }, std::chrono::seconds(60)));
  EXPECT_EQ(console.CountReceived("marlundCpu"), before + 1);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// Under restricted access the console's scripts run in the folders storage
// folder alone: a script whose "cwd" lies elsewhere, or is relative, does
// not run.
TEST_F(AgentConsoleJobsTest, RestrictedAccessRunsScriptsOnlyInTheFoldersStorage) {
  const std::string storage = work_ / "folders";
  ASSERT_EQ(mkdir(storage.c_str(), 0700), 0);
  const std::string workflow = R"({"m":"policy","id":1,"folders":{"items":[{"id":"W","name":"W",)"
                               R"("type":"workflowJob","workflowRunId":"run1","secret":")" +
                               SyncSecret::GenerateNew().Text() + R"("}]}})";
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      workflow + "]}]}");
  RunningProgram agent = StartAgent(console, R"(,"mc_restricted_access": true,)"
                                             R"("folders_storage_path": ")" +
                                                 storage + "\"");
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  const std::string marker = work_ / "ran.txt";
  const auto request = [&](int n, const std::string& cwd) {
    return R"([{"m":"marlundCpu","cmd":"runfunction","id":{"job":"run1","n":)" + std::to_string(n) +
           R"(},"lang":"sh","name":"f","shell":"/bin/sh","args":[],)" + cwd + R"("text":"pwd >> )" +
           marker + R"(; pwd"}])";
  };
  // The first goes again until answered: a network reload at the start may
  // replace the link it was sent on.
  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send(request(1, ""));
        return console.WaitForReceived("marlundCpu", 1, std::chrono::seconds(5));
      },
      std::chrono::seconds(90)));
  EXPECT_NE(console.LastReceived("marlundCpu").text.find("\"value\":\"" + storage),
            std::string::npos)
      << console.LastReceived("marlundCpu").text;
  struct Case {
    const char* cwd;
    const char* error;
  };
  const Case refused[] = {
      {R"("cwd":"/",)", R"("error":"Location is not allowed: /")"},
      {R"("cwd":"folders",)", R"("error":"Invalid path: it is not absolute")"},
  };
  int n = 10;
  for (const Case& each : refused) {
    const size_t before = console.CountReceived("marlundCpu");
    console.Send(request(++n, each.cwd));
    ASSERT_TRUE(console.WaitForReceived("marlundCpu", before + 1)) << each.cwd;
    EXPECT_NE(console.LastReceived("marlundCpu").text.find(each.error), std::string::npos)
        << console.LastReceived("marlundCpu").text;
  }
  // Only the first ran.
  EXPECT_EQ(CountOf(ReadFileText(marker), "\n"), 1u) << ReadFileText(marker);
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentConsoleJobsTest, RepliesKeptInTheCacheSurviveAKillInAnIntactDatabase) {
  const std::string workflow = R"({"m":"policy","id":1,"folders":{"items":[{"id":"W","name":"W",)"
                               R"("type":"workflowJob","workflowRunId":"run1","secret":")" +
                               SyncSecret::GenerateNew().Text() + R"("}]}})";
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      workflow + "]}]}");
  const std::string marker = work_ / "ran.txt";
  const std::string once = R"({"m":"marlundCpu","cmd":"runfunction","id":{"job":"run1","n":1},)"
                           R"("lang":"sh","name":"f","shell":"/bin/sh","args":[],)"
                           R"("text":"echo run >> )" +
                           marker + R"(; echo done"})";
  // The console sends on its newest link, which a network reload at the
  // agent's start may replace: the request goes again until it is answered
  // (a repeat is skipped while it runs and answered from the cache after).
  const auto askUntilAnswered = [&] {
    const size_t before = console.CountReceived("marlundCpu");
    return WaitFor(
        [&] {
          console.Send("[" + once + "]");
          return console.WaitForReceived("marlundCpu", before + 1, std::chrono::seconds(5));
        },
        std::chrono::seconds(90));
  };
  {
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
    ASSERT_TRUE(askUntilAnswered());
    // More replies being written when the agent is killed.
    std::string more = "[";
    for (int n = 2; n < 40; ++n) {
      more += std::string(n > 2 ? "," : "") +
              R"({"m":"marlundCpu","cmd":"runfunction","id":{"job":"run1","n":)" +
              std::to_string(n) +
              R"(},"lang":"sh","name":"f","shell":"/bin/sh","args":[],"text":"echo x"})";
    }
    console.Send(more + "]");
    ASSERT_TRUE(console.WaitForReceived("marlundCpu", 3));
    agent.Kill();
  }
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitFor([&] { return console.Connections() >= 2; }, std::chrono::seconds(60)));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = Log();
        return log.find("MCPU Job=run1 created") != log.rfind("MCPU Job=run1 created");
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(askUntilAnswered());
  EXPECT_NE(console.LastReceived("marlundCpu").text.find(R"("value":"done")"), std::string::npos);
  EXPECT_EQ(ReadFileText(marker), "run\n");
  EXPECT_EQ(agent.Stop(), 0);

  const std::string db = StoragePath("mcpuCache.db");
  EXPECT_EQ(RunTool({"sqlite3", db, "PRAGMA integrity_check"}).output, "ok\n");
  EXPECT_EQ(RunTool({"sqlite3", db, "PRAGMA journal_mode"}).output, "wal\n");
  EXPECT_EQ(RunTool({"sqlite3", db,
                     "SELECT name FROM sqlite_master WHERE name NOT LIKE "
                     "'sqlite_%' ORDER BY name"})
                .output,
            "cache\ncache_idx\n");
  struct stat info {};
  ASSERT_EQ(stat(db.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A policy that removes its folders from disk while a local user who owns an
// ancestor of one has swapped that ancestor for a link to a 0700 folder of
// root's holding a folder of the same name: root's folder stays exactly as it
// was, the untouched folder's files go, and the swapped folder's own files
// go through its held root, not through the link.
TEST_F(AgentConsoleJobsTest, RemovingFromDiskTakesNothingBehindAnAncestorSwappedForALink) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  ASSERT_EQ(chmod(work_.Path().c_str(), 0711), 0);
  const std::string d = Dir("D");
  const std::string w = d + "/w";
  ASSERT_TRUE(std::filesystem::create_directory(w));
  ASSERT_EQ(chown(w.c_str(), 65534, 65534), 0);
  const std::string x = w + "/a/x";
  const std::string y = w + "/b/y";
  const std::string roots = work_ / "roots";
  ASSERT_TRUE(std::filesystem::create_directories(roots + "/x"));
  ASSERT_EQ(chmod(roots.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileText(roots + "/x/important.txt", "root's own\n"));
  ASSERT_EQ(chmod((roots + "/x/important.txt").c_str(), 0600), 0);
  const auto listing = [&] {
    return RunTool(
               {"sh", "-c",
                "cd '" + roots +
                    "' && find . -printf '%p %y %m %u %s %T@\\n' | sort && cat x/important.txt"})
        .output;
  };
  const std::string before = listing();

  const std::string secretX = SyncSecret::GenerateNew().Text();
  const std::string secretY = SyncSecret::GenerateNew().Text();
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      Policy(1, R"({"items":[)" + Item("X", 1, secretX, x) + "," +
                                    Item("Y", 2, secretY, y) + "]}") +
                      "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForStatus(console, "path('X')=='" + x + "' and path('Y')=='" + y + "'"));
  ASSERT_TRUE(WaitForLog("policy[1] applying - Folders applying status"));
  // Both folders have loaded: the removal of a folder whose load is still
  // writing its preferences is not what this test is about.
  ASSERT_TRUE(
      WaitFor([&] { return CountOf(Log(), "]: init complete") >= 2; }, std::chrono::seconds(60)))
      << LogLines("init");
  ASSERT_TRUE(WriteFileText(x + "/own.txt", "x's own\n"));
  ASSERT_TRUE(WriteFileText(y + "/own.txt", "y's own\n"));

  // nobody renames w/a aside and puts a link to root's folder in its place.
  std::vector<std::string> swap = AsNobody();
  swap.insert(
      swap.end(),
      {"sh", "-c", "mv '" + w + "/a' '" + w + "/a.old' && ln -s '" + roots + "' '" + w + "/a'"});
  ASSERT_EQ(RunTool(swap).exitCode, 0);
  ASSERT_TRUE(std::filesystem::is_symlink(w + "/a"));

  console.Send("[" + Policy(2, R"({"extra_folders":"remove_from_disk","items":[]})") + "]");
  ASSERT_TRUE(WaitForLog("removing folder X that the policy no longer names"));
  ASSERT_TRUE(WaitForLog("removing folder Y that the policy no longer names"));
  ASSERT_TRUE(WaitForLog("policy[2] applying - old id"));
  // What the agent said of the folders' removals, for a failure's message.
  const auto removals = [&] {
    return LogLines("removing folder") + LogLines("could not remove all of") +
           LogLines("deletion pending") + LogLines("RemovePrefsFolderJob") +
           LogLines("removed while loading") + LogLines(y);
  };
  EXPECT_TRUE(WaitFor([&] { return !PathExists(y); }, std::chrono::seconds(30))) << removals();
  // x's name no longer leads to its folder: emptied, it waits as pending.
  EXPECT_TRUE(WaitForLog("folder X stays with its deletion pending")) << removals();
  EXPECT_EQ(Log().find("folder Y stays with its deletion pending"), std::string::npos)
      << removals();
  EXPECT_TRUE(
      WaitFor([&] { return !PathExists(w + "/a.old/x/own.txt"); }, std::chrono::seconds(30)));
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(ReadFileText(roots + "/x/important.txt"), "root's own\n");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(listing(), before);

  // The next start retries the pending deletion: x's name now leads into
  // root's folder, which is not the folder, so nothing there goes.
  TestConsole quiet(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "]}]}");
  RunningProgram again = StartAgent(quiet);
  ASSERT_TRUE(WaitUntilUp(again, LogPath()));
  EXPECT_TRUE(WaitForLog("Won't delete shared folder \"" + x + "\", mutex file check failed"));
  EXPECT_EQ(again.Stop(), 0);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// Every policy job kind that holds a folder at its item's path (each folder
// job type and each transfer job type, with a writing and a reading secret:
// folders, masters, slaves receiving into their destination, script jobs;
// each folder job type again in a cluster of each kind), made round after
// round at a path whose ancestor nobody (who owns it) exchanges with a link
// to a 0700 folder of root's, one that holds an existing folder of each
// item's name in half the rounds: root's folder stays exactly as it was;
// without the race the folders and the slave's destination are still made.
TEST_F(AgentConsoleJobsTest, FolderJobsMakeNothingBehindAnAncestorSwappedForALink) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  const AncestorSwap swap = PrepareAncestorSwap();
  const std::string& w = swap.w;
  const std::string& roots = swap.roots;
  struct Kind {
    std::string name;
    std::string type;
    bool writes;
    // The cluster's "type" in the job's preferences; empty: no cluster.
    std::string cluster;
  };
  std::vector<Kind> kinds;
  std::vector<std::string_view> types(ManagedClient::kFolderJobTypes.begin(),
                                      ManagedClient::kFolderJobTypes.end());
  types.insert(types.end(), ManagedClient::kTransferJobTypes.begin(),
               ManagedClient::kTransferJobTypes.end());
  for (const std::string_view type : types) {
    for (const bool writes : {true, false}) {
      // Names of letters and digits alone: a job's events log is named
      // after it.
      kinds.push_back({std::string(type) + (writes ? "rw" : "ro"), std::string(type), writes, ""});
    }
  }
  // The kinds of cluster a job's configuration names ("ha" for any other
  // type).
  for (const std::string_view type : ManagedClient::kFolderJobTypes) {
    for (const char* cluster : {"ha", "gws"}) {
      kinds.push_back({std::string(type) + cluster, std::string(type), true, std::string(cluster)});
    }
  }
  constexpr int kRounds = 8;
  for (const Kind& kind : kinds) {
    // Half the rounds' folders stand behind the link already.
    for (int round = 0; round < kRounds; round += 2) {
      const std::string name = kind.name + std::to_string(round);
      ASSERT_TRUE(std::filesystem::create_directory(roots + "/" + name));
      ASSERT_TRUE(WriteFileText(roots + "/" + name + "/keep.txt", "root's own\n"));
    }
  }
  GiveAway(swap);
  const std::string before = RootsListing(swap);
  const auto items = [&](const std::string& folder, const std::string& suffix) {
    std::string list;
    int jid = 1;
    for (const Kind& kind : kinds) {
      const std::string id = kind.name + suffix;
      const std::string secret = kind.writes
                                     ? SyncSecret::GenerateNew().Text()
                                     : FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2)
                                           ->GetSecret()
                                           ->DeriveReadOnly()
                                           .Text();
      std::string extra = R"(,"type":")" + kind.type + "\"";
      if (!kind.cluster.empty()) {
        extra += R"(,"preferences":{"cluster_info":{"secret":")" +
                 SyncSecret::GenerateNew().Text() + R"(","type":")" + kind.cluster +
                 R"(","v":1,"name":")" + id + R"(","agents":[]}})";
      }
      if (!list.empty()) list += ",";
      list += Item(id, jid++, secret, folder + "/" + id, extra);
    }
    return list;
  };

  TestConsole console(ConnectedRules());
  RunningProgram agent = StartAgent(console);
  WaitConnected(agent);
  EXPECT_GT(RaceRounds(console, swap, kRounds,
                       [&](int round) { return items(w + "/a", std::to_string(round)); }),
            200L * kRounds);
  EXPECT_EQ(RootsListing(swap), before);

  // Without the race the folders and the slave's destination are made.
  const int plain = kRounds + 2;
  console.Send("[" + Policy(plain, R"({"items":[)" + items(w + "/a", "plain") + "]}") + "]");
  ASSERT_TRUE(WaitForLog("policy[" + std::to_string(plain) + "] applying - old id"));
  for (const char* id : {"syncrwplain", "storagerwplain", "syncroplain", "synchaplain",
                         "transferroplain", "scriptrwplain"}) {
    EXPECT_TRUE(WaitForStatus(console, "path('" + std::string(id) + "')=='" + w + "/a/" + id + "'"))
        << id;
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::is_directory(w + "/a/" + id); },
                        std::chrono::seconds(60)))
        << id;
  }
  for (const char* id : {"syncrwplain", "storagerwplain", "syncroplain", "synchaplain"}) {
    EXPECT_TRUE(
        WaitFor([&] { return PathExists(w + "/a/" + id + "/.sync"); }, std::chrono::seconds(60)))
        << id << LogLines(id);
  }
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(RootsListing(swap), before);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// The first script of each transfer job type of the policy's own table (with
// a writing secret: a master's and a script job's) runs in its job's folder:
// with the jobs made round after round at a path whose ancestor nobody (who
// owns it) exchanges with a link to a 0700 folder of root's that holds a
// folder of each job's name, no script runs in root's folder, which stays
// exactly as it was; without the race each runs in its job's folder.
TEST_F(AgentConsoleJobsTest, JobScriptsRunOnlyInTheFolderTheirJobReaches) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  const AncestorSwap swap = PrepareAncestorSwap();
  const std::string& w = swap.w;
  const std::string& roots = swap.roots;
  constexpr int kRounds = 5;
  constexpr int kJobsPerType = 4;
  const auto jobName = [](std::string_view type, const std::string& round, int job) {
    return std::string(type) + round + "x" + std::to_string(job);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string_view type : ManagedClient::kTransferJobTypes) {
      for (int job = 0; job < kJobsPerType; ++job) {
        const std::string folder = roots + "/" + jobName(type, std::to_string(round), job);
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        ASSERT_TRUE(WriteFileText(folder + "/keep.txt", "root's own\n"));
        ASSERT_EQ(chmod((folder + "/keep.txt").c_str(), 0600), 0);
      }
    }
  }
  GiveAway(swap);
  const std::string before = RootsListing(swap);
  int jid = 1;
  const auto items = [&](const std::string& round) {
    std::string list;
    for (const std::string_view type : ManagedClient::kTransferJobTypes) {
      for (int job = 0; job < kJobsPerType; ++job) {
        const std::string id = jobName(type, round, job);
        if (!list.empty()) list += ",";
        list += Item(
            id, jid++, SyncSecret::GenerateNew().Text(), w + "/a/" + id,
            R"(,"type":")" + std::string(type) +
                R"(","pre_command":{"linux":{"script":"touch ran-here","shell":"/bin/sh","ext":"sh"}})");
      }
    }
    return list;
  };
  // What ends each job's wait for its first script: the script ended (as it
  // ran or failed to), or the job was refused its folder.
  const auto settled = [&] {
    const std::string log = Log();
    return CountOf(log, "from \"EXECUTING_PRE_SCRIPT\"") +
           CountOf(log, "from \"EXECUTING_COMPLETE_SCRIPT\"") +
           CountOf(log, "is not reached as it was checked");
  };
  const size_t perRound = ManagedClient::kTransferJobTypes.size() * kJobsPerType;

  TestConsole console(ConnectedRules());
  RunningProgram agent = StartAgent(console);
  WaitConnected(agent);
  EXPECT_GT(RaceRounds(
                console, swap, kRounds, [&](int round) { return items(std::to_string(round)); },
                [&](int round) { return settled() >= perRound * (round + 1); }),
            200L * kRounds);
  EXPECT_EQ(RootsListing(swap), before);

  // Without the race each script runs in its job's folder (a master's, its
  // source, is there already).
  for (int job = 0; job < kJobsPerType; ++job) {
    ASSERT_TRUE(std::filesystem::create_directory(w + "/a/" + jobName("transfer", "plain", job)));
  }
  const int plain = kRounds + 2;
  console.Send("[" + Policy(plain, R"({"items":[)" + items("plain") + "]}") + "]");
  ASSERT_TRUE(WaitForLog("policy[" + std::to_string(plain) + "] applying - old id"));
  for (const std::string_view type : ManagedClient::kTransferJobTypes) {
    for (int job = 0; job < kJobsPerType; ++job) {
      const std::string folder = w + "/a/" + jobName(type, "plain", job);
      EXPECT_TRUE(
          WaitFor([&] { return PathExists(folder + "/ran-here"); }, std::chrono::seconds(60)))
          << folder << "\n"
          << LogLines("SCRIPT");
    }
  }
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(RootsListing(swap), before);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// Masters (the policy's first transfer job type, with a writing secret) made
// round after round, each policy naming every one so far, at a path whose
// ancestor nobody (who owns it) exchanges with a link to a 0700 folder of
// root's that holds a folder of each job's name with a 0600 file of root's:
// no master indexes root's file (nor names it to the console), whichever
// folder its path named as it was held and checked; without the race each
// new master indexes its own folder.
TEST_F(AgentConsoleJobsTest, MastersReadNothingBehindAnAncestorSwappedForALink) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  const AncestorSwap swap = PrepareAncestorSwap();
  constexpr int kRounds = 4;
  constexpr int kJobsPerRound = 12;
  const std::string_view master = ManagedClient::kTransferJobTypes.front();
  const std::string marker = "rootsonlyfile";
  const auto jobName = [&](const std::string& round, int job) {
    return std::string(master) + round + "m" + std::to_string(job);
  };
  for (int round = 0; round < kRounds; ++round) {
    for (int job = 0; job < kJobsPerRound; ++job) {
      const std::string folder = swap.roots + "/" + jobName(std::to_string(round), job);
      ASSERT_TRUE(std::filesystem::create_directory(folder));
      ASSERT_TRUE(WriteFileText(folder + "/" + marker + ".txt", "root's own\n"));
      ASSERT_EQ(chmod((folder + "/" + marker + ".txt").c_str(), 0600), 0);
      const std::string own = swap.w + "/a/" + jobName(std::to_string(round), job);
      ASSERT_TRUE(std::filesystem::create_directory(own));
      ASSERT_TRUE(WriteFileText(own + "/own.txt", "own\n"));
    }
  }
  GiveAway(swap);
  const std::string before = RootsListing(swap);
  int jid = 1;
  // Each policy names every job so far: the masters stay to index.
  std::string list;
  const auto items = [&](const std::string& round) {
    for (int job = 0; job < kJobsPerRound; ++job) {
      const std::string id = jobName(round, job);
      if (!list.empty()) list += ",";
      list += Item(id, jid++, SyncSecret::GenerateNew().Text(), swap.w + "/a/" + id,
                   R"(,"type":")" + std::string(master) + "\"");
    }
    return list;
  };
  // What ends a master's indexing: it seeds, or it failed to reach its
  // folder.
  const auto indexed = [&] { return CountOf(Log(), "from \"WORKING\""); };

  TestConsole console(ConnectedRules());
  RunningProgram agent = StartAgent(console);
  WaitConnected(agent);
  EXPECT_GT(
      RaceRounds(
          console, swap, kRounds, [&](int round) { return items(std::to_string(round)); },
          [&](int round) { return indexed() >= static_cast<size_t>(kJobsPerRound * (round + 1)); }),
      200L * kRounds);
  // Each master that indexed root's file made one entry of it.
  EXPECT_EQ(CountOf(Log(), marker + ".txt\" state:"), 0u)
      << "of " << kRounds * kJobsPerRound << " masters";
  EXPECT_EQ(Log().find(marker), std::string::npos) << LogLines(marker);
  for (const TestConsole::Frame& frame : console.Received()) {
    EXPECT_EQ(frame.text.find(marker), std::string::npos) << frame.text.substr(0, 300);
  }
  EXPECT_EQ(RootsListing(swap), before);

  // Without the race each master seeds its own folder.
  for (int job = 0; job < kJobsPerRound; ++job) {
    const std::string folder = swap.w + "/a/" + jobName("plain", job);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_TRUE(WriteFileText(folder + "/own.txt", "own\n"));
  }
  const int plain = kRounds + 2;
  console.Send("[" + Policy(plain, R"({"items":[)" + items("plain") + "]}") + "]");
  ASSERT_TRUE(WaitForLog("policy[" + std::to_string(plain) + "] applying - old id"));
  for (int job = 0; job < kJobsPerRound; ++job) {
    const std::string own = swap.w + "/a/" + jobName("plain", job) + "/own.txt";
    EXPECT_TRUE(WaitForLog("new entry: \"" + own + "\"")) << own << "\n" << LogLines("TRANSFER[");
  }
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(RootsListing(swap), before);
  EXPECT_EQ(Log().find(marker), std::string::npos) << LogLines(marker);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

}  // namespace
