#include "cloud/util/CloudPath.h"

#include <algorithm>

#include "util/posix/PosixUtil.h"

namespace {

constexpr std::string_view kProviders[] = {"s3", "af", "azure", "gs", "od"};

struct Component {
  size_t offset;
  std::string_view text;
};

std::vector<Component> Split(std::string_view text) {
  std::vector<Component> components;
  for (size_t position = 0; position < text.size();) {
    size_t next = text.find('/', position);
    if (next == std::string_view::npos) next = text.size();
    if (next > position) components.push_back({position, text.substr(position, next - position)});
    position = next + 1;
  }
  return components;
}

}  // namespace

const std::string& CloudPath::Root::GetComponent(size_t index) const {
  static const std::string kEmpty;
  return index < components.size() ? components[index] : kEmpty;
}

CloudPath::CloudPath(std::string_view text, bool accountLevel) : accountLevel_(accountLevel) {
  const std::vector<Component> components = Split(text);
  const size_t n = components.size();
  if (n < 2 || components[0].text != kCloudPathPrefix) return;
  provider_ = components[1].text;
  root_.expected = GetExpectedRootCount(provider_);
  if (n <= (accountLevel ? 2u : 3u)) return;
  root_.count = std::min<uint64_t>(root_.expected, n - 2);
  for (size_t i = 0; i < root_.count; ++i) root_.components.emplace_back(components[i + 2].text);
  const size_t firstKey = root_.count + 2;
  if (!accountLevel && firstKey < n) key_ = text.substr(components[firstKey].offset);
}

bool CloudPath::IsCloudPath(std::string_view text) {
  return ::IsCloudPath(text);
}

uint64_t CloudPath::GetExpectedRootCount(std::string_view provider) {
  return provider == "od" ? 3 : 2;
}

bool CloudPath::IsValid() const {
  return !root_.GetComponent(0).empty() && root_.IsComplete() != accountLevel_ &&
         std::find(std::begin(kProviders), std::end(kProviders), provider_) != std::end(kProviders);
}

std::string CloudPath::GetCredentialsKey() const {
  if (provider_ == "s3" || provider_ == "gs") return root_.GetComponent(1);
  std::string key;
  for (const std::string& component : root_.components) {
    if (!key.empty()) key += '/';
    key += component;
  }
  return key;
}
