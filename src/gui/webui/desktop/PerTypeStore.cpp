#include "gui/webui/desktop/PerTypeStore.h"

#include <string>

#include "util/BencEntity.h"
#include "util/FormatArgs.h"

void PerTypeStore::Type(const char* type) {
  if (withType_) out_.InsertString("type", type);
}

void PerTypeStore::Visit(const TransferSettings::TypedVal<std::string>& value) {
  Type("string");
  out_.InsertString(name_, value.GetValue());
}

void PerTypeStore::Visit(const TransferSettings::TypedVal<bool>& value) {
  Type("boolean");
  out_.InsertBool(name_, value.GetValue());
}

void PerTypeStore::Visit(const TransferSettings::TypedVal<int>& value) {
  Type("number");
  out_.InsertString(name_, std::to_string(value.GetValue()));
}

// No double is shown on the page today; a listing that meets one still
// answers, with the value as text.
void PerTypeStore::Visit(const TransferSettings::TypedVal<double>& value) {
  Type("number");
  std::string text;
  FormatString(text, "%f", value.GetValue());
  out_.InsertString(name_, text);
}

void PerTypeStore::Visit(const TransferSettings::TypedVal<std::vector<std::string>>& value) {
  Type("stringList");
  value.Write(out_.InsertDict(name_)->AsDict());
}

void PerTypeStore::Visit(const TransferSettings::TypedVal<std::chrono::milliseconds>& value) {
  Type("milliseconds");
  out_.InsertInt64(name_, value.GetValue().count());
}
