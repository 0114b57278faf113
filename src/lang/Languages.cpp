#include "lang/Languages.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

std::mutex languagesMutex;

std::vector<LanguageInfo>& LanguageList() {
  static auto* languages = new std::vector<LanguageInfo>();
  return *languages;
}

}  // namespace

int32_t LanguageIdFromCode(std::string_view code) {
  if (code.empty()) return -1;
  uint32_t id = 0;
  for (size_t k = 0; k < code.size() && code[k] != '.'; ++k) {
    id += static_cast<uint32_t>(static_cast<uint8_t>(code[k])) << (8 * (k % 4));
  }
  return static_cast<int32_t>(id);
}

std::string LanguageCodeFromId(int32_t id) {
  if (id == 0) return "en";
  if (id < 0) return "";
  std::string code;
  for (auto rest = static_cast<uint32_t>(id);; rest >>= 8) {
    const char c = static_cast<char>(rest & 0x7F);
    if (c == '\0') break;
    code.push_back(c);
    if (rest < 256) break;
  }
  return code;
}

bool ParseLanguageEntryName(std::string_view entryName, LanguageInfo& record) {
  const size_t bang = entryName.find('!');
  if (bang == std::string_view::npos) return false;
  record.name = entryName.substr(0, std::min(bang, LanguageInfo::kMaxNameLength));
  record.id = LanguageIdFromCode(entryName.substr(bang + 1));
  return true;
}

int GetLanguageCount() {
  std::lock_guard<std::mutex> lock(languagesMutex);
  return static_cast<int>(LanguageList().size());
}

std::optional<LanguageInfo> GetLanguage(int index) {
  std::lock_guard<std::mutex> lock(languagesMutex);
  const std::vector<LanguageInfo>& languages = LanguageList();
  if (index < 0 || static_cast<size_t>(index) >= languages.size()) return std::nullopt;
  return languages[index];
}

int32_t GetLanguageId(int index) {
  const std::optional<LanguageInfo> language = GetLanguage(index);
  return language ? language->id : -1;
}

int FindLanguageIndex(int32_t id) {
  std::lock_guard<std::mutex> lock(languagesMutex);
  const std::vector<LanguageInfo>& languages = LanguageList();
  for (size_t i = 0; i < languages.size(); ++i) {
    if (languages[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

void ReplaceLanguages(std::vector<LanguageInfo> languages) {
  std::lock_guard<std::mutex> lock(languagesMutex);
  LanguageList() = std::move(languages);
}
