#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

// What the built-agent job tests do with files: a file's SHA-1 (or
// "missing <path>"), a file of random bytes with its folders, a script's
// command dictionary, a sync.dat in the storage folder holding job records,
// and the records an agent saved.
inline std::string AgentJobSha1(const std::string& path) {
  const ToolResult result = RunTool({"sha1sum", path});
  return result.exitCode == 0 ? result.output.substr(0, 40) : "missing " + path;
}

inline void AgentJobWriteRandom(const std::string& path, const char* size) {
  ASSERT_EQ(RunTool({"sh", "-c",
                     "mkdir -p \"$(dirname '" + path + "')\" && head -c " + size +
                         " /dev/urandom > '" + path + "'"})
                .exitCode,
            0);
}

// A job's command dictionary whose "linux" entry appends word to the
// marker file.
inline BencEntity AgentJobScript(const std::string& marker, const std::string& word) {
  BencEntity linuxEntry(BENC_DICT);
  linuxEntry.AsDict().InsertString("script", "echo " + word + " >> '" + marker + "'");
  linuxEntry.AsDict().InsertString("shell", "/bin/sh");
  linuxEntry.AsDict().InsertString("ext", "sh");
  BencEntity command(BENC_DICT);
  command.AsDict().Insert("linux", std::move(linuxEntry));
  return command;
}

// Records after the first (others) follow it in the list.
inline bool AgentJobWriteState(const std::string& storage, BencEntity job,
                               std::vector<BencEntity> others = {}) {
  BencEntity state(BENC_DICT);
  BencEntity version;
  version.SetString("4.1.1.2449");
  state.AsDict().Insert("version", std::move(version));
  BencEntity jobs(BENC_LIST);
  jobs.AsList().Append(std::move(job));
  for (BencEntity& other : others) jobs.AsList().Append(std::move(other));
  state.AsDict().Insert("transfer_jobs", std::move(jobs));
  ByteVector bytes;
  Bencoding::SerializeTo(bytes, state);
  return SaveGuardedBencodedFile(storage + "/sync.dat", bytes.data(), bytes.size());
}

// The job records of the storage folder's sync.dat as the npm bencode
// package reads them: "job_type=<n> job_state=<n>: <keys in file order>".
inline std::vector<std::string> AgentJobRecords(const std::string& storage) {
  const ToolResult result = RunTool(
      {"node", SourceDir() + "/tools/bencode-check.js", "job-records", storage + "/sync.dat"});
  EXPECT_EQ(result.exitCode, 0);
  std::vector<std::string> lines;
  for (size_t at = 0; at < result.output.size();) {
    const size_t end = result.output.find('\n', at);
    lines.push_back(result.output.substr(at, end - at));
    at = end == std::string::npos ? result.output.size() : end + 1;
  }
  std::vector<std::string> records;
  for (size_t i = 0; i + 1 < lines.size(); i += 2) {
    records.push_back(lines[i + 1] + ": " + lines[i]);
  }
  return records;
}

// The keys of the record of that type and state among records; empty when
// there is none.
inline std::string AgentJobRecordKeys(const std::vector<std::string>& records, int type,
                                      int state) {
  const std::string head =
      "job_type=" + std::to_string(type) + " job_state=" + std::to_string(state) + ": ";
  for (const std::string& record : records) {
    if (record.rfind(head, 0) == 0) return record.substr(head.size());
  }
  return std::string();
}
