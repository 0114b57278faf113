/*
 * Lists a folder page by page: the constructor fetches the first page, and MoveNext drops the
 * front item and fetches again once the queue is empty. The queue holds the current item at its
 * front, so the entry getters need a non-empty queue.
 */
#include "cloud/od/ODDirectoryEnumImpl.h"

#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "logging/Log.h"

ODDirectoryEnumImpl::ODDirectoryEnumImpl(const std::string& path) {
  const CloudPath cloudPath(path, false);
  item_path_ = cloudPath.GetKey();
  // The service promises no order: its tokens are compared for repeats.
  enumeration_.emplace("OD", item_path_, false);
  connection_ = std::make_shared<ODConnection>(cloudPath);
  if (FetchNextPage()) FillItems();
}

bool ODDirectoryEnumImpl::FetchNextPage() {
  auto request = std::make_shared<ODListDriveItemsRequest>(item_path_, kPageSize, continuation_);
  connection_->Request(request);
  // Cleared before the result is looked at, so a failed page leaves no token from which the
  // listing could go on.
  continuation_.clear();
  const ODListDriveItemsResponse& page = request->result;
  if (page.IsError()) {
    error_ = page.error;
    failed_ = true;
    return false;
  }
  items_.clear();
  // Names are registered before the filter below, so skipped children count in the check for
  // repeats too.
  for (const ODDriveItem& item : page.items) enumeration_->Key(item.name);
  if (!enumeration_->EndPage(page.continuation)) {
    error_ = enumeration_->GetError();
    failed_ = true;
    return false;
  }
  for (ODDriveItem& item : request->result.items) {
    if (!CloudUtil::IsListedName(item.name, true)) {
      LogDebug(LogCategory::kFiles, "OD_ENUM[%s]: skipping a child whose name is not valid",
               item_path_.c_str());
      continue;
    }
    if (!item.HasStatedSize()) {
      CloudUtil::LogSizeSkipped("OD", item.name, item.size);
      continue;
    }
    items_.push_back(std::move(item));
  }
  continuation_ = page.continuation;
  return true;
}

bool ODDirectoryEnumImpl::FillItems() {
  while (items_.empty() && !continuation_.empty()) {
    if (!FetchNextPage()) return false;
  }
  return true;
}

uint32_t ODDirectoryEnumImpl::GetEntryType() const {
  return static_cast<uint32_t>(items_.front().entry_type);
}

std::string ODDirectoryEnumImpl::GetName() const {
  return items_.front().name;
}

bool ODDirectoryEnumImpl::MoveNext() {
  if (failed_) return false;
  if (!items_.empty()) items_.pop_front();
  // After a failed page the queue is empty and failed_ is set: that step answers true, and the
  // next call ends the listing.
  if (!items_.empty()) return true;
  // A failed page is reported once, as an entry-less step with the error.
  if (!FillItems()) return true;
  return IsActive();
}

bool ODDirectoryEnumImpl::IsActive() const {
  return !items_.empty() || !continuation_.empty() || error_.IsError();
}
