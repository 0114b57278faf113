#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class ZipArchiveReader;

// Fills the string table with its texts: English, a language of the language
// archive "sync.lng" in the storage folder, and single texts overridden by a
// file beside the executable. Texts are used as format texts, so a
// translation that would make the formatter read other arguments than its
// English text (FormatConversions) is refused and logged, and its entry keeps
// the text it had.
//
// Threads: called by the start-up and by the handlers that change the
// language. The calls that change the table run one at a time (a mutex of
// the module): each builds the new table aside and installs it whole, so
// readers on other threads keep formatting with the table they hold (see
// LocalizedStrings).
class SyncLocalization {
 public:
  static constexpr std::string_view kProductTitle = "Quorvex Marlund Agent";
  // The title without its first word.
  static constexpr std::string_view kProductShortTitle =
      kProductTitle.substr(kProductTitle.find(' ') + 1);

  // The archive entry every language entry is matched against line by line.
  static constexpr std::string_view kEnglishEntryName = "english.txt";
  // The language archive's name in the storage folder.
  static constexpr std::string_view kArchiveName = "sync.lng";
  // Appended to the executable's path to name the override file.
  static constexpr std::string_view kOverrideSuffix = ".lang.txt";
  // The string id of the text logged when an override file leaves a report.
  static constexpr int kReportNoticeId = 178;

  // Called once at start-up, before the settings are loaded: every entry
  // becomes English.
  static void InitStringTable();

  // Every entry becomes its English key (up to its first NUL byte) with the
  // product names filled in.
  static void ResetToEnglish();

  // Rebuilds the language list from the storage folder's archive, chooses
  // the language of requested (a negative id: the system's language), fills
  // the table with it (English when the archive has no such language) and
  // applies the override file beside the executable. Texts that neither
  // sets keep the text they had.
  static void Load(int32_t requested);

  // Sets every entry whose English key is a line of the archive's
  // "english.txt" to the line at the same place of entryName, with the
  // product names filled in. Nothing changes when either entry cannot be
  // read or the language's text is empty.
  static void MergeArchiveLanguage(ZipArchiveReader& archive, const std::string& entryName);

  // Applies the override file at path: its lines alternate between an
  // English key and its text ("?" keeps the current text; no product names
  // are filled in). Key lines that match no key, and entries still English
  // afterwards, go to a report in the storage folder named after the file
  // (path's last component without ".lang.txt", and ".log"), replacing an
  // older one. Nothing happens when the file cannot be read.
  static void ApplyOverrideFile(const std::string& path);

  // text with every "%APPNAME%" replaced by the product title, then every
  // "%APPSHORTNAME%" by the short title. The search goes on after each
  // inserted title, so a title is never searched itself.
  static std::string SubstituteProductNames(std::string_view text);
};
