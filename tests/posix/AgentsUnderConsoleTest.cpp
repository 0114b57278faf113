// Three built agents whose sync.conf names the test console
// (tools/test-console) as their management server, in the test's own network
// namespace: the console registers and approves them, pins itself, gives
// them a folder and a transfer job with scripts by policy, takes their
// status reports and events, and the agents lose nothing when one is killed;
// nothing of the console link is readable on the wire, and a server with
// another certificate on the console's port gets nothing.
//
// QM_CONSOLE_FULL_SIZES=1 runs the transfer with its full sizes (1 GiB in 8
// files and 2,000 small ones, 20 kills) instead of CI's.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncError.h"
#include "core/SyncSecret.h"
#include "fs/util/GuardedFile.h"
#include "support/AgentGroup.h"
#include "support/FeedbackFixture.h"
#include "support/HexBytes.h"
#include "support/HttpResponder.h"
#include "support/OpenSslServer.h"
#include "support/PacketCapture.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TestCertificates.h"
#include "support/TestConsole.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

using Member = AgentGroup::Member;

constexpr const char* kApproved = R"({"m":"status","subsystem":"auth","status":"approved"})";
constexpr const char* kPending =
    R"({"m":"status","subsystem":"auth","status":"pending","message":"wait for the admin"})";
// The console takes every events upload sent over its link and asks for
// every waiting event.
constexpr const char* kConfirmEvents = R"({"rules":[{"on":"events","confirm":{"priority":0}}]})";
constexpr std::chrono::seconds kStep(60);

[[maybe_unused]] bool UnderConsoleFullSizes() {
  const char* full = getenv("QM_CONSOLE_FULL_SIZES");
  return full != nullptr && std::string(full) == "1";
}

[[maybe_unused]] size_t UnderConsoleCount(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}


// A python3 expression over the JSON text (bound to m) that must print True.
bool UnderConsolePythonSays(const std::string& json, const std::string& expression) {
  const ToolResult python =
      RunTool({"python3", "-c", "import json,re,sys\nm=json.loads(sys.argv[1])\nprint(" +
                                    expression + ")",
               json});
  return python.exitCode == 0 && python.output == "True\n";
}

// text as a JSON string, quotes included.
std::string UnderConsoleJson(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// count files of size bytes each, of random content, as folder/stem<i>.ext.
void UnderConsoleFiles(const std::string& folder, const std::string& stem, const std::string& ext,
                       int count, size_t size) {
  std::filesystem::create_directories(folder);
  std::mt19937_64 random(count * 7919 + size);
  std::string bytes(size, '\0');
  for (int i = 0; i < count; ++i) {
    for (size_t at = 0; at + 8 <= size; at += 8) {
      const uint64_t word = random();
      memcpy(&bytes[at], &word, 8);
    }
    ASSERT_TRUE(WriteFileText(folder + "/" + stem + std::to_string(i) + ext, bytes));
  }
}

class AgentsUnderConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group.Ready());
    ASSERT_TRUE(console.Started());
    for (const char* name : {"a", "b", "c"}) agents.push_back(&group.Add(name));
  }

  void Configure(Member& member, const std::string& extraTop = "") {
    AgentGroup::FolderConfig config;
    config.managementServer = console.Address();
    config.extraTop = extraTop;
    group.WriteConfig(member, config);
  }
  void StartAll() {
    for (Member* member : agents) {
      Configure(*member);
      ASSERT_TRUE(group.Start(*member)) << member->Output();
    }
    ASSERT_TRUE(WaitFor([&] { return console.Peers().size() == agents.size(); }, kStep))
        << Logs("ORX");
  }
  // The console's name of the agent: the "peer" of its registration, whose
  // "name" is the member's device name.
  std::string Peer(const Member& member) const {
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "id") continue;
      if (BencodedDict::FromJson(frame.text).AsDict().GetString("name") == member.name) {
        return frame.peer;
      }
    }
    return "";
  }
  // Every client token the agent's registrations carried, each once.
  std::vector<std::string> Tokens(const Member& member) const {
    std::vector<std::string> tokens;
    const std::string peer = Peer(member);
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "id" || frame.peer != peer) continue;
      const std::string token = BencodedDict::FromJson(frame.text).AsDict().GetString("client_token");
      if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
    }
    return tokens;
  }
  size_t Registrations(const Member& member) const {
    size_t count = 0;
    const std::string peer = Peer(member);
    for (const TestConsole::Frame& frame : console.Received()) {
      count += frame.type == "id" && frame.peer == peer ? 1 : 0;
    }
    return count;
  }
  // The policy goes to the agent now and again on each of its later
  // registrations, as a console sends its policy to an agent it knows.
  void GivePolicy(const Member& member, const std::string& policy) {
    const std::string peer = Peer(member);
    console.AddRules(R"([{"on":"id","peer":")" + peer + R"(","send":[)" + policy + "]}]");
    console.SendTo(peer, "[" + policy + "]");
  }
  std::string Pin(const Member& member) const {
    BencEntity state(BENC_DICT);
    LoadGuardedBencodedFile(member.storage + "/sync.dat", state);
    const BencEntity* pin = state.AsDict().FindPath("ORX.context.fingerprint");
    if (pin == nullptr || !pin->IsString()) return "";
    const std::string bytes = pin->GetString();
    return LowerHex(ByteVector(bytes.data(), bytes.size()));
  }
  // A python3 expression over the status reports of the agent received so
  // far (s, a list of dictionaries) that must print True; job(i) gives the
  // entries of "shares" with that console job id.
  bool StatusesSay(const Member& member, const std::string& expression) const {
    std::string frames = "[";
    const std::string peer = Peer(member);
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "status" || frame.peer != peer) continue;
      if (frames.size() > 1) frames += ",";
      frames += frame.text;
    }
    frames += "]";
    const ToolResult python =
        RunTool({"python3", "-c",
                 "import json,sys\ns=json.loads(sys.argv[1])\n"
                 "def job(i):\n"
                 "  return [e for m in s for e in m.get('shares',[]) if e.get('id')==i]\n"
                 "print(" +
                     expression + ")",
                 frames});
    return python.exitCode == 0 && python.output == "True\n";
  }
  // The lines of every agent's newest log that hold text, for a failure's
  // message.
  std::string Logs(const std::string& text, const Member* only = nullptr) const {
    std::string lines;
    for (const Member* member : agents) {
      if (only != nullptr && member != only) continue;
      std::istringstream log(member->Log());
      for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos) {
          lines += member->name + ": " + line.substr(0, 300) + "\n";
        }
      }
    }
    return lines.size() > 20000 ? lines.substr(lines.size() - 20000) : lines;
  }
  // The texts of the frames of that type the agent sent, for a failure's
  // message.
  std::string Frames(const std::string& type, const Member& member) const {
    std::string texts;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == type && frame.peer == Peer(member)) texts += frame.text.substr(0, 2000) + "\n";
    }
    return texts;
  }
  void ExpectNoAssertions() const {
    for (const Member* member : agents) {
      for (int start = 1; start <= member->starts; ++start) {
        EXPECT_EQ(member->Log(start).find("assert failed"), std::string::npos)
            << member->name << " start " << start << "\n"
            << Logs("assert failed");
      }
    }
  }

  AgentGroup group{QM_AGENT_PROGRAM};
  // Made once the group is in its namespace: the console listens there.
  TestConsole console{std::string(R"({"rules":[{"on":"id","send":[)") + kPending + "]}]}"};
  std::vector<Member*> agents;
};

// Three fresh agents register and wait; the console approves each, which
// pins its certificate; a policy sent before approval is not applied. After
// a stop and a start each comes back with its token and pin and is
// connected without a new approval. A server with another certificate on
// the console's port gets no frame, only a handshake the agent ends, and
// the agent tells the console once it is back.
TEST_F(AgentsUnderConsoleTest, RegistrationApprovalAndThePinnedCertificate) {
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  for (Member* member : agents) {
    EXPECT_TRUE(group.WaitForLog(*member, "Auth req pending approval")) << member->name;
  }
  const std::string folder = SyncSecret::GenerateNew().Text();
  Member& a = *agents[0];
  const std::string early = R"({"m":"policy","id":7,"folders":{"items":[{"id":"E","name":"E",)"
                            R"("jid":1,"secret":")" +
                            folder + R"(","path":")" + a.folder + R"("}]}})";
  console.SendTo(Peer(a), "[" + early + "]");
  ASSERT_TRUE(group.WaitForLog(a, "dropped \"policy\" message before approval"));
  EXPECT_EQ(a.Log().find("applying - old id"), std::string::npos);
  EXPECT_EQ(Pin(a), "");

  const std::string fingerprint = console.CertificateFingerprint();
  std::map<std::string, std::string> tokens;
  for (Member* member : agents) {
    ASSERT_EQ(Tokens(*member).size(), 1u) << member->name;
    tokens[member->name] = Tokens(*member)[0];
    EXPECT_EQ(tokens[member->name].size(), 52u);
    console.SendTo(Peer(*member), std::string("[") + kApproved + "]");
  }
  for (Member* member : agents) {
    EXPECT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
    EXPECT_TRUE(WaitFor([&] { return Pin(*member) == fingerprint; }, kStep))
        << member->name << ": " << Pin(*member) << " against " << fingerprint;
  }
  EXPECT_EQ(a.Log().find("policy[7]"), std::string::npos);
  // From now on the console knows the three: it asks none to wait, and
  // sends each its policy whenever it registers (events over the console
  // link itself).
  console.SetScript(kConfirmEvents);
  ASSERT_TRUE(console.Restart());
  for (Member* member : agents) {
    GivePolicy(*member, R"({"m":"policy","id":8,"connectivity_settings":{}})");
    EXPECT_TRUE(group.WaitForLog(*member, "policy[8] applying - old id")) << member->name;
  }

  for (Member* member : agents) EXPECT_EQ(group.Stop(*member), 0) << member->name;
  for (Member* member : agents) {
    const size_t before = Registrations(*member);
    ASSERT_TRUE(group.Start(*member));
    EXPECT_TRUE(WaitFor([&] { return Registrations(*member) > before; }, kStep)) << member->name;
    EXPECT_TRUE(group.WaitForLog(*member, "to \"CONNECTED\"")) << member->name << "\n"
                                                               << Logs("ORX[");
  }
  for (Member* member : agents) {
    // The console's pending answer is not asked for again: the pinned
    // console is known.
    EXPECT_EQ(member->Log().find("Auth req"), std::string::npos) << member->name;
    EXPECT_EQ(Tokens(*member), std::vector<std::string>{tokens[member->name]}) << member->name;
    EXPECT_EQ(Pin(*member), fingerprint) << member->name;
  }

  // The console's port answered by a TLS server with another certificate.
  EXPECT_EQ(group.Stop(a), 0);
  console.Stop();
  const std::string other = group.Work() / "other";
  std::filesystem::create_directories(other);
  TestCertificates certificates(other);
  certificates.MakeKey("other");
  certificates.MakeSelfSigned("other", "/CN=test-console", "other");
  const std::string capture = group.Work() / "impostor.pcap";
  const size_t framesBefore = console.Received().size();
  {
    OpenSslServer impostor(other, "impostor",
                           {"-cert", certificates.Path("other.crt"), "-key",
                            certificates.Path("other.key")},
                           console.Address());
    ASSERT_EQ(impostor.Port(), console.Port()) << impostor.Output();
    PacketCapture tcpdump({}, "lo", capture, group.Work() / "tcpdump.output",
                          "tcp port " + std::to_string(console.Port()));
    ASSERT_TRUE(tcpdump.Listening());
    ASSERT_TRUE(group.Start(a));
    EXPECT_TRUE(group.WaitForLog(
        a, "CoreState: activated error - code: " +
               std::to_string(static_cast<long long>(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT))))
        << Logs("ORX") << Logs("CoreState");
    // A second attempt too, so that the capture holds more than one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    tcpdump.Stop();
  }
  // The agent's side of each connection: its hello, perhaps TLS's
  // compatibility record, and at most one short record (its alert); no frame.
  const std::string json = RunTool({"python3", SourceDir() + "/tools/two-agent/capture-check.py",
                                    capture, std::to_string(console.Port())})
                               .output;
  EXPECT_TRUE(UnderConsolePythonSays(
      json,
      "len([d for d in m if d['destination'].endswith(':" + std::to_string(console.Port()) +
          "')])>=1 and all(d['plain_from'] is None and d['tls_before'][:1]==[22] and "
          "len(d['tls_before'])+len(d['tls_after'])<=4 and d['bytes']<4096 for d in m if "
          "d['destination'].endswith(':" +
          std::to_string(console.Port()) + "'))"))
      << json;
  EXPECT_EQ(console.Received().size(), framesBefore);

  // The console is back: the agent connects and its events tell of the
  // certificate it refused.
  ASSERT_TRUE(console.Restart());
  GivePolicy(a, R"({"m":"policy","id":8,"connectivity_settings":{}})");
  const std::string message = SyncErrorToMessage(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT);
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const TestConsole::Frame& frame : console.Received()) {
          if (frame.type == "events" && frame.peer == Peer(a) &&
              frame.text.find(message) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(120)))
      << Logs("ORX[", &a) << Frames("events", a);
  EXPECT_EQ(Tokens(a), std::vector<std::string>{tokens["a"]});
  EXPECT_EQ(Pin(a), fingerprint);
  for (Member* member : agents) EXPECT_EQ(group.Stop(*member), 0) << member->name;
  ExpectNoAssertions();
}

// What a run of the transfer job is given: the folder secret, the job's
// keys, the master's path and the slaves' paths, the scripts' records.
struct UnderConsoleJob {
  std::string folderSecret = SyncSecret::GenerateNew().Text();
  Secrets::String writer = SyncSecret::GenerateNew();
  std::string reader =
      FolderKey::FromSecretString(writer, 2)->GetSecret()->DeriveReadOnly().Text();
  std::string source;                        // P on A
  std::map<std::string, std::string> paths;  // the job's path on each agent
  std::map<std::string, std::string> seen;   // each agent's script record
  std::string name;
};

class AgentsUnderConsoleJobTest : public AgentsUnderConsoleTest {
 protected:
  void SetUp() override {
    AgentsUnderConsoleTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    console.SetScript(std::string(R"({"rules":[{"on":"id","send":[)") + kApproved + "]}]}");
    ASSERT_TRUE(console.Restart());
  }
  std::string KnownHosts() const {
    std::string hosts;
    for (const Member* member : agents) {
      hosts += std::string(hosts.empty() ? "" : ",") + "127.0.0.1:" + std::to_string(member->port);
    }
    return hosts;
  }
  // The master's files: large ones and small ones, with names no one may
  // read on the wire.
  void MakeSource(UnderConsoleJob& job) {
    const bool full = UnderConsoleFullSizes();
    job.source = group.Work() / "source-canary-tree";
    UnderConsoleFiles(job.source, "large-canary-", ".bin", 8, full ? (128u << 20) : (8u << 20));
    UnderConsoleFiles(job.source + "/small", "small-canary-", ".dat", full ? 2000 : 200, 10240);
    job.name = "T; touch " + (group.Work() / "pwned-1") + " $(touch " + (group.Work() / "pwned-2") +
               ")";
    for (const Member* member : agents) {
      job.seen[member->name] = group.Work() / (member->name + "-scripts.txt");
      job.paths[member->name] =
          member == agents[0] ? job.source : group.Work() / (member->name + "-target");
      if (member != agents[0]) std::filesystem::create_directories(job.paths[member->name]);
    }
  }
  // The script of one kind: it appends its kind and the macros it was given.
  static std::string Script(const std::string& kind, const std::string& record) {
    const std::string text = "printf '%s|%s|%s|%s\\n' " + kind +
                             R"( "$JOB_ROLE" "$JOB_NAME" "$JOB_PATH" >> )" + ShellQuoted(record);
    return R"({"linux":{"script":)" + UnderConsoleJson(text) +
           R"(,"shell":"/bin/sh","ext":"sh"}})";
  }
  // The member's policy: the sync folder, the job (unless withJob is
  // false) and the events service.
  std::string Policy(const Member& member, const UnderConsoleJob& job, int id, bool withJob,
                     const std::string& extraFolders = "") const {
    const std::string preferences =
        R"("preferences":{"folder_defaults.known_hosts":")" + KnownHosts() + "\"}";
    // F keeps every file on every agent: a console's folder without
    // "sync_level" 0 is selective, where a peer's file waits for the user's
    // choice.
    const std::string folderPreferences =
        R"("preferences":{"sync_level":0,"folder_defaults.known_hosts":")" + KnownHosts() + "\"}";
    std::string items = R"({"id":"F","name":"F","jid":1,"secret":")" + job.folderSecret +
                        R"(","path":")" + member.folder + "\"," + folderPreferences + "}";
    if (withJob) {
      const std::string& record = job.seen.at(member.name);
      items += R"(,{"id":"T","name":)" + UnderConsoleJson(job.name) +
               R"(,"jid":2,"type":"transfer","secret":")" +
               (&member == agents[0] ? job.writer.Text() : job.reader) + R"(","path":")" +
               job.paths.at(member.name) + R"(","pre_command":)" + Script("pre", record) +
               R"(,"post_command":)" + Script("post", record) + R"(,"complete_command":)" +
               Script("complete", record) + "," + preferences + "}";
    }
    return R"({"m":"policy","id":)" + std::to_string(id) + R"(,"folders":{)" + extraFolders +
           R"("items":[)" + items + "]}}";
  }
  // Where a slave's job puts the source: the master sends its path, which
  // arrives under its own name.
  std::string Copy(const Member& member, const UnderConsoleJob& job) const {
    return job.paths.at(member.name) + "/" + std::filesystem::path(job.source).filename().string();
  }
  // Waits until the member's job path holds P's tree.
  std::string WaitForCopy(const Member& member, const UnderConsoleJob& job,
                          std::chrono::seconds deadline) const {
    std::string difference;
    WaitFor(
        [&] {
          difference = AgentGroup::FolderDifference(job.source, Copy(member, job));
          return difference.empty();
        },
        deadline);
    return difference;
  }
};

// One policy each: all three get a sync folder of one secret; A gets the
// transfer job with the read-write key and the source, B
// and C with the read-only key and empty paths, each with its scripts: B and
// C end equal to the source, each script ran once, in order, with the
// job's macros, and a name holding `;` and `$(...)` ran nothing of it; each
// status lists the job. A policy without the job removes it on B and C, and
// a policy without "items" removes nothing. The console link is never
// readable on the wire.
TEST_F(AgentsUnderConsoleJobTest, APolicyGivesAFolderAndATransferJobWithScripts) {
  UnderConsoleJob job;
  MakeSource(job);
  ASSERT_FALSE(HasFatalFailure());
  // The sync folder F starts with a file on A alone.
  UnderConsoleFiles(agents[0]->folder, "folder-canary-", ".bin", 1, 3u << 20);
  ASSERT_FALSE(HasFatalFailure());
  const std::string capture = group.Work() / "whole-run.pcap";
  ASSERT_TRUE(group.StartCapture(capture));
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  for (Member* member : agents) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
    GivePolicy(*member, Policy(*member, job, 1, true));
  }
  for (Member* member : agents) {
    EXPECT_TRUE(group.WaitForLog(*member, "policy[1] applying - old id", std::chrono::seconds(90)))
        << member->name << "\n" << Logs("ORX[", member);
  }
  const std::chrono::seconds transferDeadline(UnderConsoleFullSizes() ? 600 : 180);
  for (Member* member : {agents[1], agents[2]}) {
    EXPECT_EQ(WaitForCopy(*member, job, transferDeadline), "") << member->name << "\n"
                                                                 << Logs("TRANSFER[", member);
  }
  // A's file of the sync folder reaches both others.
  for (Member* member : {agents[1], agents[2]}) {
    std::string difference;
    EXPECT_TRUE(WaitFor(
        [&] {
          difference = AgentGroup::FolderDifference(agents[0]->folder, member->folder);
          return difference.empty();
        },
        transferDeadline))
        << member->name << ": " << difference << "\n"
        << Logs("folder-canary-", member);
  }
  const auto lines = [&](const Member& member) {
    std::vector<std::string> kinds;
    std::istringstream text(ReadFileText(job.seen.at(member.name)));
    for (std::string line; std::getline(text, line);) kinds.push_back(line);
    return kinds;
  };
  // A slave's complete-command waits for the console to say that the job
  // is complete; its post-command ran once the files were in.
  for (Member* member : {agents[1], agents[2]}) {
    const std::string macros = "RO|" + job.name + "|" + job.paths.at(member->name);
    EXPECT_TRUE(WaitFor([&] { return !lines(*member).empty(); }, kStep))
        << member->name << "\n" << Logs("cript", member);
    EXPECT_EQ(lines(*member), std::vector<std::string>{"post|" + macros}) << member->name;
  }
  EXPECT_TRUE(WaitFor([&] { return !lines(*agents[0]).empty(); }, kStep));
  ASSERT_FALSE(lines(*agents[0]).empty()) << Logs("cript", agents[0]);
  EXPECT_EQ(lines(*agents[0]).front(), "pre|RW|" + job.name + "|" + job.source);
  EXPECT_FALSE(PathExists(group.Work() / "pwned-1"));
  EXPECT_FALSE(PathExists(group.Work() / "pwned-2"));
  // Each status lists the job at its path.
  for (Member* member : agents) {
    EXPECT_TRUE(WaitFor(
        [&] {
          return StatusesSay(*member, "any(e.get('path')=='" + job.paths.at(member->name) +
                                          "' and e.get('status') for m in s for e in "
                                          "m.get('shares',[]))");
        },
        kStep))
        << member->name << "\n" << Frames("status", *member);
  }

  // Without "items" nothing goes; without the job, the job goes.
  for (Member* member : {agents[1], agents[2]}) {
    GivePolicy(*member, R"({"m":"policy","id":2,"folders":{"extra_folders":"remove"}})");
    EXPECT_TRUE(group.WaitForLog(*member, "policy[2] applying - old id")) << member->name;
    EXPECT_EQ(member->Log().find("that the policy no longer names"), std::string::npos);
    GivePolicy(*member,
               Policy(*member, job, 3, false, R"("extra_folders":"remove",)"));
    EXPECT_TRUE(group.WaitForLog(*member, "policy[3] applying - old id")) << member->name;
  }
  for (Member* member : {agents[1], agents[2]}) {
    EXPECT_TRUE(WaitFor(
        [&] {
          return StatusesSay(*member, "any('shares' in m and not any(e.get('path')=='" +
                                          job.paths.at(member->name) +
                                          "' for e in m['shares']) for m in s[-1:])") ||
                 member->Log().find("to \"EXPIRED\"") != std::string::npos;
        },
        kStep))
        << member->name << "\n" << Logs("TRANSFER[", member);
  }

  for (Member* member : agents) EXPECT_EQ(group.Stop(*member), 0) << member->name;
  group.StopCapture();
  // Every direction to or from the console's port is TLS records to its
  // end, and none of the secrets, names, contents or scripts is in the
  // capture at all.
  const std::string json = RunTool({"python3", SourceDir() + "/tools/two-agent/capture-check.py",
                                    capture, std::to_string(console.Port())})
                               .output;
  EXPECT_TRUE(UnderConsolePythonSays(
      json, "len([d for d in m if 23 in d['tls_after']])>=6 and all(d['plain_from'] is None and "
            "set(d['tls_before']+d['tls_after'])<={20,21,22,23} and 23 not in d['tls_before'] "
            "for d in m)"))
      << json.substr(0, 4000);
  std::vector<std::string> forbidden = {job.folderSecret, job.writer.Text(), job.reader,
                                        "large-canary-", "small-canary-", "folder-canary-", "JOB_ROLE",
                                        "source-canary-tree"};
  for (const Member* member : agents) {
    for (const std::string& token : Tokens(*member)) forbidden.push_back(token);
  }
  const std::string sample = ReadFileText(job.source + "/small/small-canary-7.dat");
  forbidden.push_back(sample.substr(1000, 64));
  const std::string captured = ReadFileText(capture);
  EXPECT_GT(captured.size(), size_t{8} << 20);
  for (size_t i = 0; i < forbidden.size(); ++i) {
    EXPECT_EQ(captured.find(forbidden[i]), std::string::npos) << "forbidden string " << i;
  }
  ExpectNoAssertions();
}

// A logs upload with the folders' file trees ("include_file_tree") after B
// has received A's files of the sync folder: B's report holds a folder
// report, one "files.bin" entry of the folder's entry images, and every
// file B received is in it by name, as its database has it.
TEST_F(AgentsUnderConsoleJobTest, AFolderReportAfterATransferHoldsTheReceivedFiles) {
  HttpResponder responder(
      "answer", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  UnderConsoleJob job;
  UnderConsoleFiles(agents[0]->folder, "report-canary-", ".bin", 3, 64u << 10);
  ASSERT_FALSE(HasFatalFailure());
  for (Member* member : agents) {
    Configure(*member, R"(, "events_connection_use_mc": false)");
    ASSERT_TRUE(group.Start(*member)) << member->Output();
  }
  ASSERT_TRUE(WaitFor([&] { return console.Peers().size() == agents.size(); }, kStep));
  for (Member* member : agents) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
    GivePolicy(*member, Policy(*member, job, 1, false));
  }
  Member& b = *agents[1];
  std::string difference;
  ASSERT_TRUE(WaitFor(
      [&] {
        difference = AgentGroup::FolderDifference(agents[0]->folder, b.folder);
        return difference.empty();
      },
      std::chrono::seconds(180)))
      << difference << "\n" << Logs("report-canary-", &b);

  const std::string order =
      R"([{"m":"action","action":"upload_logs","token":"t1","include_file_tree":true,"server":")" +
      responder.Url("/up") + R"(","ping_url":")" + responder.Url("/ping") + R"("}])";
  // The folder report's slices, joined, once its last one came.
  std::string report;
  const auto folderReport = [&] {
    std::string joined;
    std::string name;
    for (const RecordedRequest& request : ParseRequests(responder.Requests())) {
      const std::string& target = request.target;
      const size_t at = target.find("&file_name=");
      if (target.rfind("/up?", 0) != 0 || at == std::string::npos) continue;
      const std::string file = target.substr(at + 11, target.find('&', at + 11) - at - 11);
      if (file.size() < 7 || file.compare(file.size() - 7, 7, ".report") != 0) continue;
      if (target.find("&attempt=1") == std::string::npos) continue;
      if (!name.empty() && file != name) continue;
      name = file;
      joined += request.body;
      if (target.find("&hash=") != std::string::npos) return joined;
    }
    return std::string();
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        console.SendTo(Peer(b), order);
        return WaitFor(
            [&] {
              report = folderReport();
              return !report.empty();
            },
            std::chrono::seconds(20));
      },
      std::chrono::seconds(120), std::chrono::milliseconds(0)))
      << Logs("FEEDBACK", &b);
  const std::string path = group.Work() / "folder.report.zip";
  ASSERT_TRUE(WriteFileText(path, report));
  EXPECT_EQ(RunTool({"unzip", "-t", path}).exitCode, 0);
  const ToolResult listing = RunTool({"unzip", "-Z1", path});
  EXPECT_EQ(listing.output, "files.bin\n");
  const std::string images = RunTool({"unzip", "-p", path, "files.bin"}).output;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "report-canary-" + std::to_string(i) + ".bin";
    EXPECT_NE(images.find(name), std::string::npos) << name;
  }
  for (Member* member : agents) EXPECT_EQ(group.Stop(*member), 0) << member->name;
  ExpectNoAssertions();
}

// The slave B killed with SIGKILL at random moments of the job's transfer
// and started again each time: it ends equal to the source with no partial
// file left, every database intact, connected again with the same pin,
// and the console never saw another client token from it.
TEST_F(AgentsUnderConsoleJobTest, AKilledSlaveLosesNothing) {
  UnderConsoleJob job;
  MakeSource(job);
  ASSERT_FALSE(HasFatalFailure());
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  Member& b = *agents[1];
  // The transfer to B takes its time, so that the kills fall inside it; the
  // other slave C serves B too once it holds pieces, so both links to B are
  // slowed.
  const int rate = UnderConsoleFullSizes() ? 65536 : 4096;
  ASSERT_TRUE(group.LimitRate(*agents[0], b, rate));
  ASSERT_TRUE(group.LimitRate(*agents[2], b, rate));
  for (Member* member : agents) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
    GivePolicy(*member, Policy(*member, job, 1, true));
  }
  const std::string fingerprint = console.CertificateFingerprint();
  ASSERT_TRUE(WaitFor([&] { return Pin(b) == fingerprint; }, kStep));
  const std::string target = job.paths.at(b.name);
  ASSERT_TRUE(group.WaitForLog(b, "policy[1] applying - old id"));
  std::mt19937 random(std::random_device{}());
  const int kills = UnderConsoleFullSizes() ? 20 : 2;
  for (int kill = 0; kill < kills; ++kill) {
    // A random moment of the transfer, which the rate limit makes last.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + random() % 6000));
    EXPECT_NE(AgentGroup::FolderDifference(job.source, Copy(b, job)), "")
        << "the transfer was over before kill " << kill;
    ASSERT_TRUE(group.Kill(b)) << "B ended by itself\n" << b.Output();
    ASSERT_TRUE(group.Start(b));
    EXPECT_TRUE(group.WaitForLog(b, "to \"CONNECTED\"")) << Logs("ORX[", &b);
  }
  EXPECT_TRUE(group.LiftRateLimits());
  const std::chrono::seconds transferDeadline(UnderConsoleFullSizes() ? 600 : 180);
  EXPECT_EQ(WaitForCopy(b, job, transferDeadline), "") << Logs("TRANSFER[", &b);
  EXPECT_EQ(WaitForCopy(*agents[2], job, transferDeadline), "");
  EXPECT_EQ(RunTool({"sh", "-c", "find " + ShellQuoted(target) + " -name '*.!sync'"}).output, "");
  EXPECT_EQ(Pin(b), fingerprint);
  EXPECT_EQ(Tokens(b).size(), 1u);
  EXPECT_EQ(group.Stop(b), 0);
  const std::string databases =
      RunTool({"sh", "-c",
               "find " + ShellQuoted(b.storage) + " " + ShellQuoted(target) + " " +
                   ShellQuoted(b.folder) + " -name '*.db' -type f"})
          .output;
  std::istringstream list(databases);
  int checked = 0;
  for (std::string db; std::getline(list, db); ++checked) {
    EXPECT_EQ(RunTool({"sqlite3", db, "PRAGMA integrity_check"}).output, "ok\n") << db;
  }
  EXPECT_GE(checked, 2) << databases;
  for (Member* member : {agents[0], agents[2]}) EXPECT_EQ(group.Stop(*member), 0);
  ExpectNoAssertions();
}

// With events_logging_level 5, the events of A reach the events service
// over HTTPS, checked against the service's own authority: the start-up
// record and "Apply policy" with success, each id once. The service stops for a minute and A is killed
// meanwhile; once both are back the held events arrive, none twice, and new
// ids continue above them.
TEST_F(AgentsUnderConsoleJobTest, EventsReachTheServiceOnceEachAcrossAnOutageAndAKill) {
  const std::string certificates = group.Work() / "events-ca";
  std::filesystem::create_directories(certificates);
  TestCertificates tool(certificates);
  tool.MakeKey("ca");
  tool.MakeSelfSigned("ca", "/CN=Events CA", "ca");
  tool.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
  const std::string portFile = group.Work() / "events-port";
  const std::string record = group.Work() / "events-record.jsonl";
  const auto startService = [&](const std::string& port) {
    std::filesystem::remove(portFile);
    auto service = std::make_unique<RunningProgram>(
        std::vector<std::string>{"python3", SourceDir() + "/tools/events-service/events-service.py",
                                 "--cert", tool.Path("server.crt"), "--key",
                                 tool.Path("server.key"), "--port-file", portFile, "--record",
                                 record, "--port", port},
        group.Work().Path(), group.Work() / "events-output");
    EXPECT_TRUE(WaitFor([&] { return PathExists(portFile); }))
        << ReadFileText(group.Work() / "events-output");
    return service;
  };
  std::unique_ptr<RunningProgram> service = startService("0");
  const std::string port = ReadFileText(portFile);
  Member& a = *agents[0];
  Configure(a);
  ASSERT_TRUE(group.Start(a));
  ASSERT_TRUE(group.WaitForLog(a, "Auth req approved"));
  GivePolicy(a, R"({"m":"policy","id":1,"advanced_settings":{"mc_ca_path":")" +
                    tool.Path("ca.crt") +
                    R"(","mc_events_send_interval":1,"events_logging_level":5},"connectivity_settings":)"
                    R"({"events_servers":"https://localhost:)" +
                    port + R"(/events"}})");
  // Every event the service was sent: (id, text), in order of arrival.
  const auto events = [&] {
    std::vector<std::pair<int64_t, std::string>> all;
    std::istringstream lines(ReadFileText(record));
    for (std::string line; std::getline(lines, line);) {
      const BencEntity request = BencodedDict::FromJson(line);
      const BencEntity body = BencodedDict::FromJson(request.AsDict().GetString("body"));
      const BencEntity* list = body.AsDict().Find("events");
      if (list == nullptr || !list->IsList()) continue;
      for (const BencEntity& event : list->GetVectorUnchecked()) {
        const BencEntity* data = event.AsDict().Find("data");
        all.emplace_back(event.AsDict().GetInt64("id", -1),
                         event.AsDict().GetString("e") + " " +
                             (data != nullptr ? data->ToJson() : std::string()));
      }
    }
    return all;
  };
  const auto holds = [&](const std::string& text, size_t times = 1) {
    size_t count = 0;
    for (const auto& event : events()) count += event.second.find(text) != std::string::npos;
    return count >= times;
  };
  const auto listed = [&] {
    std::string text;
    for (const auto& event : events()) text += std::to_string(event.first) + " " + event.second + "\n";
    return text;
  };
  ASSERT_TRUE(WaitFor([&] { return holds("Startup") && holds("Apply policy"); }, kStep))
      << listed() << Logs("MCEvents", &a);
  EXPECT_TRUE(holds("\"success\":true")) << listed();

  // The service goes; A records more (a policy), is killed, starts again.
  service->Stop();
  GivePolicy(a, R"({"m":"policy","id":2,"advanced_settings":{"mc_ca_path":")" +
                    tool.Path("ca.crt") +
                    R"(","mc_events_send_interval":1,"events_logging_level":5},"connectivity_settings":)"
                    R"({"events_servers":"https://localhost:)" +
                    port + R"(/events"}})");
  ASSERT_TRUE(group.WaitForLog(a, "policy[2] applying - old id"));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(group.Kill(a));
  ASSERT_TRUE(group.Start(a));
  ASSERT_TRUE(group.WaitForLog(a, "to \"CONNECTED\""));
  std::this_thread::sleep_for(std::chrono::seconds(50));
  const size_t before = events().size();
  int64_t highestBefore = -1;
  for (const auto& event : events()) highestBefore = std::max(highestBefore, event.first);
  service = startService(port);
  EXPECT_TRUE(WaitFor([&] { return holds("Startup", 2) && holds("\"policy_id\":2"); }, kStep))
      << listed();
  EXPECT_GT(events().size(), before);
  std::map<int64_t, int> seen;
  int64_t secondStartup = -1;
  int startups = 0;
  for (const auto& event : events()) {
    ++seen[event.first];
    if (event.second.rfind("Startup ", 0) == 0 && ++startups == 2) secondStartup = event.first;
  }
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << "event " << id << "\n" << listed();
  EXPECT_GT(secondStartup, highestBefore) << listed();
  EXPECT_EQ(group.Stop(a), 0);
  service->Stop();
  ExpectNoAssertions();
}

}  // namespace
