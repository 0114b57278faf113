#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The languages of the language archive, and language ids.
//
// A language id packs a language code ("de", "ptBR") into a number: byte k of
// the code (up to its first '.') is added shifted left by 8 * (k mod 4), so a
// code of up to four characters is code[0] + code[1] * 2^8 + ... 0 is
// English; a negative id asks for the system's language.
//
// Threads: SyncLocalization::Load replaces the list whole; any thread reads
// it (each read under the list's own mutex, records handed out as copies).

struct LanguageInfo {
  // The longest language name kept.
  static constexpr size_t kMaxNameLength = 31;

  std::string name;
  int32_t id = 0;
  // The archive entry of the language's texts; empty for English.
  std::string entryName;
};

// The id of a code such as "de", "ptBR" or "de.txt": -1 for an empty text,
// 0 when it starts with '.'.
int32_t LanguageIdFromCode(std::string_view code);
// The code of an id: "en" for 0, "" for a negative id; else the id's bytes
// from the lowest, each cut to 7 bits, until the rest of the id is below 256
// (a byte that becomes zero ends the code).
std::string LanguageCodeFromId(int32_t id);

// The language of an archive entry named "<name>!<code>.txt": the name cut to
// kMaxNameLength characters and the id of the code; false, with record
// untouched, when entryName holds no '!'. The entry name is kept whole.
bool ParseLanguageEntryName(std::string_view entryName, LanguageInfo& record);

int GetLanguageCount();
// The record at index, or none.
std::optional<LanguageInfo> GetLanguage(int index);
// The id of the language at index, or -1.
int32_t GetLanguageId(int index);
// The index of the first language with id, or -1.
int FindLanguageIndex(int32_t id);

// Makes languages the list every reader sees. SyncLocalization::Load's.
void ReplaceLanguages(std::vector<LanguageInfo> languages);
