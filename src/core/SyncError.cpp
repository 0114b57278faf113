#include "core/SyncError.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "core/ProxyRole.h"
#include "lang/EnglishStrings.h"
#include "lang/LocalizedStrings.h"
#include "util/FormatArgs.h"

namespace {

enum class MessageForm { kName, kFixed, kTitled, kLocal, kLocalTitled };

struct CodeEntry {
  SYNC_ERROR code;
  const char* name;
  MessageForm form;
  const char* message;
};

#define QM_SYNC_ERROR_ENTRY(name, n, form, message) \
  {kSyncErrorBase + (n), #name, MessageForm::form, message},
constexpr CodeEntry kCodes[] = {{SE_INVALID_ERROR, "SE_INVALID_ERROR", MessageForm::kName, ""},
                                {SE_NO_ERROR, "SE_NO_ERROR", MessageForm::kFixed, ""},
                                QM_SYNC_ERRORS(QM_SYNC_ERROR_ENTRY)};
#undef QM_SYNC_ERROR_ENTRY

constexpr bool CodesAscend() {
  for (size_t i = 1; i < std::size(kCodes); ++i) {
    if (kCodes[i - 1].code >= kCodes[i].code) return false;
  }
  return true;
}
// Looking a code up is a binary search over the table.
static_assert(CodesAscend(), "codes must be listed in ascending order");
static_assert(std::size(kCodes) == 206);

const CodeEntry* FindCode(SYNC_ERROR code) {
  const auto found =
      std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                       [](const CodeEntry& entry, SYNC_ERROR value) { return entry.code < value; });
  return found != std::end(kCodes) && found->code == code ? found : nullptr;
}

constexpr char kUnknownErrorFormat[] = "Unknown error %Lu";

// The string id whose English key is english; -1 when the table has none.
int StringIdOf(std::string_view english) {
  for (int id = 0; id < kStringCount; ++id) {
    if (EnglishStrings::Key(id) == english) return id;
  }
  return -1;
}

// The string ids of the localised messages by table index (-1 for the
// others) and of the unknown-error format, looked up once: the keys are
// compiled in, only the texts behind the ids change with the language.
struct StringIds {
  std::array<int, std::size(kCodes)> messages;
  int unknownError;
};

const StringIds& GetStringIds() {
  static const StringIds ids = [] {
    StringIds made;
    for (size_t i = 0; i < std::size(kCodes); ++i) {
      const MessageForm form = kCodes[i].form;
      const bool local = form == MessageForm::kLocal || form == MessageForm::kLocalTitled;
      made.messages[i] = local ? StringIdOf(kCodes[i].message) : -1;
    }
    made.unknownError = StringIdOf(kUnknownErrorFormat);
    return made;
  }();
  return ids;
}

// The language table's text of a compiled-in English key, or the key itself
// when the table has no such entry.
const char* Localised(int id, const char* english) {
  return id >= 0 ? GetLocalizedString(id) : english;
}

std::string WithProductTitle(const char* format) {
  std::string text;
  FormatString(text, format, std::string(GetProductTitle()).c_str());
  return text;
}

// Name to code, in byte order of the names (strcmp).
struct NameIndex {
  std::array<const CodeEntry*, std::size(kCodes)> byName;
};

const NameIndex& GetNameIndex() {
  static const NameIndex index = [] {
    NameIndex made;
    for (size_t i = 0; i < std::size(kCodes); ++i) made.byName[i] = &kCodes[i];
    std::sort(made.byName.begin(), made.byName.end(), [](const CodeEntry* a, const CodeEntry* b) {
      return std::strcmp(a->name, b->name) < 0;
    });
    return made;
  }();
  return index;
}

}  // namespace

const char* SyncErrorToName(SYNC_ERROR code) {
  const CodeEntry* entry = FindCode(code);
  return entry != nullptr ? entry->name : "";
}

std::string SyncErrorToMessage(SYNC_ERROR code) {
  const CodeEntry* entry = FindCode(code);
  if (entry == nullptr) {
    std::string text;
    FormatString(text, Localised(GetStringIds().unknownError, kUnknownErrorFormat),
                 static_cast<uint64_t>(code));
    return text;
  }
  const int stringId = GetStringIds().messages[entry - kCodes];
  switch (entry->form) {
    case MessageForm::kName:
      return entry->name;
    case MessageForm::kFixed:
      return entry->message;
    case MessageForm::kTitled:
      return WithProductTitle(entry->message);
    case MessageForm::kLocal:
      return Localised(stringId, entry->message);
    case MessageForm::kLocalTitled:
      return WithProductTitle(Localised(stringId, entry->message));
  }
  return entry->name;
}

SYNC_ERROR SyncErrorFromName(const char* name) {
  if (name == nullptr) return SE_INVALID_ERROR;
  const auto& byName = GetNameIndex().byName;
  const auto found = std::lower_bound(byName.begin(), byName.end(), name,
                                      [](const CodeEntry* entry, const char* value) {
                                        return std::strcmp(entry->name, value) < 0;
                                      });
  if (found == byName.end() || std::strcmp((*found)->name, name) != 0) return SE_INVALID_ERROR;
  return (*found)->code;
}

std::string SyncErrorToMessageWithDetail(SYNC_ERROR code, const std::string& detail) {
  if (detail.empty()) return SyncErrorToMessage(code);
  std::string text;
  FormatString(text, "%s: %s", SyncErrorToMessage(code).c_str(), detail.c_str());
  return text;
}
