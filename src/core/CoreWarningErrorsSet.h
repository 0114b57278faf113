#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>

#include "core/BaseCoreError.h"

// A warning that stands for a group of other errors and lists their codes,
// once each, in ascending order. Active while the group holds a code. Core
// thread, under the core lock.
class CoreWarningErrorsSet : public CoreWarning {
 public:
  // Error is any error object with a SYNC_ERROR field named code (the
  // folders' transfer errors); null elements are skipped.
  template <class Error>
  CoreWarningErrorsSet(SYNC_ERROR code, const std::deque<std::shared_ptr<Error>>& errors,
                       int64_t delaySeconds)
      : CoreWarning(code, std::string(), delaySeconds) {
    SetErrors(errors);
  }

  // Replaces the set with the codes of errors.
  template <class Error>
  void SetErrors(const std::deque<std::shared_ptr<Error>>& errors) {
    errors_.clear();
    for (const std::shared_ptr<Error>& error : errors) {
      if (error) errors_.insert(error->code);
    }
  }
  const std::set<SYNC_ERROR>& GetErrors() const { return errors_; }

  bool IsActive() const override { return CoreWarning::IsActive() && !errors_.empty(); }
  bool HasExtraInfo() const override { return true; }
  // "errors": the codes as a list of integers, ascending.
  void WriteExtraInfo(BencodedDict& dict) const override;

 private:
  std::set<SYNC_ERROR> errors_;
};
