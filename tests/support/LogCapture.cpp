#include "support/LogCapture.h"

#include "logging/DebugOptions.h"
#include "logging/LogClass.h"

LogCapture::LogCapture(uint32_t logMask, uint32_t featuresMask) {
  DebugOptions::Create();
  DebugOptions* options = DebugOptions::Get();
  savedLogMask_ = options->GetLogMask();
  savedFeaturesMask_ = options->GetFeaturesMask();
  options->StoreLogMask(logMask);
  options->StoreFeaturesMask(featuresMask);
  LogClass::Instance().SetLineSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(*mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  LogClass::Instance().SetLineSink(nullptr);
  DebugOptions* options = DebugOptions::Get();
  options->StoreLogMask(savedLogMask_);
  options->StoreFeaturesMask(savedFeaturesMask_);
}

std::vector<std::string> LogCapture::RawLines() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> result;
  for (const std::string& line : RawLines()) {
    result.push_back(line.size() >= LogClass::kPrefixLength ? line.substr(LogClass::kPrefixLength)
                                                            : line);
  }
  return result;
}

bool LogCapture::Contains(const std::string& text) const {
  for (const std::string& line : Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

size_t LogCapture::CountContaining(const std::string& text) const {
  size_t count = 0;
  for (const std::string& line : Lines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

size_t LogCapture::Count() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return lines_.size();
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(*mutex_);
  lines_.clear();
}

bool HasLogTimePrefix(const std::string& line) {
  static const char kShape[] = "[dddd-dd-dd dd:dd:dd.ddd] ";
  if (line.size() < sizeof(kShape) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
    const char c = line[i];
    if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
  }
  return true;
}
