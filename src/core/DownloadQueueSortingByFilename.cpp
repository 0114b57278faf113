#include "core/DownloadQueueSortingByFilename.h"

#include <cstring>
#include <set>
#include <stdexcept>
#include <string_view>

#include "fs/SyncFileEntry.h"
#include "logging/Log.h"

namespace {

constexpr const char* kLineBlanks = " \r\n\t";

std::string_view Strip(std::string_view text, const char* blanks) {
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

[[noreturn]] void Fail(const std::string& message) {
  throw std::runtime_error(message);
}

// A rule line split at its first space, before anything is converted.
struct RuleText {
  std::string priority;
  std::string expression;
};

std::vector<RuleText> SplitRuleLines(const std::string& text) {
  const std::string_view whole = Strip(text, " \t");
  std::vector<RuleText> lines;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find('\n', start);
    if (end == std::string_view::npos) end = whole.size();
    const std::string_view line = Strip(whole.substr(start, end - start), kLineBlanks);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Only the space separates: a tab stays part of the priority text.
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      Fail(std::string(line.front() == '/' ? "there is no priority. error string: "
                                           : "there is missing regex after priority. error "
                                             "string: ") +
           std::string(line));
    }
    lines.push_back({std::string(line.substr(0, space)),
                     std::string(Strip(line.substr(space + 1), kLineBlanks))});
  }
  return lines;
}

// The expression between its slashes and whether it ignores case; throws
// for a text not wrapped in slashes or with nothing between them.
std::pair<std::string, bool> UnwrapExpression(const std::string& text) {
  const bool caseless = text.size() >= 2 && text.compare(text.size() - 2, 2, "/i") == 0;
  const bool plain = text.size() >= 2 && text.back() == '/';
  if (text.size() < 2 || text.front() != '/' || (!caseless && !plain)) {
    Fail(
        "regex must be wrapped by forward slashes as delimiter with optional \"i\" modifier in "
        "the end");
  }
  // A plain text's closing slash is its last character, a caseless one's the
  // one before the "i"; "/i" has one slash only, opening and closing.
  const size_t closing = plain ? text.size() - 1 : text.size() - 2;
  if (closing <= 1) Fail("regex body is empty");
  return {text.substr(1, closing - 1), caseless && !plain};
}

}  // namespace

DownloadQueueSortingByFilename::DownloadQueueSortingByFilename(const std::string& rules)
    : DownloadQueueSorting(Type::ByFilename), rules_(ParseRules(rules)) {}

std::vector<FilenamePriorityRule> DownloadQueueSortingByFilename::ParseRules(
    const std::string& text) {
  const std::vector<RuleText> lines = SplitRuleLines(text);
  if (lines.empty()) Fail("rules string is empty after normalization");
  std::set<std::string> expressions;
  bool digitsOnly = true;
  bool duplicated = false;
  for (const RuleText& line : lines) {
    digitsOnly = digitsOnly && line.priority.find_first_not_of("0123456789") == std::string::npos;
    duplicated = duplicated || !expressions.insert(line.expression).second;
  }
  if (!digitsOnly) Fail("only numbers are allowed as a priority");
  if (duplicated) Fail("duplicated regexes not allowed");

  std::vector<FilenamePriorityRule> rules;
  rules.reserve(lines.size());
  for (const RuleText& line : lines) {
    // Only the low 32 bits count; a value beyond 64 bits throws "stoul".
    const uint32_t priority = static_cast<uint32_t>(std::stoul(line.priority, nullptr, 10));
    const auto [body, caseless] = UnwrapExpression(line.expression);
    auto expression = std::make_shared<const CompiledRegex>(body.c_str(), caseless);
    if (expression->GetError().IsError()) {
      Fail("invalid regex: " + line.expression + " regex error: " + expression->GetError().message);
    }
    rules.push_back({priority, std::move(expression)});
    LogMessage(LogCategory::kCore | LogCategory::kDetail29,
               "DownloadQueueSortingByFilename: regex=\"%S\", priority=%d", body.c_str(),
               static_cast<int>(priority));
  }
  return rules;
}

DownloadQueueSorting::Comparator DownloadQueueSortingByFilename::GetQueueComparator() const {
  return [this](SyncFileEntry* const& a, SyncFileEntry* const& b) {
    const uint32_t second = GetFilePriority(b);
    return GetFilePriority(a) > second;
  };
}

uint32_t DownloadQueueSortingByFilename::GetKeptPriority(const SyncFileEntry* entry) {
  uint32_t priority = kNoPriority;
  if (const uint8_t* kept = entry->GetDownloadOrderKey()) {
    std::memcpy(&priority, kept, sizeof(priority));
  }
  return priority;
}

uint32_t DownloadQueueSortingByFilename::GetFilePriority(SyncFileEntry* entry) const {
  const uint32_t kept = GetKeptPriority(entry);
  if (kept != kNoPriority) return kept;
  const uint32_t priority = ComputeFilePriority(entry);
  entry->SetDownloadOrderKey(priority);
  return priority;
}

uint32_t DownloadQueueSortingByFilename::ComputeFilePriority(const SyncFileEntry* entry) const {
  const std::string path = entry->GetRelativePath();
  for (const FilenamePriorityRule& rule : rules_) {
    const int result = rule.expression->MatchOrError(path.data(), path.size());
    if (result > 0) return rule.priority;
    if (result < 0) {
      LogMessage(LogCategory::kCore | LogCategory::kDetail29,
                 "DownloadQueueSortingByFilename: regex=\"%S\" could not be matched against "
                 "\"%s\" (error %d), taken as no match",
                 rule.expression->GetText().c_str(), path.c_str(), result);
    }
  }
  return defaultPriority_;
}
