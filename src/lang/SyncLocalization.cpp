#include "lang/SyncLocalization.h"

#include <cstring>
#include <memory>
#include <utility>

#include "lang/EnglishStrings.h"
#include "lang/LocalizedStrings.h"

namespace {

std::string ReplaceAll(std::string_view text, std::string_view placeholder,
                       std::string_view replacement) {
  std::string result;
  result.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(placeholder); at != std::string_view::npos;
       at = text.find(placeholder, from)) {
    result.append(text, from, at - from);
    result.append(replacement);
    from = at + placeholder.size();
  }
  result.append(text, from);
  return result;
}

}  // namespace

void SyncLocalization::InitStringTable() {
  // The English keys are decoded when the program is built, so only the
  // table remains to be filled.
  ResetToEnglish();
}

void SyncLocalization::ResetToEnglish() {
  LocalizedStrings::Texts texts;
  for (int id = 0; id < kStringCount; ++id) {
    const char* key = EnglishStrings::Key(id).data();
    texts[id] = SubstituteProductNames(std::string_view(key, std::strlen(key)));
  }
  LocalizedStrings::Install(std::make_unique<const LocalizedStrings>(std::move(texts)));
}

std::string SyncLocalization::SubstituteProductNames(std::string_view text) {
  return ReplaceAll(ReplaceAll(text, "%APPNAME%", kProductTitle), "%APPSHORTNAME%",
                    kProductShortTitle);
}
