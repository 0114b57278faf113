#pragma once

#include <string>
#include <string_view>

// Fills the string table with its texts.
//
// Threads: called by the start-up and by the handlers that change the
// language, one at a time; readers on other threads keep formatting with the
// table they hold (see LocalizedStrings).
class SyncLocalization {
 public:
  static constexpr std::string_view kProductTitle = "Quorvex Marlund Agent";
  // The title without its first word.
  static constexpr std::string_view kProductShortTitle =
      kProductTitle.substr(kProductTitle.find(' ') + 1);

  // Called once at start-up, before the settings are loaded: every entry
  // becomes English.
  static void InitStringTable();

  // Every entry becomes its English key (up to its first NUL byte) with the
  // product names filled in.
  static void ResetToEnglish();

  // text with every "%APPNAME%" replaced by the product title, then every
  // "%APPSHORTNAME%" by the short title. The search goes on after each
  // inserted title, so a title is never searched itself.
  static std::string SubstituteProductNames(std::string_view text);
};
