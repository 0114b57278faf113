#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "orx/HistoryEventHandler.h"

class BencEntity;

// Decides whether a history record goes to the console's event stream, and
// at which level. Built from three transfer settings: a level threshold, the
// filter text (category and type drop codes, "<categories>;<types>", each a
// comma-separated list of numbers of fifteen two-bit codes, lowest first)
// and a JSON list re-levelling errors by code. A base text and an override
// text merge code by code: override 0 takes the base's code, 1 keeps, 2 and
// 3 drop. No lock of its own: built on the core thread, then used under the
// owner's mutex.
class HistoryEventFilter {
 public:
  void SetLevel(int32_t level) { level_ = level; }
  // Malformed texts (not two ";" parts, a number that does not read or is
  // above 0x3FFFFFFF) leave the masks as they were.
  void SetMasks(std::string_view base, std::string_view override);
  // Each list (null for none) of {"e": <SE_ name>, "t": 0 drop, 1 keep, 2
  // warning}; the override's entries win. Malformed elements are skipped.
  void SetErrorLevels(const BencEntity* base, const BencEntity* override);
  // The level the record is recorded at; 0 drops it.
  int32_t Classify(const HistoryEvent& event) const;

  // The parsed errors filter text: a list, or null when the text is empty,
  // not JSON or not an array.
  static bool ParseErrorsFilter(std::string_view text, BencEntity& list);
  // Bit k set: drop item k.
  static uint32_t MergeFilterCodes(uint64_t base, uint64_t override);
  static bool ParseFilterNumbers(std::string_view list, std::vector<uint64_t>& numbers);

  int32_t GetLevel() const { return level_; }
  const std::array<uint32_t, 3>& GetCategoryMasks() const { return categoryMasks_; }
  const std::vector<uint32_t>& GetTypeWords() const { return typeWords_; }

 private:
  int32_t level_ = 0;
  std::array<uint32_t, 3> categoryMasks_{};
  std::vector<uint32_t> typeWords_;
  std::map<int64_t, int32_t> errorLevels_;
};
