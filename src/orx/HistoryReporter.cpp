/*
 * Creates history events, stamps them with a time and a number within the second, and passes them
 * to the registered handlers. The agent, transfer, file and path variants build through MakeEvent
 * and end in ReportEvent, which delivers under the mutex that also guards the handler list.
 * ListenTo reads the setting that enables the reporter, and AddHandler refuses handlers while it
 * is off. The Accept and Wants methods decide which transfer problems get a record.
 */
#include "orx/HistoryReporter.h"

#include <algorithm>

#include "core/BaseTransferError.h"
#include "core/CoreClock.h"
#include "core/SettingsRecords.h"
#include "core/TransferError.h"
#include "core/TransferWarning.h"
#include "core/TransferWarningInvalidatedFiles.h"
#include "core/TransferWarningTrackerError.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "util/JsonSerializer.h"

namespace {

// The notification bit of a transfer error that asks for a history record.
constexpr uint32_t kNotifyHistory = 0x4;

bool ReadEnabledSetting() { return CoreSettings().enable_history_reporter.load(); }

}  // namespace

const char* HistoryLevelName(int32_t level) {
  switch (level) {
    case HistoryEvent::kError:
      return "ERR";
    case HistoryEvent::kWarning:
      return "WRN";
    case HistoryEvent::kInfo:
      return "INF";
    case HistoryEvent::kTrace:
      return "TRC";
    case HistoryEvent::kFileEvent:
      return "FEV";
    default:
      return "???";
  }
}

HistoryReporter& HistoryReporter::Instance() {
  static HistoryReporter reporter;
  return reporter;
}

HistoryReporter::~HistoryReporter() {
  // events_ is non-null just while this object is registered; removing it here keeps the list from
  // holding a pointer to a destroyed reporter.
  if (events_ != nullptr) events_->RemoveListener(this);
}

void HistoryReporter::ListenTo(AsyncCoreListeners* events) {
  if (events_ != nullptr) events_->RemoveListener(this);
  events_ = nullptr;
  // Passing null just stops listening and leaves enabled_ as it was; the setting is read again on
  // the next call with a non-null argument.
  if (events == nullptr) return;
  enabled_ = ReadEnabledSetting();
  if (!enabled_) return;
  events_ = events;
  events_->AddListener(this, "HistoryReporter");
}

void HistoryReporter::ReportEvent(const std::shared_ptr<HistoryEvent>& event,
                                  uint64_t transferId) {
  if (event == nullptr) return;
  const int64_t now = CachedWallClockSeconds();
  // A caller's microseconds survive only when its second equals the cached clock's; otherwise the
  // stamp becomes the current second with 0.
  if (event->time.seconds != now) event->time = {now, 0};
  // Numbering and delivery share one hold of the lock, so no other thread's event comes between
  // them.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (lastSecond_ == now) {
    // Three events in one second get 0, 1 and 2: the first takes the other branch, which leaves
    // secondSeq_ at 1 for the second.
    event->seq = secondSeq_++;
  } else {
    lastSecond_ = now;
    event->seq = 0;
    secondSeq_ = 1;
  }
  const HistoryEventPtr shared = event;
  for (HistoryEventHandler* handler : handlers_) handler->OnHistoryEvent(shared, transferId);
}

bool HistoryReporter::AddHandler(HistoryEventHandler* handler) {
  if (!enabled_) return false;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A handler is held once, so it does not receive a record twice. The list keeps a bare pointer:
  // the handler must be removed before it is destroyed.
  if (std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end()) return false;
  handlers_.push_back(handler);
  return true;
}

bool HistoryReporter::RemoveHandler(HistoryEventHandler* handler) {
  // The lock waits for a delivery running on another thread, so that delivery makes no further
  // calls to the handler after this returns.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto found = std::find(handlers_.begin(), handlers_.end(), handler);
  if (found == handlers_.end()) return false;
  handlers_.erase(found);
  return true;
}

std::shared_ptr<HistoryEvent> HistoryReporter::MakeEvent(std::string message, int32_t type,
                                                         int32_t level, uint64_t code,
                                                         std::string source, std::string meta,
                                                         ByteVector data) {
  auto event = std::make_shared<HistoryEvent>();
  event->type = type;
  event->time = {CachedWallClockSeconds(), 0};
  event->level = level;
  event->code = code;
  event->message = std::move(message);
  event->source = std::move(source);
  event->meta = std::move(meta);
  // An empty payload becomes an empty JSON object, so readers of data can parse it without a
  // special case.
  event->data = data.empty() ? ByteVector("{}", 2) : std::move(data);
  if (type == 0) ASSERT_FAILED();
  return event;
}

void HistoryReporter::ReportAgentEvent(std::string message, int32_t type, int32_t level,
                                       uint64_t code, std::string source, ByteVector data,
                                       uint64_t transferId) {
  ReportEvent(MakeEvent(std::move(message), type, level, code, std::move(source), std::string(),
                        std::move(data)),
              transferId);
}

void HistoryReporter::ReportTransferEvent(std::string message, int32_t type, int32_t level,
                                          uint64_t code, const TransferInfo& transfer,
                                          ByteVector data) {
  ReportEvent(MakeEvent(std::move(message), type, level, code, transfer.name, transfer.metadata,
                        std::move(data)),
              transfer.id);
}

std::string HistoryReporter::MakeDefaultFileMessage(const std::string& state,
                                                    const std::string& name) {
  // State "Added" and name "a.txt" give: Added file "a.txt".
  return state + " file \"" + name + "\"";
}

namespace {

// Opens the payload object, or reopens the one the caller finished.
void OpenPayload(JsonSerializer& writer) {
  // A caller may hand in a writer that already holds fields; reopening puts the file's fields into
  // that same object instead of starting a second one.
  if (writer.Text().empty()) {
    writer.BeginObject();
  } else {
    writer.Reopen();
  }
}

}  // namespace

void HistoryReporter::ReportFileEntryEvent(std::string message, const std::string& state,
                                           int32_t type, int32_t level, uint64_t code,
                                           const SyncFileEntry& entry,
                                           const TransferInfo& transfer, JsonSerializer& writer) {
  OpenPayload(writer);
  const std::string name = entry.GetName();
  writer.WriteString("path").WriteString(entry.GetRelativePath());
  writer.WriteString("name").WriteString(name);
  writer.WriteString("size").WriteInt64(static_cast<int64_t>(entry.GetSize()));
  writer.WriteString("state").WriteString(state);
  const auto [hash, hashLength] = entry.GetHash();
  // Files without a hash get no "hash" key. Otherwise each byte gives two digits, high half first:
  // 0x3F becomes 3F.
  if (hashLength != 0) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(hashLength * 2);
    for (size_t i = 0; i < hashLength; ++i) {
      hex.push_back(kDigits[hash[i] >> 4]);
      hex.push_back(kDigits[hash[i] & 0xF]);
    }
    writer.WriteString("hash").WriteString(hex);
  }
  writer.EndObject();
  if (message.empty()) message = MakeDefaultFileMessage(state, name);
  ReportTransferEvent(std::move(message), type, level, code, transfer, writer.TakeText());
}

void HistoryReporter::ReportPathEvent(std::string message, const std::string& state, int32_t type,
                                      int32_t level, uint64_t code, const PathVector& path,
                                      const TransferInfo& transfer, JsonSerializer& writer) {
  OpenPayload(writer);
  // Back() is not called on an empty path; the name is then empty and the default message ends in
  // empty quotes.
  const std::string name = path.IsEmpty() ? std::string() : std::string(path.Back());
  writer.WriteString("path").WriteString(path.GetText());
  writer.WriteString("name").WriteString(name);
  writer.WriteString("state").WriteString(state);
  writer.EndObject();
  if (message.empty()) message = MakeDefaultFileMessage(state, name);
  ReportTransferEvent(std::move(message), type, level, code, transfer, writer.TakeText());
}

bool HistoryReporter::AcceptTransferErrorChange(const std::shared_ptr<BaseTransferError>& item,
                                                int32_t change) {
  if (item == nullptr) return false;
  if (const std::shared_ptr<TransferError> error = item->AsTransferError()) {
    // An error is recorded when it is added with the history bit set and a non-empty message;
    // updates and removals are refused.
    if ((error->GetFlags() & kNotifyHistory) != 0 && change != AsyncCoreListeners::kChangeRemoved) {
      return change == AsyncCoreListeners::kChangeAdded && !error->GetMessage().empty();
    }
    return false;
  }
  if (const std::shared_ptr<TransferWarning> warning = item->AsTransferWarning()) {
    const int32_t type = warning->GetWarningType();
    // Tracker errors are recorded as they appear or change, not when they clear.
    if (type == TransferWarningTrackerError::kType) {
      return change == AsyncCoreListeners::kChangeAdded ||
             change == AsyncCoreListeners::kChangeUpdated;
    }
    // Invalidated files work the other way round: the record is made when the warning goes away.
    if (type == TransferWarningInvalidatedFiles::kType) {
      return change == AsyncCoreListeners::kChangeRemoved;
    }
  }
  return false;
}

bool HistoryReporter::WantsTransferWarning(BaseTransfer* /*transfer*/,
                                           const std::shared_ptr<BaseTransferError>& item,
                                           int32_t change) {
  return AcceptTransferErrorChange(item, change);
}

bool HistoryReporter::WantsFileDownloadFailure(BaseTransfer* /*transfer*/,
                                               const SyncFileEntry& /*entry*/, int32_t error,
                                               bool /*folderErrorActive*/) {
  // The error code alone decides; the transfer, the entry and the folder flag play no part.
  return AcceptDownloadFailure(error);
}
