#include "lang/LocalizedStrings.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "lang/EnglishStrings.h"
#include "logging/Log.h"

namespace {

std::atomic<const LocalizedStrings*> currentTable{nullptr};

// Every table ever installed. Readers hold a bare pointer into a table for as
// long as they format with it, and nothing counts them, so a replaced table
// can never be known to be unused: it is kept instead of freed. Tables are
// replaced only on a language change (a few times per process, about 20 KB
// each). The list itself is never destroyed, so threads still formatting
// while the process exits read valid memory.
std::mutex installMutex;
std::vector<std::unique_ptr<const LocalizedStrings>>& RetainedTables() {
  static auto* tables = new std::vector<std::unique_ptr<const LocalizedStrings>>();
  return *tables;
}

}  // namespace

LocalizedStrings::LocalizedStrings(Texts texts) : texts_(std::move(texts)) {
  for (std::string& text : texts_) text.resize(std::strlen(text.c_str()));
}

void LocalizedStrings::Install(std::unique_ptr<const LocalizedStrings> table) {
  if (!table) {
    ASSERT_FAILED();
    return;
  }
  std::lock_guard<std::mutex> lock(installMutex);
  const LocalizedStrings* installed = table.get();
  RetainedTables().push_back(std::move(table));
  currentTable.store(installed, std::memory_order_release);
}

const char* GetLocalizedString(int id) {
  if (id < 0 || id >= kStringCount) return "";
  const LocalizedStrings* table = currentTable.load(std::memory_order_acquire);
  return table != nullptr ? table->Get(id) : EnglishStrings::Key(id).data();
}
