#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The one form of the secrets the built-agent tests give agents (folder
// secrets, tokens, cloud keys, passwords): each holds kTestSecretMarker, so
// that a scan of the logs the agents leave (ScanLogsForTestSecrets, which
// the harnesses run before they delete their work folders) finds any that
// reached a line in the clear. The marker is upper-case letters, which every alphabet of
// keys and tokens (Base32, Base64, URL-safe) has.
inline constexpr char kTestSecretMarker[] = "QMTESTSECRET";

// Folder secrets (read-write, Base32) of this form: the tests' one share,
// another one, a job's share, a cluster's secret and its folder's.
inline constexpr const char* kTestFolderSecret = "AQMTESTSECRETZXQLJ4U5DNNL2EEE4T7J";
inline constexpr const char* kTestOtherFolderSecret = "AQMTESTSECRETWLZKP5WE3CNPIE6YJ2T5";
inline constexpr const char* kTestJobFolderSecret = "AQMTESTSECRETRJ7ZCQ3VJSGU2O2K6UIX";
inline constexpr const char* kTestClusterSecret = "AQMTESTSECRETKZ7QPQ4WFTRZJDKI7ZVT";
inline constexpr const char* kTestClusterFolderSecret = "AQMTESTSECRETQ6BC2MFSAAN3PJ7MQKXX";

// The marker followed by tag: the caller chooses a tag that the secret's
// alphabet and length allow.
inline std::string TestSecret(const std::string& tag) {
  return kTestSecretMarker + tag;
}

// Fails the running test for every line of an agent's log under folder (the
// logs and outputs of its starts, a storage folder's sync.log, the members of
// the log's zipped archives and of the feedback parts the agent zips) that holds a
// secret of this form in the clear, in hexadecimal or in base64 (the marker's
// forms in them), naming the test, the file and the line;
// each hit is also appended to the file QM_TEST_SECRET_HITS names, which
// scripts/test shows after the whole run.
void ScanLogsForTestSecrets(const std::string& folder);

// The spellings that a value takes in the log's encoded texts and that the
// scan looks for: the value, its hexadecimal of either case, and its base64
// of either alphabet at each of the three alignments a byte can have inside a
// longer wrapped text (the characters that the bytes around it share are
// left off).
std::vector<std::string> SpellingsOf(const std::string& value);

// The longest run of consecutive characters of value (a piece of it) that
// text holds. A value masked whole leaves none but what ordinary text
// happens to share with it; one cut before it was masked leaves its head.
size_t LongestRunOf(const std::string& text, const std::string& value);

// The longest run of a value's letters and digits that text holds read as a
// person would read it: as it stands and percent-decoded once and twice,
// with the escapes of a line break or blank ("\n", "\r", "\t", "\u000a",
// "\x0a", "\012", escaped again or not) left out, an escape of a letter or
// digit read as it, any other escape or HTML entity read as one character,
// and gaps of up to kReadGap characters that are neither letters nor digits
// read through (a value with letters beyond ASCII in bytes, each byte
// beyond ASCII a letter's, and a character's UTF-8 written as escapes of
// its bytes, "\u00c3\u00a9", read as those bytes); a Base32 or hexadecimal value (as
// LogSecretMatcher tells them) without regard to case. A value masked
// whole, however a text broke it, leaves less than kReadRun.
size_t LongestReadRunOf(const std::string& text, const std::string& value);
inline constexpr size_t kReadGap = 6;
// A run this long of a held value's characters is a piece of it; of a
// digest's hexadecimal, kReadHexRun.
inline constexpr size_t kReadRun = 7;
inline constexpr size_t kReadHexRun = 12;

// What ordinary text may share with a value: a run this long is chance, one
// longer is a piece of the value.
inline constexpr size_t kLongestChanceRun = 4;

// The kinds of value the agent registers with the log's mask, each in the
// alphabet it has (the cloud keys hold "/" and "+", the password markup and
// quotes): a test of where values may leak goes through them all.
struct RegisteredValueKind {
  const char* name;
  std::string value;
};
const std::vector<RegisteredValueKind>& RegisteredValueKinds();
