// The README's commands run as written, so that the README cannot drift from
// the agent: for each section listed below, every fenced block of the
// section in its order, a block announced as a file ("For example `a.conf`:")
// written to that file and every other block run by bash, all in one
// session (set -e, pipefail) in a work folder, with the section's
// placeholders filled in. A variable a block assigns must come out
// non-empty, and no reply may hold a non-zero "error". A section is added by
// listing it with its placeholders and its end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/AgentGroup.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace readme_commands_test {
namespace {

struct Block {
  std::string file;  // "" for a shell block
  std::string text;
};

// The fenced blocks of the section under heading, in their order.
std::vector<Block> SectionBlocks(const std::string& readme, const std::string& heading) {
  std::vector<Block> blocks;
  const size_t start = readme.find("\n" + heading + "\n");
  if (start == std::string::npos) return blocks;
  const size_t end = readme.find("\n## ", start + heading.size() + 2);
  const std::string section = readme.substr(start, end == std::string::npos ? end : end - start);
  static const std::regex kAnnouncedFile("`([A-Za-z0-9_.-]+)`:\\s*$");
  size_t at = 0;
  while ((at = section.find("\n```\n", at)) != std::string::npos) {
    const size_t body = at + 5;
    const size_t close = section.find("\n```\n", body - 1);
    if (close == std::string::npos) break;
    Block block;
    block.text = section.substr(body, close + 1 - body);
    // The text line before the block (past the empty line between them).
    std::string before = section.substr(0, at);
    before.erase(before.find_last_not_of(" \n") + 1);
    std::smatch match;
    const std::string lastLine = before.substr(before.rfind('\n') + 1);
    if (std::regex_search(lastLine, match, kAnnouncedFile)) block.file = match[1];
    blocks.push_back(std::move(block));
    at = close + 5;
  }
  return blocks;
}

std::string Replaced(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& map) {
  for (const auto& [from, to] : map) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

struct Section {
  std::string heading;
  // Placeholders and the machine's paths, in the order they are replaced.
  std::vector<std::pair<std::string, std::string>> fill;
  // After the blocks ran: what the section's commands left must be gone.
  std::function<void(const TempFolder& work)> end;
};

const std::string kPassword = TestSecret("-Readme-Pass-4d1f");

// The storage folder the local API section starts its agent with, in the
// work folder.
std::string LocalApiStorage(const TempFolder& work) {
  return work / "srv-a/storage";
}

// A daemon's parent is whoever adopts orphans: in a PID namespace whose first
// process reaps nobody, an agent that ended stays a zombie, which counts as
// ended.
bool ProcessEnded(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A background agent of a section, by its storage folder: ended, or killed
// when its stop did not end it.
void ExpectEnded(const std::string& storage) {
  const std::string pidText = ReadFileText(storage + "/sync.pid");
  const pid_t pid = static_cast<pid_t>(atoi(pidText.c_str()));
  ASSERT_GT(pid, 0) << storage << ": " << pidText;
  const bool ended = WaitFor([&] { return ProcessEnded(pid); }, std::chrono::seconds(60));
  if (!ended) kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << storage << ": the agent did not end after its stop";
}

std::vector<Section> Sections() {
  return {
      {"## Agents under a management console",
       {{"~/marlund-c", "@WORK@/marlund-c"},
        {"tools/test-console/", "@SOURCE@/tools/test-console/"},
        {"build/release/src/posix/marlund-agent ", "@AGENT@ "}},
       [](const TempFolder& work) { ExpectEnded(work / "marlund-c"); }},
      {"## Two agents on one machine",
       {{"/srv/", "@WORK@/srv/"}, {"build/release/src/posix/marlund-agent ", "@AGENT@ "}},
       [](const TempFolder& work) {
         ExpectEnded(work / "srv/a/storage");
         ExpectEnded(work / "srv/b/storage");
         EXPECT_EQ(ReadFileText(work / "srv/b/projects/hello.txt"), "from agent-a\n");
       }},
      {"## The local API and the web UI",
       {{"<password>", kPassword}, {"/srv/a", "@WORK@/srv-a"}, {"marlund-agent ", "@AGENT@ "}},
       // Its last command shuts the agent down: the background process ends.
       [](const TempFolder& work) { ExpectEnded(LocalApiStorage(work)); }},
  };
}

TEST(ReadmeCommandsTest, EveryCommandOfTheListedSectionsRunsAsWritten) {
  // Its own network namespace, so that the README's fixed ports are free.
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  const std::string readme = ReadFileText(SourceDir() + "/README.md");
  ASSERT_FALSE(readme.empty());
  for (const Section& section : Sections()) {
    SCOPED_TRACE(section.heading);
    const TempFolder work;
    ASSERT_EQ(mkdir((work / "srv-a").c_str(), 0755), 0);
    std::vector<std::pair<std::string, std::string>> fill = section.fill;
    for (auto& [from, to] : fill) {
      to = Replaced(
          to, {{"@WORK@", work.Path()}, {"@AGENT@", QM_AGENT_PROGRAM}, {"@SOURCE@", SourceDir()}});
    }
    const std::vector<Block> blocks = SectionBlocks(readme, section.heading);
    ASSERT_FALSE(blocks.empty());
    std::string script = "set -e -o pipefail\n";
    static const std::regex kAssigned("^([A-Za-z_][A-Za-z0-9_]*)=\\$\\(");
    std::vector<std::string> assigned;
    for (const Block& block : blocks) {
      const std::string text = Replaced(block.text, fill);
      if (!block.file.empty()) {
        work.Write(block.file, text);
        continue;
      }
      script += text;
      size_t line = 0;
      while (line < text.size()) {
        const size_t next = text.find('\n', line);
        const std::string one = text.substr(line, next - line);
        std::smatch match;
        if (std::regex_search(one, match, kAssigned)) assigned.push_back(match[1]);
        line = next == std::string::npos ? text.size() : next + 1;
      }
    }
    for (const std::string& name : assigned) {
      script += "test -n \"$" + name + "\" || { echo 'empty: " + name + "'; exit 1; }\n";
    }
    const ToolResult ran = RunTool({"bash", "-c", "cd '" + work.Path() + "' && " + script});
    EXPECT_EQ(ran.exitCode, 0) << script << "\n--- output:\n" << ran.output;
    EXPECT_FALSE(std::regex_search(ran.output, std::regex("\"error\":[1-9]"))) << ran.output;
    section.end(work);
  }
}

}  // namespace
}  // namespace readme_commands_test
