#include "fs/jobs-monitor/JobActivityInfo.h"

#include <array>
#include <string>

#include "logging/Log.h"

namespace {

constexpr std::array<JobActivityInfo::Record, JobActivityInfo::kSlotCount> kTable = {{
    {"", ""},
    {"rescanning", "Scanning files"},
    {"deduplication", "Copying local file blocks"},
    {"merging_tree", "Merging folder tree"},
    {"rechecking_file", "Checking file blocks"},
    {"running_script", "Running script"},
    {"hashing", "Hashing file"},
    {"read_from_disk", "Reading file from disk"},
    {"write_to_disk", "Writing file to disk"},
    {"transferring", "Transferring"},
    {"resource_usage", "Resource usage"},
    {"file_attributes", "Processing file attributes"},
    {"archiving", "Processing Archive"},
    {"loading", "Loading"},
    {"mt", "Message thread queue"},
    {"detect_stuck", "Processing torrent file"},
}};

}  // namespace

bool JobActivityInfo::Exists(int32_t activity) {
  return activity > kNone && activity < kSlotCount;
}

const JobActivityInfo::Record& JobActivityInfo::Get(int32_t activity) {
  if (!Exists(activity)) {
    ASSERT_FAILED();
    return kTable[kNone];
  }
  return kTable[static_cast<size_t>(activity)];
}

std::string JobActivityInfo::FormatWithActivity(int32_t activity, const std::string& text) {
  return std::string(Get(activity).description) + ": " + text;
}

std::string JobActivityInfo::FormatPathOffset(const std::string& path, int64_t offset) {
  return path + " offset: " + std::to_string(offset);
}
