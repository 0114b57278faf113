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

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncError.h"
#include "core/SyncSecret.h"
#include "fs/util/GuardedFile.h"
#include "support/AgentGroup.h"
#include "support/ClusterLeads.h"
#include "support/FeedbackFixture.h"
#include "support/HexBytes.h"
#include "support/HttpResponder.h"
#include "support/LocalApiClient.h"
#include "support/LockClientScript.h"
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


// python3 running program with m bound to the JSON text and the further
// arguments from sys.argv[2] on. The text goes through a file: a program's
// argument holds at most 128 KiB, less than a job's events.
ToolResult UnderConsolePython(const std::string& json, const std::string& program,
                              const std::vector<std::string>& more = {}) {
  char path[] = "/tmp/qm-under-console-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return ToolResult{};
  close(fd);
  if (!WriteFileText(path, json)) {
    unlink(path);
    return ToolResult{};
  }
  std::vector<std::string> arguments = {
      "python3", "-c", "import json,re,sys\nm=json.load(open(sys.argv[1]))\n" + program, path};
  arguments.insert(arguments.end(), more.begin(), more.end());
  const ToolResult python = RunTool(arguments);
  unlink(path);
  return python;
}

// A python3 expression over the JSON text (bound to m) that must print True.
bool UnderConsolePythonSays(const std::string& json, const std::string& expression) {
  const ToolResult python = UnderConsolePython(json, "print(" + expression + ")");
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
      Configure(*member, extraTop[member->name]);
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
  // The console approves the agent now and answers each of its later
  // registrations with the approval, as a console does for an agent it
  // approved: an agent that registers again on a new link (its start-up
  // network reload drops the first one) is approved there too, where an
  // approval sent once would be lost with the dropped link.
  void Approve(const Member& member) {
    const std::string peer = Peer(member);
    const std::string approved = std::string("[") + kApproved + "]";
    console.AddRules(R"([{"on":"id","peer":")" + peer + R"(","send":)" + approved + "}]");
    console.SendTo(peer, approved);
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
  // B's log lines that name a file the difference lists as "only in" the
  // source (the torrent's and the files controller's lines of that file).
  std::string MissingFilesLines(const std::string& difference, const Member& member) const {
    std::string lines;
    std::istringstream listed(difference);
    for (std::string line; std::getline(listed, line);) {
      const size_t colon = line.rfind(": ");
      if (line.rfind("only in ", 0) != 0 || colon == std::string::npos) continue;
      lines += Logs(line.substr(colon + 2), &member);
    }
    return lines;
  }
  // For a failed stop: what the agent printed before its log began, and the
  // log's end, where a sanitizer's report goes once the log holds the
  // agent's standard error.
  static std::string EndOfRun(const Member& member) {
    const std::string log = member.Log();
    const size_t kept = 12000;
    return member.Output() + (log.size() > kept ? log.substr(log.size() - kept) : log);
  }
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

  // Replies of any kind that the agent sent for the token, in order.
  std::vector<std::string> RepliesTo(const Member& member, const std::string& token) const {
    std::vector<std::string> texts;
    const std::string peer = Peer(member);
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.peer != peer || frame.type == "status" || frame.type == "events") continue;
      const BencEntity message = BencodedDict::FromJson(frame.text);
      if (message.IsDict() && message.AsDict().GetString("token") == token) {
        texts.push_back(frame.text);
      }
    }
    return texts;
  }
  // The first reply to an action sent to the agent ("" when none came in
  // time); fields go after its name and token, each with a leading comma.
  std::string AskAction(const Member& member, const std::string& token, const std::string& action,
                        const std::string& fields = "") {
    console.SendTo(Peer(member), R"([{"m":"action","action":")" + action + R"(","token":")" +
                                     token + "\"" + fields + "}]");
    WaitFor([&] { return !RepliesTo(member, token).empty(); }, kStep);
    const std::vector<std::string> replies = RepliesTo(member, token);
    return replies.empty() ? std::string() : replies[0];
  }

  // Every direction to or from port in the capture is TLS records from its
  // first byte to its last, at least withData of them carrying data, and
  // none of the forbidden texts occurs anywhere in the capture.
  static void ExpectOnlyTls(const std::string& capture, uint16_t port, int withData,
                            const std::vector<std::string>& forbidden) {
    const std::string json = RunTool({"python3", SourceDir() + "/tools/two-agent/capture-check.py",
                                      capture, std::to_string(port)})
                                 .output;
    EXPECT_TRUE(UnderConsolePythonSays(
        json, "len([d for d in m if 23 in d['tls_after']])>=" + std::to_string(withData) +
                  " and all(d['plain_from'] is None and "
                  "set(d['tls_before']+d['tls_after'])<={20,21,22,23} and 23 not in "
                  "d['tls_before'] for d in m)"))
        << json.substr(0, 4000);
    const std::string captured = ReadFileText(capture);
    for (size_t i = 0; i < forbidden.size(); ++i) {
      EXPECT_EQ(captured.find(forbidden[i]), std::string::npos) << "forbidden string " << i;
    }
  }

  AgentGroup group{QM_AGENT_PROGRAM};
  // Members of sync.conf beyond the usual ones, by member name, each with a
  // leading comma.
  std::map<std::string, std::string> extraTop;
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
    Approve(*member);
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

  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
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
  // The agents' side of each connection they opened to it: the hello,
  // perhaps TLS's compatibility record, and at most one short record (the
  // alert); no frame. The other agents stay up and dial it too, and one may
  // have connected before the capture began (only its alert is captured).
  const std::string json = RunTool({"python3", SourceDir() + "/tools/two-agent/capture-check.py",
                                    capture, std::to_string(console.Port())})
                               .output;
  const std::string toConsole =
      "d['opened'] and d['destination'].endswith(':" + std::to_string(console.Port()) + "')";
  EXPECT_TRUE(UnderConsolePythonSays(
      json, "len([d for d in m if " + toConsole +
                "])>=1 and all(d['plain_from'] is None and d['tls_before'][:1]==[22] and "
                "len(d['tls_before'])+len(d['tls_after'])<=4 and d['bytes']<4096 for d in m if " +
                toConsole + ")"))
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
  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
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
  // The console's run id of the job, above 2^32 as a console's ids may be.
  int64_t runId = 5000000002;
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
  // extraPolicy: members of the policy before its "folders", each with a
  // trailing comma.
  std::string Policy(const Member& member, const UnderConsoleJob& job, int id, bool withJob,
                     const std::string& extraFolders = "", const std::string& extraPolicy = "") const {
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
               R"(,"jid":2,"jrid":)" + std::to_string(job.runId) +
               R"(,"type":"transfer","secret":")" +
               (&member == agents[0] ? job.writer.Text() : job.reader) + R"(","path":")" +
               job.paths.at(member.name) + R"(","pre_command":)" + Script("pre", record) +
               R"(,"post_command":)" + Script("post", record) + R"(,"complete_command":)" +
               Script("complete", record) + "," + preferences + "}";
    }
    return R"({"m":"policy","id":)" + std::to_string(id) + "," + extraPolicy + R"("folders":{)" +
           extraFolders +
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
  // Policy members that ask for every event, sent each second.
  static constexpr const char* kEveryEvent =
      R"("advanced_settings":{"events_logging_level":5,"mc_events_send_interval":1},)";
  // The console takes every events upload; the agents start and each gets
  // the folder and the job, of that name, with every event asked for.
  // name: one that makes a plain folder name for the event logs.
  // toService: a member whose events go to the running events service
  // instead of the console link.
  void StartWithEveryEvent(UnderConsoleJob& job, const std::string& name,
                           const Member* toService = nullptr) {
    console.SetScript(std::string(R"({"rules":[{"on":"id","send":[)") + kApproved +
                      R"(]},{"on":"events","confirm":{"priority":0}}]})");
    ASSERT_TRUE(console.Restart());
    MakeSource(job);
    ASSERT_FALSE(HasFatalFailure());
    job.name = name;
    StartAll();
    ASSERT_FALSE(HasFatalFailure());
    for (Member* member : agents) {
      ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
      GivePolicy(*member, Policy(*member, job, 1, true, "",
                                 member == toService ? ToEventsService() + "," : kEveryEvent));
    }
  }
  // The events service of the test's own (tools/events-service) over HTTPS
  // with a certificate of a test authority; a restart keeps its port.
  void StartEventsService() {
    const std::string certificates = group.Work() / "events-ca";
    TestCertificates tool(certificates);
    if (eventsCa_.empty()) {
      std::filesystem::create_directories(certificates);
      tool.MakeKey("ca");
      tool.MakeSelfSigned("ca", "/CN=Events CA", "ca");
      tool.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
      eventsCa_ = tool.Path("ca.crt");
    }
    const std::string portFile = group.Work() / "events-port";
    std::filesystem::remove(portFile);
    eventsService_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{"python3", SourceDir() + "/tools/events-service/events-service.py",
                                 "--cert", tool.Path("server.crt"), "--key",
                                 tool.Path("server.key"), "--port-file", portFile, "--record",
                                 group.Work() / "events-record.jsonl", "--port",
                                 eventsPort_.empty() ? "0" : eventsPort_},
        group.Work().Path(), group.Work() / "events-output");
    EXPECT_TRUE(WaitFor([&] { return PathExists(portFile); }))
        << ReadFileText(group.Work() / "events-output");
    if (eventsPort_.empty()) eventsPort_ = ReadFileText(portFile);
  }
  void StopEventsService() {
    if (eventsService_ != nullptr) eventsService_->Stop();
    eventsService_.reset();
  }
  // Policy members that send every event each second to the events
  // service, trusting its authority; no trailing comma.
  std::string ToEventsService() const {
    return R"("advanced_settings":{"mc_ca_path":")" + eventsCa_ +
           R"(","mc_events_send_interval":1,"events_logging_level":5},"connectivity_settings":)"
           R"({"events_servers":"https://localhost:)" +
           eventsPort_ + R"(/events"})";
  }
  // Every event the service was sent, in order of arrival.
  std::vector<BencEntity> ServiceEvents() const {
    std::vector<BencEntity> all;
    std::istringstream lines(ReadFileText(group.Work() / "events-record.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const BencEntity request = BencodedDict::FromJson(line);
      const BencEntity body = BencodedDict::FromJson(request.AsDict().GetString("body"));
      const BencEntity* list = body.IsDict() ? body.AsDict().Find("events") : nullptr;
      if (list == nullptr || !list->IsList()) continue;
      for (const BencEntity& event : list->GetVectorUnchecked()) all.push_back(event);
    }
    return all;
  }
  // The same as one JSON list, as EventsOf gives the console link's.
  std::string ServiceEventsJson() const {
    std::string all = "[";
    for (const BencEntity& event : ServiceEvents()) {
      all += (all.size() > 1 ? "," : "") + event.ToJson();
    }
    return all + "]";
  }
  std::string eventsCa_;
  std::string eventsPort_;
  std::unique_ptr<RunningProgram> eventsService_;
  // The member's events of the console link, as one JSON list of events.
  std::string EventsOf(const Member& member) const {
    std::string all = "[";
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "events" || frame.peer != Peer(member)) continue;
      const BencEntity message = BencodedDict::FromJson(frame.text);
      if (!message.IsDict()) continue;
      const BencEntity* list = message.AsDict().Find("events");
      if (list == nullptr || !list->IsList()) continue;
      for (const BencEntity& event : list->GetVectorUnchecked()) {
        all += (all.size() > 1 ? "," : "") + event.ToJson();
      }
    }
    return all + "]";
  }
  // The names in the member's event log folder of the job that match the
  // shell pattern, one a line.
  static std::string EventLogs(const Member& member, const UnderConsoleJob& job,
                               const std::string& pattern) {
    return RunTool({"sh", "-c", "cd " + ShellQuoted(member.storage + "/events/" + job.name) +
                                    " 2>/dev/null && ls " + pattern + " 2>/dev/null"})
        .output;
  }
  // The job's event logs on the member end zipped, no text log left, each
  // zip holding its one log.
  void ExpectZippedEventLogs(const Member& member, const UnderConsoleJob& job) const {
    ASSERT_TRUE(WaitFor(
        [&] {
          return EventLogs(member, job, "*.txt").empty() &&
                 !EventLogs(member, job, "*.zip").empty();
        },
        kStep))
        << member.name << ": " << EventLogs(member, job, "*");
    std::istringstream zips(EventLogs(member, job, "*.zip"));
    for (std::string zip; std::getline(zips, zip);) {
      const ToolResult entries =
          RunTool({"unzip", "-Z1", member.storage + "/events/" + job.name + "/" + zip});
      EXPECT_EQ(entries.output, zip.substr(0, zip.find(".txt") + 4) + "\n") << member.name;
    }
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

  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  group.StopCapture();
  // Every direction to or from the console's port is TLS records to its
  // end, and none of the secrets, names, contents or scripts is in the
  // capture at all.
  std::vector<std::string> forbidden = {job.folderSecret, job.writer.Text(), job.reader,
                                        "large-canary-", "small-canary-", "folder-canary-", "JOB_ROLE",
                                        "source-canary-tree"};
  for (const Member* member : agents) {
    for (const std::string& token : Tokens(*member)) forbidden.push_back(token);
  }
  const std::string sample = ReadFileText(job.source + "/small/small-canary-7.dat");
  forbidden.push_back(sample.substr(1000, 64));
  EXPECT_GT(ReadFileText(capture).size(), size_t{8} << 20);
  ExpectOnlyTls(capture, console.Port(), 6, forbidden);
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
  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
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
  // slowed. The full sizes' 20 kills take about two minutes: 1 GiB over two
  // links of 2 MiB/s lasts four.
  const int rate = UnderConsoleFullSizes() ? 2048 : 4096;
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
  // On a failure, B's lines of its transfer and of every file still missing.
  const std::string copied = WaitForCopy(b, job, transferDeadline);
  EXPECT_EQ(copied, "") << Logs("TRANSFER[", &b) << MissingFilesLines(copied, b);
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
// record and "Apply policy" with success, each id once. The service stops
// for a minute and A is killed meanwhile; once both are back the held
// events arrive, none twice, and new ids continue above them. Nothing of
// the uploads is readable on the wire.
TEST_F(AgentsUnderConsoleJobTest, EventsReachTheServiceOnceEachAcrossAnOutageAndAKill) {
  StartEventsService();
  ASSERT_FALSE(HasFatalFailure());
  const std::string port = eventsPort_;
  const std::string capture = group.Work() / "events.pcap";
  ASSERT_TRUE(group.StartCapture(capture));
  Member& a = *agents[0];
  Configure(a);
  ASSERT_TRUE(group.Start(a));
  ASSERT_TRUE(group.WaitForLog(a, "Auth req approved"));
  GivePolicy(a, R"({"m":"policy","id":1,)" + ToEventsService() + "}");
  // Every event the service was sent: (id, text), in order of arrival.
  const auto events = [&] {
    std::vector<std::pair<int64_t, std::string>> all;
    for (const BencEntity& event : ServiceEvents()) {
      const BencEntity* data = event.AsDict().Find("data");
      all.emplace_back(event.AsDict().GetInt64("id", -1),
                       event.AsDict().GetString("e") + " " +
                           (data != nullptr ? data->ToJson() : std::string()));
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
  StopEventsService();
  GivePolicy(a, R"({"m":"policy","id":2,)" + ToEventsService() + "}");
  ASSERT_TRUE(group.WaitForLog(a, "policy[2] applying - old id"));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  ASSERT_TRUE(group.Kill(a));
  ASSERT_TRUE(group.Start(a));
  ASSERT_TRUE(group.WaitForLog(a, "to \"CONNECTED\""));
  std::this_thread::sleep_for(std::chrono::seconds(50));
  const size_t before = events().size();
  int64_t highestBefore = -1;
  for (const auto& event : events()) highestBefore = std::max(highestBefore, event.first);
  StartEventsService();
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
  StopEventsService();
  group.StopCapture();
  // The uploads are TLS records from their first byte to their last, and
  // neither the agent's token nor an event's text is in the capture.
  std::vector<std::string> forbidden = {"Startup", "Apply policy", "policy_id"};
  for (const std::string& token : Tokens(a)) forbidden.push_back(token);
  ExpectOnlyTls(capture, static_cast<uint16_t>(std::stoi(port)), 2, forbidden);
  ExpectNoAssertions();
}

// While the job moves to B (both links to it slowed), the console sees it
// from each side: B's queue lists the files arriving with their status,
// each agent's detailed information lists its folder and its job, A's
// listing of the source comes in pages with a continuation token and a
// files query of the job finds the large files with their records; B's
// local API lists the folder and the job's run under the console's run id
// (above 2^32) and finds the run by it.
TEST_F(AgentsUnderConsoleJobTest, WhileTheJobMovesTheConsoleAndTheLocalApiSeeIt) {
  UnderConsoleJob job;
  MakeSource(job);
  ASSERT_FALSE(HasFatalFailure());
  Member& a = *agents[0];
  Member& b = *agents[1];
  b.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(b))};
  extraTop[b.name] = R"(, "client_api_enabled": true)";
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  const int rate = UnderConsoleFullSizes() ? 32768 : 2048;
  ASSERT_TRUE(group.LimitRate(a, b, rate));
  ASSERT_TRUE(group.LimitRate(*agents[2], b, rate));
  for (Member* member : agents) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
    GivePolicy(*member, Policy(*member, job, 1, true));
  }
  for (Member* member : agents) {
    ASSERT_TRUE(group.WaitForLog(*member, "policy[1] applying - old id")) << member->name;
  }

  // B's queue: files coming down, each with its path, size and status.
  int asked = 0;
  std::string queue;
  EXPECT_TRUE(WaitFor(
      [&] {
        queue = AskAction(b, "q" + std::to_string(++asked), "getFilesQueue",
                          R"(,"id":"T","direction":3)");
        return UnderConsolePythonSays(
            queue, "'info' in m and len(json.loads(m['info']).get('downActiveFiles',[]))>0");
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << queue << "\n" << Logs("TRANSFER[", &b);
  EXPECT_TRUE(UnderConsolePythonSays(
      queue,
      "all(set(f)>={'path','size','status'} and 'canary-' in f['path'] and "
      "isinstance(f['status'],int) for f in json.loads(m['info'])['downActiveFiles']) and "
      "json.loads(m['info'])['downActiveFilesCount']>=len(json.loads(m['info'])['downActiveFiles'])"))
      << queue;
  EXPECT_NE(AgentGroup::FolderDifference(job.source, Copy(b, job)), "")
      << "the transfer was over before the console asked";

  // Each agent lists the folder at its path and the job in its role (the
  // master's job is its list of source paths, with no folder of its own).
  for (Member* member : agents) {
    // A slave that has not joined its master yet waits for the commit with
    // no peer: the console is asked again until it lists the master.
    std::string info;
    int infoAsked = 0;
    WaitFor(
        [&] {
          info = AskAction(*member, "d-" + member->name + std::to_string(++infoAsked),
                           "get_detailed_info");
          return member == &a ||
                 UnderConsolePythonSays(
                     info, "any(p['online'] for t in json.loads(m['info'])['transfers'] if "
                           "t['type']=='transfer' for p in t['peers'])");
        },
        std::chrono::seconds(60), std::chrono::milliseconds(500));
    const std::string jobPath = member == &a ? "" : job.paths.at(member->name);
    EXPECT_TRUE(UnderConsolePythonSays(
        info, "sorted((t['type'],t['name'],t['fs']['path'],t.get('transfer_type')) for t in "
              "json.loads(m['info'])['transfers'])==[('folder','F'," +
                  UnderConsoleJson(member->folder) + ",None),('transfer'," +
                  UnderConsoleJson(job.name) + "," + UnderConsoleJson(jobPath) + ",'" +
                  (member == &a ? "master" : "slave") +
                  "')] and all('state' in t for t in json.loads(m['info'])['transfers'] if "
                  "t['type']=='transfer')"))
        << member->name << ": " << info.substr(0, 3000);
    // Every object's keys in byte order; each transfer with its errors, size
    // and peers, the slaves' job with its master online; the agent's own id.
    EXPECT_TRUE(UnderConsolePythonSays(
        info,
        "(lambda d: all(list(o)==sorted(o) for o in d) and d)("
        "(lambda s: [s.clear(), json.loads(m['info'], object_pairs_hook=lambda p: "
        "(s.append([k for k,_ in p]), dict(p))[1]), s][2])([])) and "
        "(lambda i: re.fullmatch('[0-9A-Fa-f]{40}', i['base']['peerid']) is not None and "
        "all(isinstance(t['errors'], list) and isinstance(t['peers'], list) and "
        "set(t['size'])=={'total_files_count','total_bytes','selected_files_count',"
        "'selected_bytes','synced_files_count','synced_bytes'} and "
        "all(set(p)=={'id','online','name','last_seen','last_availability_synced',"
        "'last_state_synced','last_synced','download_queue_size','download_set_size',"
        "'address','tunnel_transport'} for p in t['peers']) for t in i['transfers']) and " +
            std::string(member == &a ? "True"
                                     : "any(p['online'] and p['id']!=i['base']['peerid'] for t in "
                                       "i['transfers'] if t['type']=='transfer' for p in "
                                       "t['peers'])") +
            ")(json.loads(m['info']))"))
        << member->name << ": " << info.substr(0, 3000);
  }

  // A's source in pages of three: every large file once, each page but
  // the last with the one continuation token.
  std::vector<std::string> names;
  std::string continuation;
  int pages = 0;
  for (bool more = true; more && pages < 10; ++pages) {
    std::string fields = R"(,"entry":"file","maxEntries":3,"path":")" + job.source + "\"";
    if (!continuation.empty()) fields += R"(,"continuationToken":")" + continuation + "\"";
    const std::string reply = AskAction(a, "p" + std::to_string(pages), "get_fs_entries_list",
                                        fields);
    const BencEntity info =
        BencodedDict::FromJson(BencodedDict::FromJson(reply).AsDict().GetString("info"));
    ASSERT_TRUE(info.IsDict()) << reply;
    const BencEntity* files = info.AsDict().Find("files");
    ASSERT_TRUE(files != nullptr && files->IsList()) << reply;
    EXPECT_LE(files->GetVectorUnchecked().size(), 3u) << reply;
    for (const BencEntity& file : files->GetVectorUnchecked()) {
      names.push_back(file.IsString() ? file.GetString() : file.ToJson());
    }
    const std::string next = info.AsDict().GetString("continuationToken");
    if (!continuation.empty() && !next.empty()) {
      EXPECT_EQ(next, continuation);
    }
    more = !next.empty();
    continuation = next;
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> large;
  for (const std::string& name : names) {
    if (name.rfind("large-canary-", 0) == 0) large.push_back(name);
  }
  EXPECT_EQ(large, (std::vector<std::string>{"large-canary-0.bin", "large-canary-1.bin",
                                             "large-canary-2.bin", "large-canary-3.bin",
                                             "large-canary-4.bin", "large-canary-5.bin",
                                             "large-canary-6.bin", "large-canary-7.bin"}));
  EXPECT_GE(pages, 3);

  // The job's large files by a query of their paths, with their records.
  const std::string found =
      AskAction(a, "fq", "getFilesByQuery",
                R"(,"id":"T","where":{"operator":"LIKE","operands":{"column":"path","value":"\\.bin$"}})");
  EXPECT_TRUE(UnderConsolePythonSays(
      found, "m['m']=='filesByQueryResult' and sorted(f['path'].rsplit('/',1)[-1] for f in "
             "json.loads(m['info'])['T']['files'])==['large-canary-%d.bin'%i for i in range(8)] "
             "and all(isinstance(f.get('info'),dict) for f in json.loads(m['info'])['T']['files'])"))
      << found.substr(0, 3000);

  // B's local API: the folder and the job's run, and the run by its id.
  const std::string token = LocalApi::Eval(LocalApi::Call(b, "/api/v3/token").body, "v['token']");
  ASSERT_EQ(token.size(), 26u) << token;
  const std::string query = "?token=" + token;
  const std::string runs = LocalApi::Call(b, "/api/v3/runs" + query).body;
  EXPECT_EQ(LocalApi::Eval(
                runs, "sorted((r['type'],r['permission'],r['run_id'],'last_synced' in r,"
                      "'finish_time' in r) for r in v)==[('folder','rw',0,True,False),"
                      "('transfer','ro'," +
                          std::to_string(job.runId) + ",False,True)]"),
            "True")
      << runs;
  const std::string one = LocalApi::Call(b, "/api/v3/runs/" + std::to_string(job.runId) + query).body;
  EXPECT_EQ(LocalApi::Eval(one, "[(r['type'],r['path']) for r in v]==[('transfer'," +
                                    UnderConsoleJson(job.paths.at(b.name)) + ")]"),
            "True")
      << one;

  EXPECT_TRUE(group.LiftRateLimits());
  const std::chrono::seconds transferDeadline(UnderConsoleFullSizes() ? 600 : 180);
  for (Member* member : {agents[1], agents[2]}) {
    EXPECT_EQ(WaitForCopy(*member, job, transferDeadline), "") << member->name;
  }
  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  ExpectNoAssertions();
}

// An agent stopped at once after answering a files query ends as after any
// stop: the query's finished walk holds nothing of the folder that would
// outlive the folder's shutdown.
TEST_F(AgentsUnderConsoleJobTest, AnAgentStoppedRightAfterAFilesQueryEndsCleanly) {
  UnderConsoleJob job;
  agents.resize(1);
  Member& a = *agents[0];
  WriteFileText(a.folder + "/queried.txt", "q");
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(group.WaitForLog(a, "Auth req approved"));
  GivePolicy(a, Policy(a, job, 1, false));
  ASSERT_TRUE(group.WaitForLog(a, "policy[1] applying - old id"));
  std::string found;
  int asked = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        found = AskAction(a, "fq" + std::to_string(++asked), "getFilesByQuery",
                          R"(,"id":"F","where":{"operator":"LIKE",)"
                          R"("operands":{"column":"path","value":"queried"}})");
        return UnderConsolePythonSays(found, "len(json.loads(m['info'])['F']['files'])==1");
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << found.substr(0, 3000);
  EXPECT_EQ(group.Stop(a), 0) << EndOfRun(a);
  ExpectNoAssertions();
}

// While the job moves from A to B and C (every link slowed), the console's
// files queue tells each side's moving files apart: B's downloads, each in
// the job's tree with its size and a status in percent, and no upload keys
// when only downloads are asked; A's uploads, and no downloads; the folder F,
// where nothing moves, lists none of the job's files, alone or named with
// the job; "maxFiles" bounds both lists together while the counts hold
// every file. B's web UI (getactivefiles with the job's id of getsyncjobs)
// lists its downloads the same way, without error lists.
TEST_F(AgentsUnderConsoleJobTest, TheFilesQueueAndTheActiveFilesListWhatMovesOnEachSide) {
  UnderConsoleJob job;
  MakeSource(job);
  ASSERT_FALSE(HasFatalFailure());
  Member& a = *agents[0];
  Member& b = *agents[1];
  Member& c = *agents[2];
  extraTop[b.name] = R"(, "agree_to_EULA": "yes", "webui": {"listen": "127.0.0.1:0"})";
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& [from, to] : {std::pair{&a, &b}, std::pair{&a, &c}, std::pair{&b, &c},
                                 std::pair{&c, &b}}) {
    ASSERT_TRUE(group.LimitRate(*from, *to, 256));
  }
  for (Member* member : agents) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
    GivePolicy(*member, Policy(*member, job, 1, true));
  }
  int asked = 0;
  // The "info" of the member's answer, as JSON text ("" for none or a
  // refusal).
  const auto queue = [&](Member& member, const std::string& ids, int direction,
                         const std::string& more = "") {
    const std::string reply =
        AskAction(member, "q" + std::to_string(++asked), "getFilesQueue",
                  ",\"id\":" + ids + ",\"direction\":" + std::to_string(direction) + more);
    const BencEntity message = BencodedDict::FromJson(reply);
    return message.IsDict() ? message.AsDict().GetString("info") : std::string();
  };
  const std::string entries =
      "all(set(f)>={'path','size','status'} and 'canary-' in f['path'] and "
      "f['size'] in (10240," + std::to_string(UnderConsoleFullSizes() ? (128u << 20) : (8u << 20)) +
      ") and 0<=f['status']<=100 for f in m.get('downActiveFiles',[])+m.get('upActiveFiles',[]))";

  std::string down;
  EXPECT_TRUE(WaitFor(
      [&] {
        down = queue(b, "\"T\"", 1);
        return UnderConsolePythonSays(down, "len(m.get('downActiveFiles',[]))>0");
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << down << "\n" << Logs("TRANSFER[", &b);
  EXPECT_TRUE(UnderConsolePythonSays(
      down, "set(m)=={'downActiveFilesCount','downActiveFiles'} and "
            "m['downActiveFilesCount']>=len(m['downActiveFiles']) and " + entries))
      << down;
  std::string up;
  EXPECT_TRUE(WaitFor(
      [&] {
        up = queue(a, "\"T\"", 2);
        return UnderConsolePythonSays(up, "len(m.get('upActiveFiles',[]))>0");
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << up;
  EXPECT_TRUE(UnderConsolePythonSays(
      up, "set(m)=={'upActiveFilesCount','upActiveFiles'} and "
          "m['upActiveFilesCount']>=len(m['upActiveFiles']) and " + entries))
      << up;
  EXPECT_EQ(queue(a, "\"T\"", 1), R"({"downActiveFilesCount":0})");
  EXPECT_EQ(queue(b, "[\"F\"]", 3), R"({"downActiveFilesCount":0,"upActiveFilesCount":0})");
  // Bounded: one entry however many move (A sends to two).
  std::string bounded;
  EXPECT_TRUE(WaitFor(
      [&] {
        bounded = queue(a, "[\"F\",\"T\"]", 3, ",\"maxFiles\":1");
        return UnderConsolePythonSays(bounded,
                                      "m['downActiveFilesCount']+m['upActiveFilesCount']>=2");
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << bounded;
  EXPECT_TRUE(UnderConsolePythonSays(
      bounded, "len(m.get('downActiveFiles',[]))+len(m.get('upActiveFiles',[]))==1 and " + entries))
      << bounded;

  // B's web UI, through the page's road: the token of a session, the job's
  // id, then its active downloads.
  const std::string jar = group.Work() / "b-cookies";
  const std::string port = ReadFileText(b.storage + "/http.port");
  ASSERT_FALSE(port.empty());
  const auto webui = [&](const std::string& query) {
    return RunTool({"curl", "-s", "--max-time", "30", "-c", jar, "-b", jar,
                    "http://127.0.0.1:" + port + "/gui/" + query})
        .output;
  };
  const std::string page = webui("token.html");
  const size_t start = page.find("none;'>");
  ASSERT_NE(start, std::string::npos) << page;
  const std::string token = page.substr(start + 7, page.find('<', start) - start - 7);
  const std::string jobs = webui("?action=getsyncjobs&token=" + token);
  const ToolResult id = UnderConsolePython(
      jobs, "print([j['id'] for j in m['value']['jobs'] if j['path']==sys.argv[2]][0])",
      {job.paths.at(b.name)});
  ASSERT_EQ(id.exitCode, 0) << jobs;
  const std::string jobId = id.output.substr(0, id.output.find('\n'));
  std::string active;
  EXPECT_TRUE(WaitFor(
      [&] {
        active = webui("?action=getactivefiles&id=" + jobId + "&direction=1&token=" + token);
        return UnderConsolePythonSays(active, "len(m['value'].get('downActiveFiles',[]))>0");
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << active;
  EXPECT_TRUE(UnderConsolePythonSays(
      active, "m['status']==200 and (lambda m: set(m)=={'downActiveFilesCount','downActiveFiles'} "
              "and all('errors' not in f for f in m['downActiveFiles']) and " + entries +
              ")(m['value'])"))
      << active;
  EXPECT_EQ(webui("?action=getactivefiles&id=" + jobId + "&direction=4&token=" + token),
            R"({"error":"'direction' value is invalid","status":500})");

  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  ExpectNoAssertions();
}

// A workflow job on A and B under the one console: "runfunction" on A runs
// its script once, and a repeat of its id answers from the cache without
// running it, also after A is killed with SIGKILL and started again, in an
// intact cache database; "sendfiles" of a folder on A answers its tree
// hash, "recvfiles" on B the same once B holds the folder, equal, and
// "checkrecv" finds nothing missing and takes the folder off B.
TEST_F(AgentsUnderConsoleJobTest, ScriptedCommandsRunOnceAndMoveAFolderFromAToB) {
  Member& a = *agents[0];
  Member& b = *agents[1];
  const Secrets::String secret = SyncSecret::GenerateNew();
  const std::string rw = secret.Text();
  const std::string ro =
      FolderKey::FromSecretString(secret, 2)->GetSecret()->DeriveReadOnly().Text();
  const std::string outbox = group.Work() / "outbox";
  UnderConsoleFiles(outbox, "command-", ".dat", UnderConsoleFullSizes() ? 20000 : 2000, 10240);
  ASSERT_FALSE(HasFatalFailure());
  const std::string inbox = group.Work() / "inbox";
  std::filesystem::create_directories(inbox);
  for (Member* member : {&a, &b}) {
    Configure(*member);
    ASSERT_TRUE(group.Start(*member)) << member->Output();
  }
  ASSERT_TRUE(WaitFor([&] { return console.Peers().size() == 2; }, kStep));
  const std::string workflowSecret = SyncSecret::GenerateNew().Text();
  for (Member* member : {&a, &b}) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
    GivePolicy(*member, R"({"m":"policy","id":1,"folders":{"items":[{"id":"W","name":"W","jid":1,)"
                        R"("type":"workflowJob","workflowRunId":"run1","secret":")" +
                            workflowSecret +
                            R"("},{"id":"WT","name":"WT","jid":2,"type":"workflowTransfer",)"
                            R"("workflowTransferId":"W","secret":")" +
                            (member == &a ? rw : ro) + R"("}]}})");
  }
  for (Member* member : {&a, &b}) {
    ASSERT_TRUE(group.WaitForLog(*member, "MCPU Job=run1 created")) << member->name;
  }
  // The member's replies to request n, in order.
  const auto replies = [&](const Member& member, int n) {
    std::vector<std::string> texts;
    const std::string peer = Peer(member);
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "marlundCpu" && frame.peer == peer &&
          frame.text.find(R"("reqId":{"job":"run1","n":)" + std::to_string(n) + "}") !=
              std::string::npos) {
        texts.push_back(frame.text);
      }
    }
    return texts;
  };
  // The request goes again every 5 s until a reply more comes: a start's
  // network reload may replace the link it went on, and a repeat is
  // skipped while its request runs.
  const auto ask = [&](const Member& member, const std::string& frame, int n,
                       std::chrono::seconds deadline = std::chrono::seconds(120)) {
    const size_t before = replies(member, n).size();
    const bool answered = WaitFor(
        [&] {
          console.SendTo(Peer(member), "[" + frame + "]");
          return WaitFor([&] { return replies(member, n).size() > before; },
                         std::chrono::seconds(5));
        },
        deadline);
    return answered ? replies(member, n).back() : std::string();
  };
  const auto value = [](const std::string& reply) {
    return RunTool({"python3", "-c", "import json,sys\nprint(json.loads(sys.argv[1]).get('value'))",
                    reply})
        .output;
  };

  const std::string marker = group.Work() / "ran.txt";
  const std::string once = R"({"m":"marlundCpu","cmd":"runfunction","id":{"job":"run1","n":1},)"
                           R"("lang":"sh","name":"f","shell":"/bin/sh","args":[],)"
                           R"("text":"echo run >> )" +
                           marker + R"(; echo done"})";
  EXPECT_EQ(value(ask(a, once, 1)), "done\n") << Logs("MCPU", &a);
  EXPECT_EQ(value(ask(a, once, 1)), "done\n");
  // The agent's writer puts a line in the file some time after the reply
  // went out (seconds on a busy machine): the file is waited for, not read
  // once.
  EXPECT_TRUE(group.WaitForLog(a, "Request completed from cache")) << Logs("MCPU", &a);
  ASSERT_TRUE(group.Kill(a));
  ASSERT_TRUE(group.Start(a));
  ASSERT_TRUE(group.WaitForLog(a, "MCPU Job=run1 created", kStep));
  EXPECT_EQ(value(ask(a, once, 1)), "done\n") << Logs("MCPU", &a);
  EXPECT_TRUE(group.WaitForLog(a, "Request completed from cache")) << Logs("MCPU", &a);
  EXPECT_EQ(ReadFileText(marker), "run\n") << "the script ran once";

  // The folder from A to B.
  const auto opts = [&](const char* key, const std::string& folderSecret,
                        const std::string& location, const Member& peer,
                        const std::string& extra = "") {
    return std::string(R"({")") + key + R"(":")" + folderSecret + R"(","location":")" + location +
           R"(","options":{"folder_defaults.known_hosts":"127.0.0.1:)" +
           std::to_string(peer.port) + R"("})" + extra + "}";
  };
  const auto request = [](int n, const char* cmd, const std::string& options) {
    return std::string(R"({"m":"marlundCpu","id":{"job":"run1","n":)") + std::to_string(n) +
           R"(},"cmd":")" + cmd + R"(","opts":)" + options + "}";
  };
  const std::string sent = ask(a, request(2, "sendfiles", opts("rw_secret", rw, outbox, b)), 2,
                               std::chrono::seconds(300));
  const std::string hash = value(sent);
  ASSERT_TRUE(UnderConsolePythonSays(sent, "re.fullmatch('[0-9A-F]{40,}',m['value']) is not None"))
      << sent << Logs("MCPU", &a);
  const std::chrono::seconds receiveDeadline(UnderConsoleFullSizes() ? 900 : 300);
  const std::string received =
      ask(b, request(2, "recvfiles", opts("ro_secret", ro, inbox, a)), 2, receiveDeadline);
  EXPECT_EQ(value(received), hash) << received << Logs("MCPU", &b);
  EXPECT_EQ(AgentGroup::FolderDifference(outbox, inbox), "");
  const std::string checked =
      ask(b,
          request(3, "checkrecv",
                  opts("ro_secret", ro, inbox, a, R"(,"response":{"location":true,"missingFiles":true})")),
          3);
  EXPECT_TRUE(UnderConsolePythonSays(checked, "m['value']=={'hash':" +
                                                  UnderConsoleJson(hash.substr(0, hash.size() - 1)) +
                                                  ",'location':" + UnderConsoleJson(inbox) +
                                                  ",'missingFiles':[]}"))
      << checked;
  EXPECT_TRUE(group.WaitForLog(b, "MCPU Job=run1 removing folder id=")) << Logs("MCPU", &b);
  EXPECT_EQ(AgentGroup::FolderDifference(outbox, inbox), "");

  for (Member* member : {&a, &b}) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  EXPECT_EQ(RunTool({"sqlite3", a.storage + "/mcpuCache.db", "PRAGMA integrity_check"}).output,
            "ok\n");
  ExpectNoAssertions();
}

// The policy puts A, B and C in one "ha" cluster with the console as its
// witness: exactly one takes the lead and its status says "cl_role"
// "leader"; the leader killed with SIGKILL is replaced by one of the two
// others within the longest election timeout and three heartbeats, never
// two leading at once, and once it is back one still leads.
TEST_F(AgentsUnderConsoleJobTest, APolicysClusterElectsOneLeaderAndReplacesAKilledOne) {
  constexpr int kHeartbeatSeconds = 2;
  console.SetScript(std::string(R"({"witness":true,"rules":[{"on":"id","send":[)") + kApproved +
                    "]}]}");
  ASSERT_TRUE(console.Restart());
  for (Member* member : agents) {
    extraTop[member->name] = ", \"raft_hb_sec\": " + std::to_string(kHeartbeatSeconds);
  }
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  std::string ids;
  for (Member* member : agents) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
    ASSERT_TRUE(WaitFor([&] { return !member->OwnId().empty(); }, kStep));
    ids += std::string(ids.empty() ? "" : ",") + "\"" + member->OwnId() + "\"";
  }
  const std::string folderSecret = SyncSecret::GenerateNew().Text();
  const std::string clusterSecret = SyncSecret::GenerateNew().Text();
  for (Member* member : agents) {
    GivePolicy(*member,
               R"({"m":"policy","id":1,"folders":{"items":[{"id":"F","name":"F","jid":1,"secret":")" +
                   folderSecret + R"(","path":")" + member->folder +
                   R"(","preferences":{"sync_level":0,"folder_defaults.known_hosts":")" +
                   KnownHosts() + R"(","cluster_info":{"secret":")" + clusterSecret +
                   R"(","type":"ha","v":1,"name":"group","agents":[)" + ids + "]}}}]}}");
  }
  const auto leading = [&] {
    std::vector<Member*> now;
    for (Member* member : agents) {
      if (!member->program || !member->program->IsRunning()) continue;
      for (const ClusterLead& lead : ClusterLeadsOf(member->name, member->Log(), true)) {
        if (lead.to == std::numeric_limits<double>::infinity()) now.push_back(member);
      }
    }
    return now;
  };
  const auto overlapping = [&] {
    std::vector<ClusterLead> leads;
    for (const Member* member : agents) {
      for (int start = 1; start <= member->starts; ++start) {
        const bool running = start == member->starts && member->program->IsRunning();
        const std::vector<ClusterLead> some =
            ClusterLeadsOf(member->name + "#" + std::to_string(start), member->Log(start), running);
        leads.insert(leads.end(), some.begin(), some.end());
      }
    }
    return OverlappingClusterLeads(leads);
  };
  ASSERT_TRUE(WaitFor([&] { return leading().size() == 1; }, std::chrono::seconds(120)))
      << Logs("CL[");
  Member* old = leading().at(0);
  EXPECT_TRUE(WaitFor(
      [&] {
        return StatusesSay(*old, "any(c.get('cl_role')=='leader' and c.get('uid')=='group' for m "
                                 "in s for c in m.get('clusters',[]))");
      },
      kStep))
      << Frames("status", *old).substr(0, 3000);
  ASSERT_TRUE(WaitFor([&] { return UnderConsoleCount(old->Log(), "sending leader heartbeat") >= 3; },
                      kStep));
  const double killed =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(group.Kill(*old));
  ASSERT_TRUE(WaitFor([&] { return leading().size() == 1; }, std::chrono::seconds(120)))
      << Logs("CL[");
  Member* next = leading().at(0);
  EXPECT_NE(next, old);
  double took = -1;
  for (const ClusterLead& lead : ClusterLeadsOf(next->name, next->Log(), true)) {
    if (lead.from > killed) took = lead.from - killed;
  }
  // The longest election timeout and three heartbeats, with room for two
  // split rounds on a loaded machine.
  const double bound = 3.0 * (11 + 3 * kHeartbeatSeconds);
  EXPECT_GE(took, 0.0) << Logs("CL[");
  EXPECT_LE(took, bound) << Logs("CL[");
  std::cout << "new leader " << took << " s after the SIGKILL\n";
  ASSERT_TRUE(group.Start(*old)) << old->Output();
  EXPECT_TRUE(WaitFor([&] { return UnderConsoleCount(old->Log(), "]: got connection ") >= 2; },
                      std::chrono::seconds(90)))
      << Logs("CL[");
  std::this_thread::sleep_for(std::chrono::seconds(5 * kHeartbeatSeconds));
  EXPECT_EQ(leading().size(), 1u) << Logs("CL[");
  EXPECT_EQ(overlapping(), "") << Logs("CL[");
  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  ExpectNoAssertions();
}

// The three agents' folder with shared locks served by A: a lock client
// of the folder opens two files on A's server, A's console lists both with
// the client as their owner and revokes them all, none is left, and the
// console receives one "unlocked by admin" event (kind 94) a file.
TEST_F(AgentsUnderConsoleJobTest, ALockServerOfTheFolderServesAClientAndTheConsoleRevokes) {
  console.SetScript(std::string(R"({"rules":[{"on":"id","send":[)") + kApproved +
                    R"(]},{"on":"events","confirm":{"priority":0}}]})");
  ASSERT_TRUE(console.Restart());
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  Member& a = *agents[0];
  const std::string folderSecret = SyncSecret::GenerateNew().Text();
  for (Member* member : agents) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
  }
  for (Member* member : agents) {
    GivePolicy(*member,
               R"({"m":"policy","id":1,"advanced_settings":{"events_logging_level":5,)"
               R"("mc_events_send_interval":1},"folders":{"items":[{"id":"L","name":"L","jid":1,)"
               R"("secret":")" +
                   folderSecret + R"(","path":")" + member->folder +
                   R"(","preferences":{"sync_level":0,"folder_defaults.known_hosts":")" +
                   KnownHosts() + R"(","shared_locks":true,"shared_locks_server_peer":")" +
                   Peer(a) + R"("}}]}})");
  }
  ASSERT_TRUE(group.WaitForLog(a, "]: start")) << "A's lock server\n" << Logs("SL", &a);

  // The client on a port of its own beside the agents, A its known host. It
  // opens for reading: it owns no version of the folder, which is what would
  // show the server that it may write.
  const std::string client = group.Work() / "lock-client";
  std::filesystem::create_directories(client + "/storage");
  ASSERT_TRUE(WriteFileText(client + "/script",
                            LockHex(SlOpen("f1", 1)) + "\n" + LockHex(SlOpen("f2", 1)) + "\n"));
  ASSERT_TRUE(WriteFileText(client + "/secret", folderSecret + "\n"));
  std::filesystem::permissions(client + "/secret", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
  ASSERT_TRUE(WriteFileText(
      client + "/sync.conf",
      R"({"management_server": {"host": "127.0.0.1:1"}, "use_upnp": false, "listening_port": )" +
          std::to_string(a.port + 10) +
          R"(, "net.tls.require_mc_tokens": false,)"
          R"( "tunnel_ciphers": "DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384",)"
          R"( "tunnel_protocols": "tcp", "folder_defaults.known_hosts": "127.0.0.1:)" +
          std::to_string(a.port) + "\"}"));
  RunningProgram lockClient(
      {QM_LOCK_CLIENT_PROGRAM, "--nodaemon", "--storage", client + "/storage", "--log",
       client + "/client.log", "--config", client + "/sync.conf", "--lock-secret-file",
       client + "/secret", "--lock-script", client + "/script", "--lock-server", a.OwnId()},
      group.Work().Path(), client + "/output");
  const auto clientLog = [&] { return ReadFileText(client + "/client.log"); };
  ASSERT_TRUE(WaitFor([&] { return clientLog().find("LockClient: done") != std::string::npos; },
                      std::chrono::seconds(90)))
      << RunTool({"grep", "-i", "-E", "peer|lockclient|tunnel|discovery", client + "/client.log"})
             .output.substr(0, 8000)
      << Logs("SL", &a);
  const size_t named = clientLog().find("LockClient: peer ");
  ASSERT_NE(named, std::string::npos);
  const std::string clientPeer = clientLog().substr(named + 17, 32);

  const std::string listed =
      AskAction(a, "l1", "getSharedLocksList", R"(,"jobId":1,"maxCacheAge":-1)");
  EXPECT_TRUE(UnderConsolePythonSays(
      listed, "json.loads(m['info'])['numberOfLocks']==2 and sorted((e['path'],e['fileName'],"
              "e['lockOwner']) for e in json.loads(m['info'])['lockedFiles'])==[('docs','f1','" +
                  clientPeer + "'),('docs','f2','" + clientPeer + "')]"))
      << listed;
  const std::string revoked =
      AskAction(a, "v1", "forceRevokeSharedLocks", R"(,"jobId":1,"revokeAllLocks":true)");
  EXPECT_TRUE(UnderConsolePythonSays(revoked, "json.loads(m['info'])['numberOfLocks']==2"))
      << revoked;
  const std::string after =
      AskAction(a, "l2", "getSharedLocksList", R"(,"jobId":1,"maxCacheAge":-1)");
  EXPECT_TRUE(UnderConsolePythonSays(after, "json.loads(m['info'])['numberOfLocks']==0")) << after;

  // A's events over the console link: kind 94 once for each file.
  const auto unlocked = [&] {
    std::string texts = "[";
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "events" || frame.peer != Peer(a)) continue;
      texts += (texts.size() > 1 ? "," : "") + frame.text;
    }
    return texts + "]";
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return UnderConsolePythonSays(
            unlocked(), "sorted(e['data'].get('path','')+'|'+e['e'] for f in m for e in "
                        "f.get('events',[]) if e.get('eid')==94)==['docs/f1|File \"docs/f1\" was "
                        "unlocked by admin','docs/f2|File \"docs/f2\" was unlocked by admin']");
      },
      kStep))
      << unlocked().substr(0, 6000);
  EXPECT_EQ(lockClient.Stop(), 0);
  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  ExpectNoAssertions();
}

// Self-tests on two agents at once: B's disk write test on a 64 MiB tmpfs
// of the test's own mount namespace, asked for more, stops before the
// reserve it leaves free, reports and leaves the tmpfs empty; C's hashing test of a large sparse
// file is cancelled while it runs: the cancel is answered and nothing
// follows for its token.
TEST_F(AgentsUnderConsoleJobTest, ADiskTestStopsAtATmpfsLimitAndACancelledTestSendsNothingMore) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  }
  const std::string small = group.Work() / "small";
  std::filesystem::create_directories(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
  const std::string sparse = group.Work() / "sparse";
  std::filesystem::create_directories(sparse);
  // 16 GiB that take no space: hashing them takes a while, past the cancel
  // but on the fastest machine.
  ASSERT_TRUE(WriteFileText(sparse + "/zeros.bin", ""));
  std::filesystem::resize_file(sparse + "/zeros.bin", uint64_t{16} << 30);
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  Member& b = *agents[1];
  Member& c = *agents[2];
  for (Member* member : {&b, &c}) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
  }
  // Frames for the token from the agent, in order; final says whether one
  // of them is a final reply.
  const auto texts = [&](const Member& member, const std::string& token, bool* final) {
    std::string all;
    bool ended = false;
    for (const std::string& text : RepliesTo(member, token)) {
      all += text + "\n";
      ended |= text.find("\"complete\":false") == std::string::npos;
    }
    if (final != nullptr) *final = ended;
    return all;
  };
  console.SendTo(Peer(b),
                 R"([{"m":"action","action":"testDiskWritePerformance","token":"dw","path":")" +
                     small +
                     R"(","fileCount":4,"fileSize":25165824,"buffered":true,"blockSize":1048576,)"
                     R"("threadCount":2}])");
  console.SendTo(Peer(c), R"([{"m":"action","action":"testDiskPerformance","token":"dp","path":")" +
                              sparse + R"(","preferences":{"lazy_indexing":false}}])");
  // The hashing test runs: its first report came.
  ASSERT_TRUE(WaitFor([&] { return !RepliesTo(c, "dp").empty(); }, kStep)) << Logs("DISK", &c);
  console.SendTo(Peer(c), R"([{"m":"action_cancel","token":"dp"}])");
  std::string cancelled;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& text : RepliesTo(c, "dp")) {
          if (text.find("\"m\":\"action_cancel\"") != std::string::npos) cancelled = text;
        }
        return !cancelled.empty();
      },
      kStep))
      << texts(c, "dp", nullptr);
  // Judged by the test's state when the cancel came: a test still running
  // answers it (having sent its "Stopped" summary); one that had ended by
  // itself first (its "Complete" summary before the answer) is no longer
  // there to cancel.
  bool endedFirst = false;
  for (const std::string& text : RepliesTo(c, "dp")) {
    if (text == cancelled) break;
    endedFirst |= text.find("\"complete\":false") == std::string::npos &&
                  text.find("\"info\":\"Stopped, ") == std::string::npos;
  }
  if (endedFirst) {
    EXPECT_TRUE(UnderConsolePythonSays(cancelled, "m.get('error')=='Not Found'"))
        << texts(c, "dp", nullptr);
  } else {
    EXPECT_TRUE(UnderConsolePythonSays(cancelled, "'error' not in m")) << texts(c, "dp", nullptr);
  }

  bool final = false;
  std::string written;
  ASSERT_TRUE(WaitFor(
      [&] {
        written = texts(b, "dw", &final);
        return final;
      },
      std::chrono::seconds(120)))
      << written;
  EXPECT_NE(written.find("Stopped disk write test since storage ran out of space, total: "),
            std::string::npos)
      << written;
  // A reserve stays free (5 % of the 64 MiB), less a block or two that the
  // two writers had under way when the free space ran short.
  const size_t total = written.rfind("Total Written: ");
  ASSERT_NE(total, std::string::npos) << written;
  const double megabytes = atof(written.c_str() + total + 15);
  EXPECT_GE(megabytes, 56.0) << written;
  EXPECT_LT(megabytes, 64.0) << written;
  EXPECT_EQ(written.find("error"), std::string::npos) << written;
  EXPECT_TRUE(std::filesystem::is_empty(small));

  // A while after the cancel's answer: nothing more for the cancelled test.
  const size_t afterCancel = RepliesTo(c, "dp").size();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(RepliesTo(c, "dp").size(), afterCancel) << texts(c, "dp", nullptr);
  EXPECT_EQ(RepliesTo(c, "dp").back(), cancelled) << texts(c, "dp", nullptr);
  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  umount(small.c_str());
  ExpectNoAssertions();
}

// With every event asked for, the slaves' file events of the job reach the
// console over its link, one "Added" event a file with its upper-case
// hash, no event id twice; each slave's event log of the job holds one
// line a file, and once a policy removes the job its log is zipped, one
// entry a zip.
TEST_F(AgentsUnderConsoleJobTest, TheSlavesFileEventsReachTheConsoleAndTheirLogsAreZipped) {
  UnderConsoleJob job;
  StartWithEveryEvent(job, "Events");
  ASSERT_FALSE(HasFatalFailure());
  const std::chrono::seconds transferDeadline(UnderConsoleFullSizes() ? 600 : 180);
  for (Member* member : {agents[1], agents[2]}) {
    EXPECT_EQ(WaitForCopy(*member, job, transferDeadline), "") << member->name;
  }
  const std::string files = RunTool({"sh", "-c", "cd " + ShellQuoted(job.source) +
                                                     " && find . -type f | sed 's|^\\./||' | sort"})
                                .output;
  ASSERT_FALSE(files.empty());
  // The paths of the job's files below its folder, each once, with the
  // hash in upper case.
  const std::string added =
      "sorted(e['data']['path'].split('/',1)[1] for e in m if e['e'].startswith('Added') and "
      "e['data'].get('path','').startswith('source-canary-tree/') and "
      "re.fullmatch('[0-9A-F]{40}',e['data'].get('hash','')))==sys.argv[2].split()";
  for (Member* member : {agents[1], agents[2]}) {
    const auto says = [&](const std::string& expression) {
      const ToolResult python =
          UnderConsolePython(EventsOf(*member), "print(" + expression + ")", {files});
      return python.output == "True\n";
    };
    EXPECT_TRUE(WaitFor([&] { return says(added); }, kStep))
        << member->name << ": " << EventsOf(*member).substr(0, 4000);
    EXPECT_TRUE(says("len(set(e['id'] for e in m))==len(m)")) << member->name;
  }

  const auto logs = [&](const Member& member, const std::string& pattern) {
    return EventLogs(member, job, pattern);
  };
  // One line an event over all of the job's logs, a received file having
  // two (its "Added" and its "Downloaded"): the text log is written at the
  // handler's next flush, and a log whose hour ended is zipped, so a run
  // across the hour has one of each. Python takes the lines naming each
  // file and the first word of their messages.
  const std::string eventsOfEachFile =
      "import glob,sys,zipfile\ntext=''\n"
      "for p in glob.glob(sys.argv[1]+'/events_log_*.txt'): text+=open(p).read()\n"
      "for p in glob.glob(sys.argv[1]+'/events_log_*.zip'):\n"
      "  with zipfile.ZipFile(p) as z: text+=''.join(z.read(n).decode() for n in z.namelist())\n"
      "lines=[l for l in text.splitlines() if ' | FEV | ' in l]\n"
      "kinds=lambda f:sorted(l.split(' | ')[4].split(' ')[0] for l in lines "
      "if ('source-canary-tree/'+f) in l)\n"
      "print(all(kinds(f)==['Added','Downloaded'] for f in sys.argv[2].split()))";
  for (Member* member : {agents[1], agents[2]}) {
    const std::string folder = member->storage + "/events/" + job.name;
    EXPECT_TRUE(WaitFor(
        [&] { return RunTool({"python3", "-c", eventsOfEachFile, folder, files}).output == "True\n"; },
        kStep))
        << member->name << ": " << logs(*member, "*");
  }
  // The job goes: its logs are zipped, one entry each.
  for (Member* member : {agents[1], agents[2]}) {
    GivePolicy(*member, Policy(*member, job, 2, false, R"("extra_folders":"remove",)", kEveryEvent));
  }
  for (Member* member : {agents[1], agents[2]}) ExpectZippedEventLogs(*member, job);
  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  ExpectNoAssertions();
}

// The console says the job is complete ("transfer_completed") to the
// master and both slaves once the slaves hold the source: each ends the run
// by its complete-command, run once after its other scripts, with the job's
// macros; each job's state goes to COMPLETED and its status says so; each
// agent sends one "Completed" event of the job, A and C over the console
// link, B to the events service its policy names; B's local API lists the
// run as finished, with the finish time it lacked before; the slaves' event
// logs of the job are zipped at its end. Before the event no
// complete-command ran.
TEST_F(AgentsUnderConsoleJobTest, TheConsoleCompletesTheJobAndEveryAgentEndsItsRun) {
  Member& a = *agents[0];
  Member& b = *agents[1];
  b.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(b))};
  extraTop[b.name] = R"(, "client_api_enabled": true)";
  StartEventsService();
  ASSERT_FALSE(HasFatalFailure());
  UnderConsoleJob job;
  StartWithEveryEvent(job, "Done", &b);
  ASSERT_FALSE(HasFatalFailure());
  const std::chrono::seconds transferDeadline(UnderConsoleFullSizes() ? 600 : 180);
  for (Member* member : {agents[1], agents[2]}) {
    ASSERT_EQ(WaitForCopy(*member, job, transferDeadline), "") << member->name;
  }
  const auto lines = [&](const Member& member) {
    std::vector<std::string> kinds;
    std::istringstream text(ReadFileText(job.seen.at(member.name)));
    for (std::string line; std::getline(text, line);) kinds.push_back(line);
    return kinds;
  };
  const auto macros = [&](const Member& member) {
    return std::string(&member == &a ? "RW|" : "RO|") + job.name + "|" + job.paths.at(member.name);
  };
  // The slaves wait in SEEDING, their post-command done, for the console.
  for (Member* member : {agents[1], agents[2]}) {
    ASSERT_TRUE(group.WaitForLog(*member, "to \"SEEDING\"")) << Logs("TRANSFER[", member);
    EXPECT_EQ(lines(*member), std::vector<std::string>{"post|" + macros(*member)}) << member->name;
  }
  const std::string query =
      "?token=" + LocalApi::Eval(LocalApi::Call(b, "/api/v3/token").body, "v['token']");
  // Whether B's local API lists the run once, the expression over it (r)
  // true; the listing follows for a failure's message.
  const auto run = [&](const std::string& expression) {
    const std::string runs = LocalApi::Call(b, "/api/v3/runs" + query).body;
    return LocalApi::Eval(runs, "[(" + expression + ") for r in v if r['type']=='transfer' and "
                                "r['run_id']==" + std::to_string(job.runId) + "]==[True]") +
           "\n" + runs.substr(0, 2000);
  };
  EXPECT_EQ(run("r['finish_time']==0 and r['status']!='successfully finished'").substr(0, 5),
            "True\n")
      << run("True");
  for (Member* member : agents) {
    EXPECT_EQ(member->Log().find("to \"EXECUTING_COMPLETE_SCRIPT\""), std::string::npos)
        << member->name;
  }

  const int64_t before = time(nullptr);
  for (Member* member : agents) {
    console.SendTo(Peer(*member), R"([{"m":"event","event":"transfer_completed","id":"T"}])");
  }
  for (Member* member : agents) {
    EXPECT_TRUE(group.WaitForLog(*member, "to \"COMPLETED\"")) << member->name << "\n"
                                                               << Logs("TRANSFER[", member);
  }
  for (Member* member : agents) {
    SCOPED_TRACE(member->name);
    // The complete-command ran once, after the master's pre-command or the
    // slave's post-command.
    EXPECT_EQ(lines(*member),
              (std::vector<std::string>{(member == &a ? "pre|" : "post|") + macros(*member),
                                        "complete|" + macros(*member)}))
        << Logs("cript", member);
    // Its status reports end with the finished job.
    EXPECT_TRUE(WaitFor(
        [&] {
          return StatusesSay(*member, "[e['status'] for e in job('T') if 'status' in e][-1:]=="
                                      "['successfully finished']");
        },
        kStep))
        << Frames("status", *member);
    // One "Completed" event of the job, without an error, where the
    // member's events go.
    const auto sent = [&] { return member == &b ? ServiceEventsJson() : EventsOf(*member); };
    const std::string completed =
        "[e['data'] for e in m if e['e']=='Completed' and e['data'].get('err')==0 and "
        "e['data'].get('etime',-1)>=0]";
    EXPECT_TRUE(WaitFor(
        [&] { return UnderConsolePythonSays(sent(), "len(" + completed + ")==1"); }, kStep))
        << sent().substr(0, 4000);
  }
  // B's file events of the job reached the service too: one "Added" event
  // a file, with its hash in upper case.
  const std::string files = RunTool({"sh", "-c", "cd " + ShellQuoted(job.source) +
                                                     " && find . -type f | sed 's|^\\./||' | sort"})
                                .output;
  ASSERT_FALSE(files.empty());
  const auto serviceSays = [&](const std::string& expression) {
    return UnderConsolePython(ServiceEventsJson(), "print(" + expression + ")", {files}).output ==
           "True\n";
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return serviceSays(
            "sorted(e['data']['path'].split('/',1)[1] for e in m if e['e'].startswith('Added') "
            "and e['data'].get('path','').startswith('source-canary-tree/') and "
            "re.fullmatch('[0-9A-F]{40}',e['data'].get('hash','')))==sys.argv[2].split()");
      },
      kStep))
      << ServiceEventsJson().substr(0, 4000);
  EXPECT_TRUE(serviceSays("len(set(e['id'] for e in m))==len(m)"));
  // B's run is finished, at about the time of the console's word: the
  // agent stamps it with its core's cached second, which a busy core
  // thread refreshes late.
  EXPECT_EQ(run(std::to_string(before - 60) + "<=r['finish_time']<=" +
                std::to_string(time(nullptr) + 1) + " and r['status']=='successfully finished'")
                .substr(0, 5),
            "True\n")
      << run("True");
  for (Member* member : {agents[1], agents[2]}) ExpectZippedEventLogs(*member, job);
  EXPECT_FALSE(PathExists(group.Work() / "pwned-1"));
  for (Member* member : agents) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  ExpectNoAssertions();
}

// The payloads of one realtime feed of the member, with the wall-clock
// second each frame arrived, in order.
struct UnderConsoleFeedFrame {
  double time = 0;
  BencEntity payload;
};

// Two agents of one folder under the console, A's files moving to B at a
// limited rate while each runs every kind of realtime feed every 2 seconds:
// each figure that counts traffic adds up to the bytes that the wire's
// counters saw within its frames' intervals, the peers' byte totals reach
// the files' bytes, A's scans count its files and B's activity tells of the
// download; "rtt" stays the fixed 0 of a linked peer.
TEST_F(AgentsUnderConsoleJobTest, RealtimeFeedsCountTheTrafficThatMovedInTheirIntervals) {
  Member& a = *agents[0];
  Member& b = *agents[1];
  constexpr int kFiles = 6;
  constexpr size_t kSize = 4u << 20;
  constexpr uint64_t kTotal = uint64_t{kFiles} * kSize;
  constexpr int64_t kInterval = 2;
  UnderConsoleFiles(a.folder, "feed-", ".bin", kFiles, kSize);
  ASSERT_FALSE(HasFatalFailure());
  for (Member* member : {&a, &b}) {
    Configure(*member);
    ASSERT_TRUE(group.Start(*member)) << member->Output();
  }
  ASSERT_TRUE(WaitFor([&] { return !Peer(a).empty() && !Peer(b).empty(); }, kStep)) << Logs("ORX");
  ASSERT_TRUE(group.StartCounting({&a, &b}));
  // 1 MiB a second: the files take about 24 seconds, a dozen frames.
  ASSERT_TRUE(group.LimitRate(a, b, 1024));
  UnderConsoleJob job;
  for (Member* member : {&a, &b}) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
    GivePolicy(*member, Policy(*member, job, 1, false));
  }
  for (Member* member : {&a, &b}) {
    ASSERT_TRUE(group.WaitForLog(*member, "policy[1] applying - old id")) << member->name;
  }
  const std::string every = R"(,"interval":2,"duration":600)";
  const std::string feeds =
      R"([{"m":"action","action":"sendRealtimeStats","token":"f1","source":"stats")" + every +
      R"(},{"m":"action","action":"sendActiveConnections","token":"f2","source":"conn")" + every +
      R"(},{"m":"action","action":"sendConnectivity","token":"f3","source":"reach")" + every +
      R"(},{"m":"action","action":"sendFolderScanStats","token":"f4","source":"scans",)"
      R"("folderId":"F")" +
      every +
      R"(},{"m":"action","action":"sendTransfersActivity","token":"f5","source":"act",)"
      R"("folderIds":["F"])" +
      every +
      // Beyond the minute the samples reach back.
      R"(},{"m":"action","action":"sendRealtimeStats","token":"f6","source":"long",)"
      R"("interval":120,"duration":600}])";
  for (Member* member : {&a, &b}) console.SendTo(Peer(*member), feeds);

  // The bytes to B by the wire's counters, sampled with the wall clock the
  // console stamps its frames with.
  const auto wallNow = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::vector<std::pair<double, uint64_t>> wire;
  std::string difference;
  ASSERT_TRUE(WaitFor(
      [&] {
        wire.emplace_back(wallNow(), group.BytesTo(b));
        difference = AgentGroup::FolderDifference(a.folder, b.folder);
        return difference.empty();
      },
      std::chrono::seconds(240), std::chrono::milliseconds(100)))
      << difference;
  const double copied = wallNow();
  // m: the message's type; its payload is under key m but for "rtstats".
  const auto feed = [&](const Member& member, const std::string& m, const std::string& source) {
    const char* key = m == "rtstats" ? "stats" : m.c_str();
    std::vector<UnderConsoleFeedFrame> frames;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != m || frame.peer != Peer(member)) continue;
      const BencEntity message = BencodedDict::FromJson(frame.text);
      if (!message.IsDict() || message.AsDict().GetString("source") != source) continue;
      BencEntity wrapped =
          BencodedDict::FromJson("{\"v\":" + message.AsDict().GetString(key) + "}");
      const BencEntity* value = wrapped.IsDict() ? wrapped.AsDict().Find("v") : nullptr;
      frames.push_back({frame.time, value != nullptr ? BencEntity(*value) : BencEntity()});
    }
    return frames;
  };
  // Two more frames of B's statistics after the copy, as the wire goes on
  // being sampled.
  ASSERT_TRUE(WaitFor(
      [&] {
        wire.emplace_back(wallNow(), group.BytesTo(b));
        size_t after = 0;
        for (const UnderConsoleFeedFrame& frame : feed(b, "rtstats", "stats")) {
          after += frame.time > copied + 1 ? 1 : 0;
        }
        return after >= 2;
      },
      kStep, std::chrono::milliseconds(100)));
  EXPECT_TRUE(group.LiftRateLimits());

  // The wire's bytes to B at a wall-clock time, between its samples.
  const auto wireAt = [&](double time) -> double {
    if (time <= wire.front().first) return static_cast<double>(wire.front().second);
    for (size_t i = 1; i < wire.size(); ++i) {
      if (time > wire[i].first) continue;
      const double share = (time - wire[i - 1].first) / (wire[i].first - wire[i - 1].first);
      return static_cast<double>(wire[i - 1].second) +
             share * static_cast<double>(wire[i].second - wire[i - 1].second);
    }
    return static_cast<double>(wire.back().second);
  };
  // A rate of each frame, taken over its interval, against the wire's bytes
  // of the frames' intervals: the file data moved within them, so the sums
  // agree within generous bounds (the payload lacks the protocols' own
  // bytes, a link's rate averages only its seconds that moved bytes, and an
  // agent's second and the console's stamp differ a little).
  const auto expectRatesAddUp = [&](const std::string& what,
                                    const std::vector<std::pair<double, double>>& rates) {
    double counted = 0;
    double moved = 0;
    double highest = 0;
    std::string series;
    for (const auto& [time, rate] : rates) {
      counted += rate * kInterval;
      moved += wireAt(time) - wireAt(time - kInterval);
      highest = std::max(highest, rate);
      series += " " + std::to_string(static_cast<int64_t>(rate)) + "/" +
                std::to_string(static_cast<int64_t>(wireAt(time) - wireAt(time - kInterval)));
    }
    SCOPED_TRACE(what + ", rate/wire of each frame:" + series);
    EXPECT_GE(moved, kTotal / 2.0) << what << ": the frames' intervals missed the transfer";
    EXPECT_GT(highest, 0) << what;
    EXPECT_GE(counted, 0.4 * moved) << what << ": " << counted << " of " << moved;
    EXPECT_LE(counted, 2.5 * moved) << what << ": " << counted << " of " << moved;
  };

  // Statistics: B's download and A's upload, B's drives' writes, each
  // agent's memory.
  for (const auto& [member, key] : {std::pair<Member*, const char*>{&b, "dn"}, {&a, "up"}}) {
    std::vector<std::pair<double, double>> rates;
    for (const UnderConsoleFeedFrame& frame : feed(*member, "rtstats", "stats")) {
      ASSERT_TRUE(frame.payload.IsDict());
      rates.emplace_back(frame.time, static_cast<double>(frame.payload.AsDict().GetInt64(key, 0)));
      EXPECT_GT(frame.payload.AsDict().GetInt64("mem", 0), 0) << member->name;
    }
    expectRatesAddUp(member->name + " rtstats " + key, rates);
  }
  {
    std::vector<std::pair<double, double>> rates;
    for (const UnderConsoleFeedFrame& frame : feed(b, "rtstats", "stats")) {
      double written = 0;
      if (const BencEntity* drives = frame.payload.AsDict().Find("d"); drives != nullptr) {
        for (const BencEntity& drive : drives->GetVectorUnchecked()) {
          written += static_cast<double>(drive.AsDict().GetInt64("w", 0));
        }
      }
      rates.emplace_back(frame.time, written);
    }
    expectRatesAddUp("b rtstats drives' w", rates);
  }

  // The statistics of an interval longer than the samples: what there is,
  // and no assertion (ExpectNoAssertions below).
  for (Member* member : {&a, &b}) {
    const std::vector<UnderConsoleFeedFrame> frames = feed(*member, "rtstats", "long");
    ASSERT_FALSE(frames.empty()) << member->name;
    EXPECT_GT(frames[0].payload.AsDict().GetInt64("mem", 0), 0) << member->name;
  }

  // Active connections: the one peer of the folder, its rates and its byte
  // totals.
  for (const auto& [member, rateKey, totalKey] :
       {std::tuple<Member*, const char*, const char*>{&b, "dn", "dd"}, {&a, "up", "ud"}}) {
    std::vector<std::pair<double, double>> rates;
    uint64_t last = 0;
    bool linked = false;
    for (const UnderConsoleFeedFrame& frame : feed(*member, "connections", "conn")) {
      ASSERT_TRUE(frame.payload.IsList());
      // The folder's one peer.
      ASSERT_LE(frame.payload.GetVectorUnchecked().size(), 1u) << frame.payload.ToJson();
      if (frame.payload.GetVectorUnchecked().empty()) continue;
      const BencodedDict* peer = &frame.payload.GetVectorUnchecked()[0].AsDict();
      // The fixed figures of a peer with a link and one without.
      const int64_t rate = peer->GetInt64(rateKey, 0);
      const int64_t rtt = peer->GetInt64("rtt", -2);
      EXPECT_TRUE(rtt == 0 || (rtt == -1 && rate == 0)) << member->name << ": " << rtt;
      linked = linked || rtt == 0;
      rates.emplace_back(frame.time, static_cast<double>(rate));
      const auto total = static_cast<uint64_t>(peer->GetInt64(totalKey, 0));
      EXPECT_GE(total, last) << member->name << " " << totalKey << " went back";
      last = total;
    }
    EXPECT_TRUE(linked) << member->name;
    expectRatesAddUp(member->name + " connections " + rateKey, rates);
    // Every file's bytes came from A, and no more than the wire carried.
    EXPECT_GE(last, kTotal) << member->name << " " << totalKey;
    EXPECT_LE(static_cast<double>(last), wireAt(wallNow())) << member->name << " " << totalKey;
  }

  // Connectivity: the active links' speeds under the folder's peer.
  for (const auto& [member, key] :
       {std::pair<Member*, const char*>{&b, "down_speed"}, {&a, "up_speed"}}) {
    std::vector<std::pair<double, double>> rates;
    for (const UnderConsoleFeedFrame& frame : feed(*member, "connectivity", "reach")) {
      ASSERT_TRUE(frame.payload.IsDict());
      double speed = 0;
      const BencEntity* transfers = frame.payload.AsDict().Find("transfers");
      ASSERT_TRUE(transfers != nullptr && transfers->IsDict());
      for (const auto& [folder, peers] : transfers->GetMapUnchecked()) {
        if (!peers.IsDict()) continue;
        for (const auto& [id, peer] : peers.GetMapUnchecked()) {
          if (!peer.IsDict()) continue;
          for (const auto& [address, transports] : peer.GetMapUnchecked()) {
            if (!transports.IsDict()) continue;
            for (const auto& [transport, directions] : transports.GetMapUnchecked()) {
              if (!directions.IsDict()) continue;
              for (const auto& [direction, fields] : directions.GetMapUnchecked()) {
                if (fields.IsDict() && fields.AsDict().GetBool("active", false)) {
                  speed += static_cast<double>(fields.AsDict().GetInt64(key, 0));
                }
              }
            }
          }
        }
      }
      rates.emplace_back(frame.time, speed);
    }
    expectRatesAddUp(member->name + " connectivity " + key, rates);
  }

  // Transfers activity: the transfer's line of rates ("up: 0 Kb/s, down:
  // 8.4 Mb/s") on each side; on B the monitor's writes to disk and the
  // finished operations a second.
  const auto activity = [&](const Member& member, const std::string& name,
                            const std::regex& pattern) {
    std::vector<std::pair<double, std::string>> found;
    for (const UnderConsoleFeedFrame& frame : feed(member, "activity", "act")) {
      EXPECT_TRUE(frame.payload.IsList()) << frame.payload.ToJson();
      std::string match;
      for (const BencEntity& entry : frame.payload.GetVectorUnchecked()) {
        std::smatch parts;
        // "-" stands for nothing in either.
        const std::string info =
            entry.AsDict().GetString("info") + " " + entry.AsDict().GetString("q");
        if (entry.AsDict().GetString("name") == name && std::regex_search(info, parts, pattern)) {
          match = parts.size() > 1 ? parts[1].str() + parts.str(2) : info;
        }
      }
      found.emplace_back(frame.time, match);
    }
    return found;
  };
  for (const auto& [member, direction] :
       {std::pair<Member*, std::string>{&b, "down"}, {&a, "up"}}) {
    std::vector<std::pair<double, double>> rates;
    for (const auto& [time, text] :
         activity(*member, "Transferring", std::regex(direction + R"(: ([0-9.]+) ([KMG])b/s)"))) {
      const char unit = text.empty() ? 'K' : text.back();
      const double scale = unit == 'K' ? 1e3 : unit == 'M' ? 1e6 : 1e9;
      rates.emplace_back(time, text.empty() ? 0 : std::stod(text) * scale / 8);
    }
    expectRatesAddUp(member->name + " activity " + direction, rates);
  }
  bool writing = false;
  for (const auto& [time, text] : activity(b, "Writing file to disk", std::regex("[^- ]"))) {
    writing = writing || !text.empty();
  }
  EXPECT_TRUE(writing) << "B's monitor saw no write to disk";
  int64_t operations = 0;
  for (const auto& [time, text] : activity(b, "Resource usage", std::regex(R"(iops: ([0-9]+))"))) {
    operations += text.empty() ? 0 : std::stoll(text);
  }
  EXPECT_GT(operations, 0) << "B's monitor counted no finished operation";

  // Scans: A's first scan counted its files, their bytes and the bytes it
  // hashed.
  bool counted = false;
  std::string lastScans;
  for (const UnderConsoleFeedFrame& frame : feed(a, "scans", "scans")) {
    ASSERT_TRUE(frame.payload.IsList());
    lastScans = frame.payload.ToJson();
    for (const BencEntity& record : frame.payload.GetVectorUnchecked()) {
      if (record.IsDict() && record.AsDict().GetInt("status", -1) == 2 &&
          record.AsDict().GetInt64("files", 0) == kFiles &&
          record.AsDict().GetInt64("size", 0) == static_cast<int64_t>(kTotal) &&
          record.AsDict().GetInt64("size_indexed", 0) == static_cast<int64_t>(kTotal)) {
        counted = true;
      }
    }
  }
  EXPECT_TRUE(counted) << lastScans;
  for (Member* member : {&a, &b}) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  ExpectNoAssertions();
}

// The console asks two agents to measure the link between them: A
// downloads, B uploads (and opens the test socket), each told where the other
// listens through the action's preferences alone. Both relay their reports as
// the test goes and end with one complete reply: A's with the average, the
// least and the greatest rate of the seconds it measured, B's empty.
TEST_F(AgentsUnderConsoleTest, TwoAgentsMeasureTheLinkBetweenThemOnTheConsolesRequest) {
  Member& a = *agents[0];
  Member& b = *agents[1];
  for (Member* member : {&a, &b}) {
    Configure(*member);
    ASSERT_TRUE(group.Start(*member)) << member->Output();
  }
  ASSERT_TRUE(WaitFor([&] { return !Peer(a).empty() && !Peer(b).empty(); }, kStep))
      << Logs("ORX");
  for (Member* member : {&a, &b}) Approve(*member);
  for (Member* member : {&a, &b}) {
    ASSERT_TRUE(group.WaitForLog(*member, "Auth req approved")) << member->name;
  }
  const std::string secret = SyncSecret::GenerateNew().Text();
  const auto request = [&](const std::string& token, int direction, const Member& other) {
    return R"([{"m":"action","action":"testNetworkSpeed","token":")" + token +
           R"(","secret":")" + secret + R"(","direction":)" + std::to_string(direction) +
           R"(,"duration":3,"preferences":{"folder_defaults.known_hosts":"127.0.0.1:)" +
           std::to_string(other.port) + R"("}}])";
  };
  console.SendTo(Peer(a), request("speed-a", 1, b));
  console.SendTo(Peer(b), request("speed-b", 2, a));
  // The action replies of one token, in order.
  const auto replies = [&](const std::string& token) {
    std::vector<std::string> texts;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "action" && frame.text.find("\"token\":\"" + token + "\"") != std::string::npos) {
        texts.push_back(frame.text);
      }
    }
    return texts;
  };
  const auto completed = [&](const std::string& token) {
    const std::vector<std::string> texts = replies(token);
    return !texts.empty() && UnderConsolePythonSays(texts.back(), "m.get('complete') == 1");
  };
  const auto all = [&](const std::string& token) {
    std::string joined;
    for (const std::string& text : replies(token)) joined += text + "\n";
    return joined;
  };
  ASSERT_TRUE(WaitFor([&] { return completed("speed-a") && completed("speed-b"); },
                      std::chrono::seconds(90)))
      << all("speed-a") << all("speed-b") << Logs("NET_SPEED");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<std::string> fromA = replies("speed-a");
  const std::vector<std::string> fromB = replies("speed-b");
  EXPECT_TRUE(UnderConsolePythonSays(
      fromA.front(), "m['info'] == 'starting speed test, direction: download' and "
                     "m['ext'] is False and m['complete'] == 0"))
      << all("speed-a");
  EXPECT_TRUE(UnderConsolePythonSays(fromB.front(),
                                     "m['info'] == 'starting speed test, direction: upload'"))
      << all("speed-b");
  // One rate line per measured second, then the summary of those seconds.
  size_t rates = 0;
  for (const std::string& text : fromA) {
    rates += UnderConsolePythonSays(text, "m['complete'] == 0 and m['info'].endswith('/s') and "
                                          "m['info'][0].isdigit()")
                 ? 1
                 : 0;
  }
  EXPECT_GE(rates, 2u) << all("speed-a");
  EXPECT_TRUE(UnderConsolePythonSays(
      fromA.back(), "re.fullmatch(r'average speed: .+/s, min speed: .+/s, max speed: .+/s', "
                    "m['info']) is not None and not m['info'].startswith('average speed: 0 B/s')"))
      << all("speed-a");
  EXPECT_TRUE(UnderConsolePythonSays(fromB.back(), "m['info'] == '' and m['complete'] == 1"))
      << all("speed-b");
  for (const std::string* token : {&fromA.back(), &fromB.back()}) {
    EXPECT_EQ(token->find("test failed"), std::string::npos) << *token;
  }
  // Nothing follows a complete reply.
  for (const std::vector<std::string>* texts : {&fromA, &fromB}) {
    for (size_t i = 0; i + 1 < texts->size(); ++i) {
      EXPECT_TRUE(UnderConsolePythonSays((*texts)[i], "m['complete'] == 0")) << (*texts)[i];
    }
  }
  for (Member* member : {&a, &b}) {
    EXPECT_EQ(group.Stop(*member), 0) << member->name << "\n" << EndOfRun(*member);
  }
  ExpectNoAssertions();
}

}  // namespace
