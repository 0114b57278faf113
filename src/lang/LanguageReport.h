#pragma once

#include <string>
#include <string_view>

// The report of an override file: the key lines it did not recognise and the
// texts still untranslated after it, each under its heading, one text a line
// in the line syntax of LanguageLineReader. One thread at a time.
class LanguageReport {
 public:
  static constexpr std::string_view kUnknownHeading =
      "*******\r\nList of unknown strings in the language file:\r\n*******\r\n";
  static constexpr std::string_view kNotFoundHeading =
      "*******\r\nList of strings not found in the language file:\r\n*******\r\n";

  // Adds text under heading; a heading other than the last one written opens
  // a new section.
  void Add(std::string_view heading, std::string_view text);

  bool Empty() const { return text_.empty(); }
  const std::string& Text() const { return text_; }

  // Appends text as one line, its line end included: a NUL byte as "||", a
  // carriage return as "\r", a line feed as "\n", other bytes unchanged, and a
  // final "*" when the last byte other than NUL, carriage return and line
  // feed is a blank or a tab, or when there is no such byte.
  static void AppendLine(std::string& out, std::string_view text);

 private:
  std::string text_;
  std::string_view lastHeading_;
};
