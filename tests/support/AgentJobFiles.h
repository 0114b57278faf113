#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "support/RunTool.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

// What the built-agent job tests do with files: a file's SHA-1 (or
// "missing <path>"), a file of random bytes with its folders, and a sync.dat
// in the storage folder holding job records.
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
