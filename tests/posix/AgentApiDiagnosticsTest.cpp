// The local API's inspection and diagnostics methods on one built agent with
// a folder: curl for the requests, python3 for the replies.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/RunTool.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

// Starts one agent over a folder holding a five-piece file, an empty file and an empty subfolder,
// then queries it over HTTP and checks what comes back. Replies with a predictable body are
// compared as whole strings; the rest go through a Python assertion. The steps share that one
// agent, so their order matters: the wait for the indexed file comes first, because later checks
// ask only once, and the file system bridge is broken last, because scans after that no longer see
// the files.
constexpr const char* kDiagnoseSecret = kTestFolderSecret;

// The port is the member's port plus 200, the same sum the test passes as --apiport, so the two
// must change together. Only curl's output is returned, not its exit code: a failed request shows
// up as a text mismatch. The path goes into the URL unencoded.
std::string DiagnoseApi(const AgentGroup::Member& member, const std::string& path) {
  return RunTool({"curl", "-s", "--max-time", "30",
                  "http://127.0.0.1:" + std::to_string(member.port + 200) + path})
      .output;
}

// The check sees the parsed reply as v. The hook runs for every JSON object, nested ones included,
// so keys out of byte order fail too. Invalid JSON, a missing key or a failed assert all end
// Python with a non-zero code and give false.
bool DiagnoseReplyHolds(const std::string& text, const std::string& check) {
  const std::string script =
      "import json, sys\n"
      "def ordered(pairs):\n"
      "    keys = [k.encode() for k, v in pairs]\n"
      "    assert keys == sorted(keys), keys\n"
      "    return dict(pairs)\n"
      "v = json.loads(sys.argv[1], object_pairs_hook=ordered)\n" +
      check + "\n";
  return RunTool({"python3", "-c", script, text}).exitCode == 0;
}

// Size 0 never enters the write loop, but opening the stream still creates the file. The last
// block is cut to what remains; 5 * 32768 is 163840 bytes, exactly 40 blocks.
void WriteBytes(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(4096, '\0');
  // The cast keeps the low byte, so the pattern runs 3, 10, 17 and repeats every 256 bytes. All
  // blocks are therefore identical, and so is each 32768-byte stretch of the file.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  for (size_t written = 0; written < size; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
}

TEST(AgentApiDiagnosticsTest, PiecesScansWarningsAndABrokenBridge) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& member = group.Add("inspect");
  WriteBytes(member.folder + "/five.bin", 5 * 32768);
  WriteBytes(member.folder + "/empty.txt", 0);
  ASSERT_EQ(RunTool({"mkdir", "-p", member.folder + "/sub"}).exitCode, 0);
  AgentGroup::FolderConfig config;
  config.secret = kDiagnoseSecret;
  config.extraTop = R"(, "client_api_enabled": true)";
  group.WriteConfig(member, config);
  member.extraArguments = {"--apiport", std::to_string(member.port + 200)};
  ASSERT_TRUE(group.Start(member)) << member.Output();
  // Starts with "&", so it can only follow a query that already has a parameter.
  const std::string folder = std::string("&secret=") + kDiagnoseSecret;

  std::string pieces;
  // Keeps the last reply for the failure message. This is an ASSERT because the checks below need
  // five.bin to be indexed.
  ASSERT_TRUE(WaitFor(
      [&] {
        pieces = DiagnoseApi(member, "/api?method=get_file_pieces&path=five.bin" + folder);
        return pieces == "[0,1,2,3,4]";
      },
      std::chrono::seconds(60)))
      << pieces << member.Log();
  // A folder, an empty file, an unknown path and an empty path all get an empty list rather than
  // an error object.
  for (const char* path : {"sub", "empty.txt", "missing.bin", ""}) {
    EXPECT_EQ(DiagnoseApi(member, std::string("/api?method=get_file_pieces&path=") + path + folder),
              "[]")
        << path;
  }

  // The folder's entries: the root's children, one file as a list of one,
  // and a missing path as [] or, without children, {}.
  EXPECT_TRUE(DiagnoseReplyHolds(DiagnoseApi(member, "/api?method=get_files" + folder),
                                 "assert sorted(e['name'] for e in v) == "
                                 "['empty.txt', 'five.bin', 'sub'], v"));
  EXPECT_TRUE(DiagnoseReplyHolds(
      DiagnoseApi(member, "/api?method=get_files&path=five.bin" + folder),
      "assert len(v) == 1 and v[0]['name'] == 'five.bin' and v[0]['size'] == 5 * 32768, v"));
  EXPECT_TRUE(DiagnoseReplyHolds(
      DiagnoseApi(member, "/api?method=get_files&path=sub&list_children=0" + folder),
      "assert v['name'] == 'sub', v"));
  EXPECT_EQ(DiagnoseApi(member, "/api?method=get_files&path=missing.bin" + folder), "[]");
  EXPECT_EQ(DiagnoseApi(member, "/api?method=get_files&path=missing.bin&list_children=0" + folder),
            "{}");
  EXPECT_TRUE(DiagnoseReplyHolds(DiagnoseApi(member, "/api?method=get_base_transfer_info" + folder),
                                 "assert v['secret'] and 'share_id' in v, v"));

  const std::string scans = DiagnoseApi(member, "/api?method=get_transfer_scans" + folder);
  // "done" is asserted by itself first, since all() over an empty list is true and would hide the
  // lack of a finished scan.
  EXPECT_TRUE(DiagnoseReplyHolds(scans,
                                 "assert v['error'] == 0 and v['scans']\n"
                                 "done = [s for s in v['scans'] if s['status'] == 2]\n"
                                 "assert done and all('duration' in s for s in done)\n"
                                 "assert all(s['root'] == '' for s in done)"))
      << scans;
  EXPECT_TRUE(
      DiagnoseReplyHolds(DiagnoseApi(member, "/api?method=get_transfer_activities" + folder),
                         "assert isinstance(v, dict)"));

  struct Case {
    std::string query;
    std::string reply;
  };
  // Bodies must match to the character, key order included. For ignore_warning, "abc" and 0 both
  // give error 3, while leaving the id out gives error 2.
  const Case cases[] = {
      {"/api?method=ignore_warning&warning_id=abc" + folder,
       R"({"error":3,"message":"Invalid parameter"})"},
      {"/api?method=ignore_warning&warning_id=0" + folder,
       R"({"error":3,"message":"Invalid parameter"})"},
      {"/api?method=ignore_warning&warning_id=12345" + folder, R"({"error":0})"},
      {"/api?method=ignore_warning" + folder,
       R"({"error":2,"message":"Specify all the required parameters for ignore_warning."})"},
      {"/api?method=get_server_shared_locks" + folder,
       R"({"error":3,"message":"Invalid parameter"})"},
      {"/api?method=get_transfer_scans&id=424242", R"({"error":3,"message":"Invalid parameter"})"},
      // Entries by path: selecting nothing on a plain folder changes nothing.
      {"/api?method=set_file_prefs&path=five.bin&download=0" + folder, "[]"},
      {"/api?method=set_file_prefs&path=none.bin&download=1" + folder,
       R"({"error":3,"message":"Invalid parameter"})"},
      {"/api?method=set_file_prefs" + folder,
       R"({"error":2,"message":"Specify all the required parameters for set_file_prefs."})"},
      {"/api?method=cancel_downloading" + folder, R"({"error":3,"message":"Invalid parameter"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(DiagnoseApi(member, c.query), c.reply) << c.query;
  // cancel_downloading names the folder by id: the one its run record gives.
  const std::string id =
      RunTool({"python3", "-c", "import json,sys; print(json.loads(sys.argv[1])[0]['id'], end='')",
               DiagnoseApi(member, "/api/v3/runs?token=" +
                                       DiagnoseApi(member, "/api/v3/token").substr(10, 26))})
          .output;
  EXPECT_EQ(DiagnoseApi(member, "/api?method=cancel_downloading&path=five.bin&id=" + id),
            R"({"error":0})");
  EXPECT_EQ(DiagnoseApi(member, "/api?method=cancel_downloading&path=none.bin&id=" + id),
            R"({"error":1000000000405})");
  EXPECT_TRUE(group.WaitForLog(member, "StopDownloadingFile: Unable to find entry for path"));

  // Behind the broken bridge the next scan cannot list the folder: it finds
  // nothing of what the first one found.
  EXPECT_EQ(DiagnoseApi(member, "/api?method=set_debug_options&features_mask=0x10000"),
            R"({"error":0})");
  // Used only in the failure message, so it has to be fetched before the bridge is broken.
  const std::string before = DiagnoseApi(member, "/api?method=get_transfer_scans" + folder);
  EXPECT_EQ(DiagnoseApi(member, "/api?method=break_fs_access" + folder), "{}");
  EXPECT_TRUE(group.WaitForLog(member, "switching fs bridge")) << member.Log();
  std::string after;
  // Until a later scan is at the front of the list and finished, the reason or status assert fails
  // and polling goes on. An empty list fails the same way.
  EXPECT_TRUE(WaitFor(
      [&] {
        after = DiagnoseApi(member, "/api?method=get_transfer_scans" + folder);
        return DiagnoseReplyHolds(after,
                                  "s = v['scans'][0]\n"
                                  "assert s['status'] == 2 and s['reason'] != 'Initial scan'\n"
                                  "assert s['files'] == 0 and s['folders'] == 0");
      },
      std::chrono::seconds(90)))
      << before << "\n"
      << after;
}

}  // namespace
