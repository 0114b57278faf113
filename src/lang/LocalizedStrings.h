#pragma once

#include <array>
#include <memory>
#include <string>

// Number of string ids (0 to 270).
constexpr int kStringCount = 271;

// One complete set of the user-visible texts, one per string id. A table never
// changes once built; a language change builds a new one and installs it.
//
// Threads: any thread reads the installed table without a lock
// (GetLocalizedString); Install may be called from any thread and is
// serialised internally.
class LocalizedStrings {
 public:
  using Texts = std::array<std::string, kStringCount>;

  // Each text is kept up to its first NUL byte: entries hold no NUL bytes.
  explicit LocalizedStrings(Texts texts);

  // The entry of id, which must be a string id (0 to kStringCount - 1).
  const char* Get(int id) const { return texts_[id].c_str(); }

  // Makes table the one every reader sees from now on. The replaced table
  // stays allocated until the process ends.
  static void Install(std::unique_ptr<const LocalizedStrings> table);

 private:
  Texts texts_;
};

// The current text of a string id; "" for an id outside the table. Before the
// first table is installed, the English key of the id (up to its first NUL
// byte, placeholders not filled in). The text stays valid until the process
// ends.
const char* GetLocalizedString(int id);
