/*
 * Counts and checks the pages of one listing, so that it ends even when the service's answers
 * would go on. Keys and answer bytes are added up while a page is read, then EndPage judges the
 * page and the token for the next one. The first failure is kept, and later pages are refused
 * because of it.
 */
#include "cloud/util/CloudEnumeration.h"

#include <functional>
#include <utility>

#include "cloud/util/CloudUtil.h"
#include "logging/Log.h"

namespace {

uint64_t TokenHash(const std::string& token) {
  return static_cast<uint64_t>(std::hash<std::string>()(token));
}

}  // namespace

CloudEnumeration::CloudEnumeration(std::string tag, std::string listed, bool keyOrdered,
                                   const std::string& first)
    : tag_(std::move(tag)), listed_(std::move(listed)), keyOrdered_(keyOrdered) {
  // The first token counts as sent, so a page that hands it back ends the listing.
  if (!first.empty()) sent_.insert(TokenHash(first));
}

void CloudEnumeration::SetBounds(int32_t pages, uint64_t keys, uint64_t bytes) {
  maxPages_ = pages;
  maxKeys_ = keys;
  maxBytes_ = bytes;
}

void CloudEnumeration::Key(std::string_view key) {
  ++keys_;
  if (!keyOrdered_) return;
  // Smallest and largest are tracked, so keys may come in any order within their page.
  if (!pageHasKeys_ || key < pageFirst_) pageFirst_ = key;
  if (!pageHasKeys_ || key > pageLast_) pageLast_ = key;
  pageHasKeys_ = true;
}

bool CloudEnumeration::EndPage(const std::string& next) {
  if (error_.IsError()) return false;
  ++pages_;
  if (pageHasKeys_) {
    // After a page ending in "b", one starting at "b" fails and one starting at "ba" passes.
    if (hasPrevious_ && pageFirst_ <= previousLast_) {
      return Fail("a page starts at or before the previous page's last key");
    }
    previousLast_ = std::move(pageLast_);
    hasPrevious_ = true;
  }
  // A page without keys leaves previousLast_ alone, so the next page with keys is still compared
  // with the last one seen.
  pageHasKeys_ = false;
  pageFirst_.clear();
  pageLast_.clear();
  if (keys_ > maxKeys_) return Fail("more keys than a listing may hold");
  if (bytes_ > maxBytes_) return Fail("more answer bytes than a listing may read");
  if (next.empty()) return true;
  // Tested only when another page is wanted: with a bound of 3, a third page that is the last one
  // still succeeds.
  if (pages_ >= maxPages_) return Fail("more pages than a listing may hold");
  if (!sent_.insert(TokenHash(next)).second) {
    return Fail("the next page's token was already sent in this listing");
  }
  return true;
}

bool CloudEnumeration::Fail(const char* why) {
  error_ = ErrorInfo(SE_FS_CLOUD_ERROR, std::string("The listing ended: ") + why);
  LogMessage(LogCategory::kFiles, "%s listing of \"%s\" ended after %d pages and %Ld keys: %s",
             tag_.c_str(), CloudUtil::UriEncodePath(listed_).c_str(), pages_,
             static_cast<int64_t>(keys_), why);
  return false;
}
