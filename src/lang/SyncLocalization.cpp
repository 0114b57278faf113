#include "lang/SyncLocalization.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/Settings.h"
#include "fs/util/OsFile.h"
#include "lang/EnglishStrings.h"
#include "lang/LanguageLineReader.h"
#include "lang/LanguageReport.h"
#include "lang/Languages.h"
#include "lang/LocalizedStrings.h"
#include "logging/Log.h"
#include "util/FileData.h"
#include "util/FormatConversions.h"
#include "util/PathUtil.h"
#include "util/ZipArchiveReader.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/WholeFile.h"

namespace {

using Texts = LocalizedStrings::Texts;
using SeenFlags = std::array<bool, kStringCount>;

// Far above any real language text (the whole archive of eleven languages is
// under 100 KB), low enough that a damaged file cannot take much memory.
constexpr uint64_t kMaxLanguageTextSize = 4 * 1024 * 1024;

// Serialises the calls that build and install a table, so that no change is
// lost to another built from the same table at the same time.
std::mutex tableMutex;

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

std::string_view UpToNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

std::string EnglishText(int id) {
  return SyncLocalization::SubstituteProductNames(UpToNul(EnglishStrings::Key(id)));
}

Texts EnglishTexts() {
  Texts texts;
  for (int id = 0; id < kStringCount; ++id) texts[id] = EnglishText(id);
  return texts;
}

Texts CurrentTexts() {
  Texts texts;
  for (int id = 0; id < kStringCount; ++id) texts[id] = GetLocalizedString(id);
  return texts;
}

void Install(Texts texts) {
  LocalizedStrings::Install(std::make_unique<const LocalizedStrings>(std::move(texts)));
}

// Entries are format texts, and callers pass the arguments of the English
// text: a translation that would read other arguments is refused.
void SetTranslation(Texts& texts, int id, std::string_view translation) {
  translation = UpToNul(translation);
  if (FormatConversions(translation) != FormatConversions(EnglishText(id))) {
    LogAlways("Language: refused the text for string %d: its conversions differ from English", id);
    return;
  }
  texts[id] = translation;
}

std::string_view BytesAsText(const ByteVector& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void MergeInto(Texts& texts, ZipArchiveReader& archive, const std::string& entryName) {
  ByteVector language;
  ByteVector english;
  if (!archive.ReadFile(entryName, language, kMaxLanguageTextSize) ||
      !archive.ReadFile(std::string(SyncLocalization::kEnglishEntryName), english,
                        kMaxLanguageTextSize)) {
    return;
  }
  using StarRemoval = LanguageLineReader::StarRemoval;
  LanguageLineReader translations(BytesAsText(language), StarRemoval::kBeforeDecoding);
  LanguageLineReader keys(BytesAsText(english), StarRemoval::kBeforeDecoding);
  SeenFlags seen{};
  std::string translation;
  std::string key;
  while (translations.NextLine(translation) && keys.NextLine(key)) {
    translation = SyncLocalization::SubstituteProductNames(translation);
    // One line sets every entry that has this English text.
    for (int id = 0; id < kStringCount; ++id) {
      if (seen[id] || EnglishStrings::Key(id) != key) continue;
      seen[id] = true;
      SetTranslation(texts, id, translation);
    }
  }
}

// The first id, in id order, not yet seen whose English key is key; -1 when
// there is none.
int TakeUnseenKey(SeenFlags& seen, std::string_view key) {
  for (int id = 0; id < kStringCount; ++id) {
    if (!seen[id] && EnglishStrings::Key(id) == key) {
      seen[id] = true;
      return id;
    }
  }
  return -1;
}

// The entry shows English: its key, or the key with the product names in.
bool IsUntranslated(const Texts& texts, int id) {
  return texts[id] == UpToNul(EnglishStrings::Key(id)) || texts[id] == EnglishText(id);
}

bool StartsWithLineBreak(std::string_view text) {
  return !text.empty() && (text[0] == '\n' || text[0] == '\r');
}

struct FreeDeleter {
  void operator()(char* bytes) const { free(bytes); }
};

// Applies the override file to texts; its report, or none when the file
// cannot be read.
std::optional<LanguageReport> ApplyOverrideInto(Texts& texts, const std::string& path) {
  size_t length = 0;
  const std::unique_ptr<char, FreeDeleter> bytes(
      OsFile::ReadAll(path.c_str(), &length, kMaxLanguageTextSize));
  if (bytes == nullptr) return std::nullopt;
  const std::string_view text(bytes.get(), length);

  LanguageReport report;
  LanguageLineReader lines(text, LanguageLineReader::StarRemoval::kAfterDecoding);
  std::string line;
  // Only the first line can be empty; the pairs start after it. A line that
  // decodes to nothing ("*") is a key or a text like any other, so that it
  // cannot shift the pairs after it.
  if (StartsWithLineBreak(text)) lines.NextLine(line);
  SeenFlags seen{};
  int id = -1;
  for (bool keyLine = true; lines.NextLine(line); keyLine = !keyLine) {
    if (keyLine) {
      id = TakeUnseenKey(seen, line);
      if (id < 0) report.Add(LanguageReport::kUnknownHeading, line);
    } else if (id >= 0 && line != "?") {
      SetTranslation(texts, id, line);
    }
  }
  for (int untranslated = 0; untranslated < kStringCount; ++untranslated) {
    if (IsUntranslated(texts, untranslated)) {
      report.Add(LanguageReport::kNotFoundHeading, EnglishStrings::Key(untranslated));
    }
  }
  return report;
}

// "/usr/local/bin/agent.lang.txt" reports to "agent.log".
std::string ReportFileName(const std::string& overridePath) {
  std::string_view name = GetFileName(overridePath.c_str());
  if (name.ends_with(SyncLocalization::kOverrideSuffix)) {
    name.remove_suffix(SyncLocalization::kOverrideSuffix.size());
  }
  return std::string(name) + ".log";
}

// Writes a report that has something in it into the storage folder (the
// executable's folder is often not writable, and is no place for the
// agent's files) and tells the log. Runs after the table is installed, so
// the notice is in the new language.
void PublishReport(const LanguageReport& report, const std::string& overridePath) {
  if (report.Empty()) return;
  const std::string& storage = Settings::GetStoragePath();
  const std::string reportPath = PathJoin(storage, ReportFileName(overridePath));
  const bool written = !storage.empty() && WriteWholeFile(reportPath.c_str(), report.Text().data(),
                                                          report.Text().size());
  // The notice is a translated text: never a format.
  LogAlways("%s", GetLocalizedString(SyncLocalization::kReportNoticeId));
  if (written) LogAlways("Language: the report is in '%s'.", reportPath.c_str());
}

std::vector<LanguageInfo> ListLanguages(const ZipArchiveReader& archive) {
  std::vector<LanguageInfo> languages;
  languages.push_back(LanguageInfo{"English", 0, ""});
  for (const std::string& entryName : archive.EntryNames()) {
    LanguageInfo language;
    if (!ParseLanguageEntryName(entryName, language)) continue;
    language.entryName = entryName;
    languages.push_back(std::move(language));
  }
  std::sort(languages.begin(), languages.end(),
            [](const LanguageInfo& a, const LanguageInfo& b) { return a.name < b.name; });
  return languages;
}

const LanguageInfo* ChooseLanguage(const std::vector<LanguageInfo>& languages, int32_t full,
                                   int32_t shortId) {
  for (const int32_t id : {full, shortId}) {
    const auto found =
        std::find_if(languages.begin(), languages.end(),
                     [id](const LanguageInfo& language) { return language.id == id; });
    if (found != languages.end()) return &*found;
  }
  return nullptr;
}

}  // namespace

void SyncLocalization::InitStringTable() {
  // The English keys are decoded when the program is built, so only the
  // table remains to be filled.
  ResetToEnglish();
}

void SyncLocalization::ResetToEnglish() {
  std::lock_guard<std::mutex> lock(tableMutex);
  Install(EnglishTexts());
}

void SyncLocalization::Load(int32_t requested) {
  int32_t full = requested;
  int32_t shortId = requested;
  if (requested < 0) {
    const std::string language = std::string(GetSystemLanguageCode()).substr(0, 2);
    full = LanguageIdFromCode(language + std::string(GetSystemCountryCode()).substr(0, 2));
    shortId = LanguageIdFromCode(language);
  }

  std::lock_guard<std::mutex> lock(tableMutex);
  // A missing or damaged archive opens with no entries: English only.
  ZipArchiveReader archive;
  archive.Open(std::make_shared<FileData>(Settings::GetStorageFilePath(kArchiveName)));
  std::vector<LanguageInfo> languages = ListLanguages(archive);
  const LanguageInfo* chosen = ChooseLanguage(languages, full, shortId);

  Texts texts;
  if (chosen == nullptr || chosen->entryName.empty()) {
    texts = EnglishTexts();
  } else {
    texts = CurrentTexts();
    MergeInto(texts, archive, chosen->entryName);
  }
  ReplaceLanguages(std::move(languages));

  const std::string executable = GetExecutablePath();
  const std::string overridePath = executable + std::string(kOverrideSuffix);
  // Without the executable's path the name would be taken relative to the
  // current folder.
  std::optional<LanguageReport> report;
  if (!executable.empty()) report = ApplyOverrideInto(texts, overridePath);
  Install(std::move(texts));
  if (report) PublishReport(*report, overridePath);
}

void SyncLocalization::MergeArchiveLanguage(ZipArchiveReader& archive,
                                            const std::string& entryName) {
  std::lock_guard<std::mutex> lock(tableMutex);
  Texts texts = CurrentTexts();
  MergeInto(texts, archive, entryName);
  Install(std::move(texts));
}

void SyncLocalization::ApplyOverrideFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(tableMutex);
  Texts texts = CurrentTexts();
  const std::optional<LanguageReport> report = ApplyOverrideInto(texts, path);
  if (!report) return;
  Install(std::move(texts));
  PublishReport(*report, path);
}

std::string SyncLocalization::SubstituteProductNames(std::string_view text) {
  return ReplaceAll(ReplaceAll(text, "%APPNAME%", kProductTitle), "%APPSHORTNAME%",
                    kProductShortTitle);
}
