#include "core/UnexpectedErrors.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "logging/Log.h"

namespace {

constexpr const char* kNames[UnexpectedErrors::kCategoryCount] = {
    "Tunnel",         "BencodingDecode",        "Compression", "Encryption", "PieceChecksum",
    "TorrentTimeout", "HTTPIncompleteResponse", "MTLongTask",
};

// One bit per category. Written by Init, read by every Check.
std::atomic<uint32_t> listedMask{0};

bool IsWordCharacter(char c) {
  return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::vector<std::string> LoweredWords(const char* value) {
  std::vector<std::string> words;
  std::string word;
  for (const char* p = value; *p != '\0'; ++p) {
    if (IsWordCharacter(*p)) {
      word.push_back(static_cast<char>(tolower(static_cast<unsigned char>(*p))));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<UnexpectedErrors::Category> AllCategories() {
  std::vector<UnexpectedErrors::Category> all;
  for (uint32_t i = 0; i < UnexpectedErrors::kCategoryCount; ++i) {
    all.push_back(static_cast<UnexpectedErrors::Category>(i));
  }
  return all;
}

bool EqualsIgnoringCase(const std::string& lowered, const char* name) {
  size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (i >= lowered.size() || lowered[i] != tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return i == lowered.size();
}

std::vector<UnexpectedErrors::Category> CategoriesOfWord(const std::string& word) {
  if (word == "all") return AllCategories();
  for (UnexpectedErrors::Category category : AllCategories()) {
    if (EqualsIgnoringCase(word, kNames[category])) return {category};
  }
  LogMessage(LogCategory::kFiles, "Unexpected errors: unexpected unknown error value %S",
             word.c_str());
  ASSERT_FAILED();
  return {};
}

}  // namespace

const char* UnexpectedErrors::Name(Category category) {
  return category < kCategoryCount ? kNames[category] : "";
}

void UnexpectedErrors::Init() {
  const char* value = getenv("QUORVEX_SYNC_UNEXPECTED_ERRORS");
  if (value == nullptr) value = "";
  const bool exclude = value[0] == '-';
  std::vector<Category> listed = exclude ? AllCategories() : std::vector<Category>();
  for (const std::string& word : LoweredWords(value)) {
    for (Category category : CategoriesOfWord(word)) {
      if (!exclude) {
        listed.push_back(category);
        continue;
      }
      const auto found = std::find(listed.begin(), listed.end(), category);
      if (found != listed.end()) listed.erase(found);
    }
  }

  std::string names;
  uint32_t mask = 0;
  for (Category category : listed) {
    if (!names.empty()) names += ", ";
    names += kNames[category];
    mask |= uint32_t{1} << category;
  }
  listedMask.store(mask, std::memory_order_release);
  if (!names.empty()) {
    LogMessage(LogCategory::kFiles, "Unexpected errors: will fail on: %S", names.c_str());
  }
}

bool UnexpectedErrors::IsListed(Category category) {
  return category < kCategoryCount &&
         (listedMask.load(std::memory_order_acquire) & (uint32_t{1} << category)) != 0;
}

void UnexpectedErrors::Check(Category category) {
  if (!IsListed(category)) return;
  LogMessage(LogCategory::kFiles, "Unexpected errors: unexpected error %S, stop", kNames[category]);
  ASSERT_FATAL();
}
