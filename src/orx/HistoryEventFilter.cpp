/*
 * Parses filter settings into bit masks and error levels, then classifies events against them.
 * SetMasks splits the base and override texts, reads their numbers and merges them pairwise into
 * words whose set bits mean drop. SetErrorLevels builds the map of replacement levels. Classify
 * consults all of this together with the level threshold, which starts at 0 and so drops
 * everything until SetLevel raises it.
 */
#include "orx/HistoryEventFilter.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/SyncError.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

constexpr uint64_t kMaxFilterNumber = 0x3FFFFFFF;
constexpr int kMaxCodes = 32;

// Empty pieces are kept, so a lone ";" still gives two parts, both read as empty lists, while
// "1,,2" gives three pieces and fails on the empty one.
std::vector<std::string_view> SplitKeepingEmpty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<uint32_t> MergeLists(const std::vector<uint64_t>& base,
                                 const std::vector<uint64_t>& override) {
  std::vector<uint32_t> words(std::max(base.size(), override.size()));
  for (size_t i = 0; i < words.size(); ++i) {
    words[i] = HistoryEventFilter::MergeFilterCodes(i < base.size() ? base[i] : 0,
                                                    i < override.size() ? override[i] : 0);
  }
  return words;
}

}  // namespace

bool HistoryEventFilter::ParseFilterNumbers(std::string_view list, std::vector<uint64_t>& numbers) {
  numbers.clear();
  if (list.empty()) return true;
  for (std::string_view piece : SplitKeepingEmpty(list, ',')) {
    const std::string text(piece);
    const char* start = text.c_str();
    while (*start == ' ' || *start == '\t') ++start;
    // strtoull accepts a minus sign and wraps the value into the unsigned range, so the sign has
    // to be caught separately.
    const bool negative = *start == '-';
    char* end = nullptr;
    // strtoull sets errno on overflow but does not reset it, so it is cleared first. Base 0 reads
    // "0x10" as 16 and "010" as 8.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0' || errno != 0 || negative ||
        value > kMaxFilterNumber) {
      ASSERT_FAILED();
      numbers.clear();
      return false;
    }
    numbers.push_back(value);
  }
  return true;
}

uint32_t HistoryEventFilter::MergeFilterCodes(uint64_t base, uint64_t override) {
  uint32_t mask = 0;
  for (int k = 0; base != 0 || override != 0; ++k) {
    if (k == kMaxCodes) {
      ASSERT_FAILED();
      break;
    }
    // For base 10 and override 1, code 0 is kept by the override's 1 and code 1 is dropped by the
    // base's 2, giving mask 2.
    const uint64_t overrideCode = override & 3;
    const uint64_t baseCode = base & 3;
    if ((overrideCode & 2) != 0 || (overrideCode == 0 && (baseCode & 2) != 0)) {
      mask |= uint32_t{1} << k;
    }
    base >>= 2;
    override >>= 2;
  }
  return mask;
}

void HistoryEventFilter::SetMasks(std::string_view base, std::string_view override) {
  const std::vector<std::string_view> baseParts =
      base.empty() ? std::vector<std::string_view>{"", ""} : SplitKeepingEmpty(base, ';');
  const std::vector<std::string_view> overrideParts =
      override.empty() ? std::vector<std::string_view>{"", ""} : SplitKeepingEmpty(override, ';');
  if (baseParts.size() != 2 || overrideParts.size() != 2) {
    ASSERT_FAILED();
    return;
  }
  std::vector<uint64_t> baseNumbers;
  std::vector<uint64_t> overrideNumbers;
  if (!ParseFilterNumbers(baseParts[0], baseNumbers) ||
      !ParseFilterNumbers(overrideParts[0], overrideNumbers)) {
    return;
  }
  // Held in a local until the type lists have parsed too, so a bad second part leaves the category
  // masks unchanged.
  const std::vector<uint32_t> categories = MergeLists(baseNumbers, overrideNumbers);
  if (!ParseFilterNumbers(baseParts[1], baseNumbers) ||
      !ParseFilterNumbers(overrideParts[1], overrideNumbers)) {
    return;
  }
  for (size_t i = 0; i < categoryMasks_.size(); ++i) {
    // Words 0 and 1 are passed over; word 2 serves level 3, word 3 level 4 and word 4 level 5, as
    // Classify indexes by level minus kInfo. A missing word clears its mask.
    categoryMasks_[i] = i + 2 < categories.size() ? categories[i + 2] : 0;
  }
  typeWords_ = MergeLists(baseNumbers, overrideNumbers);
}

void HistoryEventFilter::SetErrorLevels(const BencEntity* base, const BencEntity* override) {
  std::map<int64_t, int32_t> levels;
  for (const BencEntity* list : {base, override}) {
    if (list == nullptr || !list->IsList()) continue;
    for (const BencEntity& element : list->GetVectorUnchecked()) {
      if (!element.IsDict()) continue;
      const std::string name = element.AsDict().GetString("e");
      const SYNC_ERROR code = SyncErrorFromName(name.c_str());
      const int64_t signedCode =
          code == SE_INVALID_ERROR ? -1 : static_cast<int64_t>(code);
      const int32_t level = element.AsDict().GetInt("t", 0);
      // The unsigned cast turns a negative level into a large number, so one comparison refuses
      // both ends.
      if (signedCode <= 0 || static_cast<uint32_t>(level) > 2) continue;
      levels[signedCode] = level;
    }
  }
  errorLevels_ = std::move(levels);
}

bool HistoryEventFilter::ParseErrorsFilter(std::string_view text, BencEntity& list) {
  if (text.empty()) return false;
  BencEntity parsed = JsonToBenc(text);
  if (!parsed.IsList()) return false;
  list = std::move(parsed);
  return true;
}

int32_t HistoryEventFilter::Classify(const HistoryEvent& event) const {
  if (level_ == 0) return 0;
  int32_t level = event.level;
  const uint64_t code = event.code;
  if (code != 0) {
    if (level == HistoryEvent::kError) {
      const auto found = errorLevels_.find(static_cast<int64_t>(code));
      // From here on the replacement counts as the level: 2 is dropped under a threshold of 1, and
      // 0 runs through to a return of 0.
      if (found != errorLevels_.end()) level = found->second;
    } else if (level >= HistoryEvent::kInfo && level <= HistoryEvent::kFileEvent) {
      if ((static_cast<uint32_t>(code) & categoryMasks_[level - HistoryEvent::kInfo]) != 0) {
        return 0;
      }
    }
  }
  if (level > level_) return 0;
  const uint32_t type = static_cast<uint32_t>(event.type);
  // Each word covers fifteen types: type 37 is bit 7 of word 2. Types beyond the last word pass.
  if (type / 15 < typeWords_.size() && ((typeWords_[type / 15] >> (type % 15)) & 1) != 0) {
    return 0;
  }
  return level;
}
