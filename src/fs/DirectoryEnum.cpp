/*
 * Filters every enumerator through Init and drops it when MoveNext fails, so that a null impl_ is
 * the one sign of nothing left to list.
 */
#include "fs/DirectoryEnum.h"

#include <utility>

#include "fs/DirectoryEnumImpl.h"

void DirectoryEnum::OpenLocal(std::string_view path, uint32_t options) {
  Init(std::make_shared<DirectoryEnumImpl>(path, options));
}

bool DirectoryEnum::Init(std::shared_ptr<DirectoryEnumImplBase> impl) {
  impl_ = impl != nullptr && impl->IsActive() ? std::move(impl) : nullptr;
  return impl_ != nullptr;
}

bool DirectoryEnum::MoveNext() {
  if (impl_ == nullptr) return false;
  if (impl_->MoveNext()) return true;
  impl_.reset();
  return false;
}
