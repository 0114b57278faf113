#include "logging/HistoryQuery.h"

#include <charconv>
#include <string_view>

#include "logging/SyncLogController.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

// A missing parameter reads as 0.
bool ReadNumber(const BencodedDict& params, const char* key, int64_t* out) {
  *out = 0;
  if (params.Find(key) == nullptr) return true;
  std::string_view text = params.GetStringView(key);
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out, base);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

HistoryQuery::Reply Failure(std::string error) {
  HistoryQuery::Reply reply;
  reply.status = 500;
  reply.error = std::move(error);
  return reply;
}

}  // namespace

HistoryQuery::Reply HistoryQuery::Run(SyncLogController& history, const BencodedDict& params,
                                      bool shuttingDown) {
  if (shuttingDown) return Failure("Sync is shutting down");
  int64_t start = 0;
  int64_t startId = 0;
  int64_t length = 0;
  int64_t order = 0;
  if (!ReadNumber(params, "start", &start)) return Failure("'start' value is invalid");
  if (!ReadNumber(params, "startid", &startId)) return Failure("'startid' value is invalid");
  if (!ReadNumber(params, "length", &length)) return Failure("'length' value is invalid");
  if (!ReadNumber(params, "order", &order) || (order != 0 && order != 1)) {
    return Failure("'order' value is invalid");
  }
  Reply reply;
  int64_t count = 0;
  const auto visit = [&](const SyncEvent& event) {
    if (start >= 1 && event.timestamp < start) return true;
    if (startId >= 1 && event.id < startId) return true;
    reply.value.AsList().Append(event.ToDict(true));
    ++count;
    if (length < 0) return false;
    return length == 0 || count < length;
  };
  if (order == 0) {
    history.ForEachNewestFirst(visit);
  } else {
    history.ForEachOldestFirst(visit);
  }
  return reply;
}
