/*
 * Keeps four fixed records, one for each pairing of TCP or UDP with the send or receive buffer,
 * and finds them by linear search. Socket::GrowBufferSize reports shortfalls through Update, and
 * Socket::SetBufferSizes reads them back through GetAllocated as a cap. Each field is atomic on
 * its own, so a reader may see a new wanted size beside an older obtained one.
 */
#include "net/SocketBufferStatus.h"

#include <atomic>
#include <string>

#include "api/ListenerList.h"
#include "core/SyncMessageThread.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/FormatArgs.h"

namespace {

struct Record {
  const SocketBuffer option;
  const int32_t protocol;
  std::atomic<int32_t> allocated{0};
  std::atomic<int32_t> required{0};
};

// In report order.
Record gRecords[] = {{SocketBuffer::kSend, SocketBufferStatus::kTcp},
                     {SocketBuffer::kReceive, SocketBufferStatus::kTcp},
                     {SocketBuffer::kSend, SocketBufferStatus::kUdp},
                     {SocketBuffer::kReceive, SocketBufferStatus::kUdp}};

// Whether the protocol's warning was raised: TCP, then UDP.
std::atomic<bool> gWarned[2];

// There is no record to return for an unknown protocol, so a miss is fatal.
Record& Find(int32_t protocol, SocketBuffer option) {
  for (Record& record : gRecords) {
    if (record.protocol == protocol && record.option == option) return record;
  }
  AssertFatal(__FILE__, __LINE__);
}

}  // namespace

void SocketBufferStatus::Update(int32_t protocol, SocketBuffer option, int32_t obtained,
                                int32_t wanted) {
  Record& record = Find(protocol, option);
  record.required.exchange(wanted);
  const int32_t previous = record.allocated.exchange(obtained);
  // With 1000000 wanted, a first 200000 is reported, a second 200000 is silent, and a later 300000
  // is reported again. Both sizes are stored before this test, so the silent cases still update
  // the record.
  if (obtained == wanted || obtained == previous) return;
  std::string text;
  FormatString(text, "setsockopt(%s) for %s: Failed increasing to %d, got %d", OptionName(option),
               ProtocolName(protocol), wanted, obtained);
  // The first shortfall of a protocol is what the page warns of; the tries
  // that follow it (each socket, the proportional split) are detail.
  std::atomic<bool>& warned = gWarned[protocol == kTcp ? 0 : 1];
  // exchange hands back the old flag, so of several threads failing together just one sees false
  // and raises the warning.
  if (warned.exchange(true)) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "%s", text.c_str());
    return;
  }
  LogMessage(LogCategory::kNetwork | LogCategory::kDetail29, "%s", text.c_str());
  // Listeners are the core thread's.
  RunOnMessageThread([kind = std::string(ProtocolName(protocol)), text] {
    ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnSocketBufferTooSmall, kind,
                                                 text);
  });
}

// With 0 stored, later sockets ask for their full size again, and a repeat of the same shortfall
// counts as a change in Update.
void SocketBufferStatus::ResetAllocated() {
  for (Record& record : gRecords) record.allocated.exchange(0);
}

void SocketBufferStatus::WriteReport(BencodedDict& dictionary) {
  BencodedList* list = nullptr;
  for (const Record& record : gRecords) {
    // Read once, so that the test for 0 and the reported value agree even if another thread resets
    // the record in between.
    const int32_t allocated = record.allocated.load();
    if (allocated == 0) continue;
    if (list == nullptr) list = &dictionary.InsertList("insufficientSocketBuffers")->AsList();
    BencodedDict& entry = *list->AppendDict();
    entry.InsertString("protocol", ProtocolName(record.protocol));
    entry.InsertString("opt", OptionName(record.option));
    entry.InsertInt("size required", record.required.load());
    entry.InsertInt("allocated", allocated);
  }
}

int32_t SocketBufferStatus::GetAllocated(int32_t protocol, SocketBuffer option) {
  return Find(protocol, option).allocated.load();
}

const char* SocketBufferStatus::OptionName(SocketBuffer option) {
  return option == SocketBuffer::kSend ? "SO_SNDBUF" : "SO_RCVBUF";
}

const char* SocketBufferStatus::ProtocolName(int32_t protocol) {
  if (protocol == kTcp) return "TCP";
  if (protocol == kUdp) return "UDP";
  return "";
}

void SocketBufferStatus::ResetForTesting() {
  for (Record& record : gRecords) {
    record.allocated.store(0);
    record.required.store(0);
  }
  for (std::atomic<bool>& warned : gWarned) warned.store(false);
}
