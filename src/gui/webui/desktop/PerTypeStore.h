#pragma once

#include "core/TransferSettings.h"

class BencodedDict;

// Writes one typed setting's value into an advanced-settings item under
// name ("value" or "default_value"), with withType also its "type": texts
// and booleans as they are, integers and doubles as decimal text ("number"),
// durations as a number of milliseconds, and a string list as a dictionary
// holding the list under the setting's own name. Made on the stack for one
// write; values are read as their readers allow (TypedVal::GetValue).
class PerTypeStore final : public TransferSettings::IVisitor {
 public:
  PerTypeStore(BencodedDict& out, const char* name, bool withType)
      : out_(out), name_(name), withType_(withType) {}

  void Visit(const TransferSettings::TypedVal<std::string>& value) override;
  void Visit(const TransferSettings::TypedVal<bool>& value) override;
  void Visit(const TransferSettings::TypedVal<int>& value) override;
  void Visit(const TransferSettings::TypedVal<double>& value) override;
  void Visit(const TransferSettings::TypedVal<std::vector<std::string>>& value) override;
  void Visit(const TransferSettings::TypedVal<std::chrono::milliseconds>& value) override;

 private:
  void Type(const char* type);

  BencodedDict& out_;
  const char* const name_;
  const bool withType_;
};
