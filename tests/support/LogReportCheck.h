#pragma once

// What a log upload ("upload_logs") must deliver to its server, as the
// responder or the events service recorded it: the first report under a
// token, each of its files whole in the slices of its first attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/FeedbackFixture.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"

// The value of the query parameter name in target ("" when absent).
inline std::string UploadParameter(const std::string& target, const std::string& name) {
  const size_t start = target.find("&" + name + "=");
  if (start == std::string::npos) return std::string();
  const size_t value = start + name.size() + 2;
  return target.substr(value, target.find('&', value) - value);
}

// Waits for every file of the first report under the token (as it stands in
// the query) up to its last slice, then checks that the first attempt's
// slices of each file join into a whole zip archive (unzip -t) with the hash
// its last slice named; the joined files are written to folder.
inline void ExpectWholeLogReport(const std::function<std::vector<RecordedRequest>()>& requests,
                                 const std::string& folder, const std::string& token,
                                 const std::string& type = "2") {
  std::string report;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const RecordedRequest& request : requests()) {
          if (request.target.rfind("/up?", 0) != 0) continue;
          if (UploadParameter(request.target, "token") != token) continue;
          if (report.empty()) report = UploadParameter(request.target, "reportid");
          if (UploadParameter(request.target, "reportid") == report &&
              UploadParameter(request.target, "last_query") == "1" &&
              UploadParameter(request.target, "part") ==
                  UploadParameter(request.target, "total_parts")) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(90)));
  std::map<std::string, std::string> files;  // name: the slices joined
  std::map<std::string, std::string> hashes;
  for (const RecordedRequest& request : requests()) {
    if (UploadParameter(request.target, "reportid") != report) continue;
    EXPECT_EQ(UploadParameter(request.target, "type"), type);
    EXPECT_EQ(UploadParameter(request.target, "token"), token);
    const std::string name = UploadParameter(request.target, "file_name");
    if (UploadParameter(request.target, "attempt") != "1") continue;
    files[name] += request.body;
    if (!UploadParameter(request.target, "hash").empty())
      hashes[name] = UploadParameter(request.target, "hash");
  }
  ASSERT_FALSE(files.empty());
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = folder + "/received-" + name;
    ASSERT_TRUE(WriteFileText(path, bytes));
    EXPECT_EQ(Sha256OfFile(path), hashes[name]);
    EXPECT_EQ(RunTool({"unzip", "-t", path}).exitCode, 0);
  }
}
