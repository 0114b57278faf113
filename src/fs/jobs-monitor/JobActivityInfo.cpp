/*
 * Maps activity numbers to names, descriptions and optional text formats in a constant table, and
 * builds the job and pending texts from them. Numbers outside the table are accepted throughout:
 * the formatting methods fall back to a general wording, while Get asserts and returns an empty
 * record.
 */
#include "fs/jobs-monitor/JobActivityInfo.h"

#include <array>
#include <string>

#include "logging/Log.h"
#include "util/FormatArgs.h"

namespace {

// The name and description are empty strings, not null, because callers build std::string objects
// from them.
constexpr JobActivityInfo::Record kUnknown = {JobActivityInfo::kNone, "", "", nullptr, nullptr};

// Indexed by activity - 1.
constexpr std::array<JobActivityInfo::Record, JobActivityInfo::kSlotCount - 1> kTable = {{
    {1, "rescanning", "Scanning files", nullptr, nullptr},
    {2, "deduplication", "Copying local file blocks", nullptr, nullptr},
    {3, "merging_tree", "Merging folder tree", nullptr, nullptr},
    {4, "rechecking_file", "Checking file blocks", nullptr, nullptr},
    {5, "running_script", "Running script", "%s duration: %Ld", nullptr},
    {6, "hashing", "Hashing file", nullptr, nullptr},
    {7, "read_from_disk", "Reading file from disk", nullptr, nullptr},
    {8, "write_to_disk", "Writing file to disk", nullptr, nullptr},
    // The pending amount of a transfer is bytes.
    {9, "transferring", "Transferring", nullptr, "in queue: %Z"},
    {10, "resource_usage", "Resource usage", nullptr, nullptr},
    {11, "file_attributes", "Processing file attributes", nullptr, nullptr},
    {12, "archiving", "Processing Archive", nullptr, nullptr},
    {13, "loading", "Loading", nullptr, nullptr},
    {14, "mt", "Message thread queue", nullptr, nullptr},
    {15, "detect_stuck", "Processing torrent file", nullptr, nullptr},
}};

}  // namespace

bool JobActivityInfo::Exists(int32_t activity) {
  return activity > kNone && activity < kSlotCount;
}

const JobActivityInfo::Record& JobActivityInfo::Get(int32_t activity) {
  if (!Exists(activity)) {
    ASSERT_FAILED();
    return kUnknown;
  }
  // Activity 1 is at index 0, so a new row must keep the table in number order without gaps.
  return kTable[static_cast<size_t>(activity - 1)];
}

std::span<const JobActivityInfo::Record> JobActivityInfo::GetTable() {
  return kTable;
}

std::string JobActivityInfo::FormatPathOffset(const std::string& text, int64_t offset) {
  if (offset == 0) return text;
  std::string out;
  FormatString(out, "%s offset: %Ld", text.c_str(), offset);
  return out;
}

std::string JobActivityInfo::FormatDescription(int32_t activity, const std::string& text,
                                               int64_t value) {
  // Exists is tested first so that an unknown activity takes the fallback without the assertion in
  // Get.
  const char* format = Exists(activity) ? Get(activity).descriptionFormat : nullptr;
  // Without a format of its own, the value is an offset: "a.bin" with 4096 gives "a.bin offset:
  // 4096", and with 0 just "a.bin".
  if (format == nullptr) return FormatPathOffset(text, value);
  std::string out;
  // A description format must take a string and then a 64-bit integer. Activity 5 with "run.sh"
  // and 12 gives "run.sh duration: 12"; a value of 0 is printed here too.
  FormatString(out, format, text.c_str(), value);
  return out;
}

std::string JobActivityInfo::FormatWithActivity(int32_t activity, const std::string& text) {
  // An unknown activity leaves the part before the colon empty.
  return std::string(Get(activity).description) + ": " + text;
}

std::string JobActivityInfo::FormatPendingDetail(int32_t activity, int64_t amount) {
  // Zero gives a dash for every activity, before a format is chosen.
  if (amount == 0) return "-";
  const char* format = Exists(activity) ? Get(activity).pendingFormat : nullptr;
  std::string out;
  if (format != nullptr) {
    // Only activity 9 has a pending format; another one with an amount of 3 gives "pending: 3".
    FormatString(out, format, static_cast<uint64_t>(amount));
  } else {
    FormatString(out, "pending: %Ld", amount);
  }
  return out;
}
