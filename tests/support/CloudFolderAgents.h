#pragma once

// Two built agents keeping one folder, A on its disk and B in cloud storage
// ("dir" a "cloud:" path), B's credentials given through its local API.
// Only for test programs that define QM_AGENT_PROGRAM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/CloudListing.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

// Agent A with its folder on disk and agent B keeping the same share in a
// service, B's credentials given through its local API. The service's
// fixture says what the prefix holds (ServiceListing) and starts it.
class CloudFolderAgents : public ::testing::Test {
 protected:
  CloudFolderAgents() : a_(group_.Add("a")), b_(group_.Add("b")) {}

  // Both configurations, B's "dir" the cloud path; B's management server
  // the console at that address when one is given, its uploads going
  // straight to their server; extraB more top-level members of B's.
  void Configure(const std::string& cloudPath, const std::string& console = "",
                 const std::string& extraB = "") {
    b_.folder = cloudPath;
    group_.WriteConfig(a_, {kCloudSecret, {Host(b_)}, "", ""});
    AgentGroup::FolderConfig forB{
        kCloudSecret, {Host(a_)}, R"(, "client_api_enabled": true)" + extraB, ""};
    if (!console.empty()) {
      forB.managementServer = console;
      forB.extraTop += R"(, "events_connection_use_mc": false, "mc_file_upload_part_size": 262144)";
    }
    group_.WriteConfig(b_, forB);
    b_.extraArguments = {"--apiport", std::to_string(ApiPort())};
  }

  static std::string Host(const AgentGroup::Member& member) {
    return "127.0.0.1:" + std::to_string(member.port);
  }
  int ApiPort() const { return b_.port + 200; }
  std::string Api(const std::string& query) const {
    return RunTool({"curl", "-s", "--max-time", "30",
                    "http://127.0.0.1:" + std::to_string(ApiPort()) + "/api?" + query})
        .output;
  }
  // A call whose fields ("name=value") are URL-encoded by curl.
  std::string ApiFields(const std::vector<std::string>& fields) const {
    std::vector<std::string> command = {
        "curl", "-s", "--max-time",
        "30",   "-G", "http://127.0.0.1:" + std::to_string(ApiPort()) + "/api"};
    for (const std::string& field : fields)
      command.insert(command.end(), {"--data-urlencode", field});
    return RunTool(command).output;
  }
  void StartB() {
    ASSERT_TRUE(group_.Start(b_)) << b_.Output();
    ASSERT_TRUE(WaitFor([&] { return !Api("method=get_os").empty(); }, std::chrono::seconds(60)))
        << b_.Log();
  }
  // The folder's error as B's local API describes it.
  int64_t FolderError() const {
    const std::string reply = Api("method=get_folders");
    const ToolResult parsed = RunTool(
        {"python3", "-c",
         "import json,sys\nv=json.loads(sys.argv[1])\nprint(v[0]['error'] if v else -1)", reply});
    return parsed.exitCode == 0 ? atoll(parsed.output.c_str()) : -1;
  }

  // A firewall counter (name) of the bytes of the packets that match one of
  // matches ("tcp dport 80"), sent in the test's own namespace.
  bool CountBytes(const std::string& name, const std::vector<std::string>& matches) const {
    const std::string table = "inet qm_count_" + name;
    std::vector<std::string> commands = {
        "add table " + table,
        "add chain " + table + " out { type filter hook output priority 0; policy accept; }",
        "add counter " + table + " sent"};
    for (const std::string& match : matches) {
      commands.push_back("add rule " + table + " out " + match + " counter name sent");
    }
    for (const std::string& command : commands) {
      if (RunTool({"nft", command}).exitCode != 0) return false;
    }
    return true;
  }
  uint64_t CountedBytes(const std::string& name) const {
    const std::string listed =
        RunTool({"nft", "list", "counter", "inet", "qm_count_" + name, "sent"}).output;
    const size_t at = listed.find("bytes ");
    return at == std::string::npos ? 0 : std::stoull(listed.substr(at + 6));
  }
  // The bytes sent to the service's port (only B sends there).
  bool CountServiceBytes(int port) const {
    return CountBytes("service", {"tcp dport " + std::to_string(port)});
  }
  uint64_t ServiceBytes() const { return CountedBytes("service"); }
  // The descriptions of the folder's storage errors (scope 6, the storage
  // location's check) as B's local API gives them, one a line.
  std::string StorageErrorText() const {
    const ToolResult parsed =
        RunTool({"python3", "-c",
                 "import json,sys\nfor f in json.loads(sys.argv[1]):\n"
                 "  for e in f.get('errors', []):\n"
                 "    if e['data'].get('error_scope') == 6: print(e['data']['description'])",
                 Api("method=get_folders")});
    return parsed.exitCode == 0 ? parsed.output : "<" + parsed.output + ">";
  }
  // The folder shows that the service refused the credentials: the
  // service's refusal (what it named) in the storage error, not the missing
  // credentials' text.
  bool WaitForRefusalShown(const std::string& refusal) const {
    return WaitFor(
        [&] {
          const std::string text = StorageErrorText();
          return text.find(refusal) != std::string::npos &&
                 text.find("Invalid credentials") == std::string::npos;
        },
        std::chrono::seconds(90));
  }
  // B started without credentials shows the error that they are missing.
  bool WaitForMissingCredentials() const {
    return WaitFor(
        [&] {
          return FolderError() > 0 &&
                 Api("method=get_folders").find("Invalid credentials") != std::string::npos;
        },
        std::chrono::seconds(60));
  }

  // The reference client's lines for the prefix.
  virtual Listing ServiceListing() const = 0;
  // The reference client's names, sizes and versions of the prefix's files,
  // read from its listing alone ("<size> <version> ./<name>", as Sizes
  // reads them); nullopt where the fixture has none.
  virtual std::optional<Listing> ServiceSizes() const { return std::nullopt; }
  Listing CloudListing() const { return OutsideSyncFolder(ServiceListing()); }
  // Waits until every file of A is an object of B's prefix with the same
  // content and modification time (in whole seconds), and nothing else is;
  // the difference when that does not come.
  std::string WaitEqual(std::chrono::seconds deadline = kChangeDeadline) {
    std::string difference;
    const auto started = std::chrono::steady_clock::now();
    const time_t startedAt = time(nullptr);
    const auto equal = [&] {
      const Listing local = LocalFileTimes(a_.folder);
      const Listing cloud = ListedFileTimes(CloudListing());
      if (local == cloud) return true;
      difference = "A:\n" + Lines(local) + "--- cloud ---\n" + Lines(cloud);
      return false;
    };
    // Names and sizes first: while they differ the contents cannot agree,
    // and their listing reads no object, where the listing of contents
    // downloads or hashes every byte of the prefix and of A's folder.
    // An object's version moves with every write to it, and a file's times
    // with every write to it: while neither moved since the last check of
    // contents, that check's answer stands.
    bool checked = false;
    Listing checkedCloud;
    Listing checkedLocal;
    const auto sizedEqual = [&] {
      const std::optional<Listing> versioned = ServiceSizes();
      if (versioned) {
        const Listing cloudVersions = OutsideSyncFolder(*versioned);
        const Listing local = LocalFileSizes(a_.folder);
        const Listing cloud = Sizes(cloudVersions);
        if (local != cloud) {
          difference = "A:\n" + Lines(local) + "--- cloud ---\n" + Lines(cloud);
          return false;
        }
        if (Versioned(cloudVersions)) {
          const Listing localChanges = LocalFileSizes(a_.folder, true);
          if (checked && cloudVersions == checkedCloud && localChanges == checkedLocal) {
            return false;
          }
          checked = true;
          checkedCloud = cloudVersions;
          checkedLocal = localChanges;
        }
      }
      return equal();
    };
    // Each check has the reference client list the service and reads A's
    // folder: checked every second, not every tenth.
    const bool same = WaitFor(sizedEqual, deadline, std::chrono::seconds(1)) || equal();
    // How long the wait took, for the note's figures; nothing hangs on it.
    printf("WaitEqual from %ld: %.1f s\n", static_cast<long>(startedAt),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return same ? "" : difference;
  }
  std::string Logs() const { return "--- a ---\n" + a_.Log() + "\n--- b ---\n" + b_.Log(); }
  // A failed test keeps every log of its agents whole below QM_BINARY_DIR
  // (else the temporary folder) and says where: a runner that cuts a failed
  // test's output keeps only its start.
  void TearDown() override {
    if (!HasFailure()) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    const char* binary = getenv("QM_BINARY_DIR");
    const std::string kept = std::string(binary != nullptr ? binary : "/tmp") + "/kept-logs/" +
                             name + "-" + std::to_string(getpid());
    if (RunTool({"mkdir", "-p", kept}).exitCode != 0) return;
    for (const AgentGroup::Member* member : {&a_, &b_}) {
      for (int start = 1; start <= member->starts; ++start) {
        RunTool({"cp", member->LogPath(start), kept + "/"});
      }
    }
    printf("the agents' logs are kept in %s\n", kept.c_str());
  }

  // None of the texts in what B wrote (its state, settings and every log),
  // with no exemption: what the service quotes back is masked too.
  void ExpectNotWritten(const std::vector<std::string>& secrets) const {
    std::vector<std::string> files = {b_.storage + "/sync.dat", b_.storage + "/settings.dat"};
    for (int start = 1; start <= b_.starts; ++start) files.push_back(b_.LogPath(start));
    for (const std::string& file : files) {
      const std::string text = ReadFileText(file);
      for (const std::string& secret : secrets) {
        const size_t at = text.find(secret);
        EXPECT_EQ(at, std::string::npos)
            << secret << " in " << file << ": "
            << text.substr(at == std::string::npos || at < 300 ? 0 : at - 300, 600);
      }
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& a_;
  AgentGroup::Member& b_;
  const std::string prefix_ = "team/docs";
};
