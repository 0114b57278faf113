#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "api/Listener.h"
#include "api/SyncCoreListener.h"

class BaseTransfer;

namespace listener_detail {
// Notes the entry a pass of a core list is about to call, for
// LastUsedCallbackText.
void RecordCall(const void* listener, const std::string& name);
}  // namespace listener_detail

// A list of listeners that survives changes made while it is walked: a
// listener may add listeners, or remove itself or another one, from inside
// one of its operations, and an operation may raise further events on the
// same list. Additions made during a pass wait as pending entries; removals
// clear the entry in place; the outermost pass settles both when it ends.
//
// T is the listener pointer type. The core's lists hold SyncCoreListener*:
// the process-wide list (Core) and one inside every transfer; they are
// touched only on the core thread or under the CoreLock. The asynchronous
// event queue holds its own listeners in a list of the same kind, walked by
// its delivery thread and by queries on the core thread at once, which is why
// the depth is atomic; adding and removing stay with the list's owner.
template <typename T>
class ListenerList {
 public:
  using Entry = Listener<T>;
  using Interface = std::remove_pointer_t<T>;

  ListenerList() = default;
  ListenerList(const ListenerList&) = delete;
  ListenerList& operator=(const ListenerList&) = delete;

  // Core lists only. The process-wide list, made with the program and never
  // destroyed.
  static ListenerList& Core();
  // Core lists only. The transfers whose own lists a core listener joins and
  // leaves with the process-wide list (Listener::Register, Unregister): the
  // core manager's, set by it while it exists, else null. Under the CoreLock.
  static void SetTransfers(const std::vector<BaseTransfer*>* transfers);

  // Appends a copy of entry to the pending entries and compacts; false for a
  // null listener or one already live or pending.
  bool Add(const Entry& entry);
  // Clears the listener's live entry (it is called no more, not even later in
  // a pass under way), else drops its pending entry; false when it held
  // neither.
  bool Remove(T listener);
  // The listener is live or pending.
  bool Contains(T listener) const;
  // Drops every entry, live and pending; no pass may be running.
  void Clear();

  // When no pass runs: removes the cleared entries (keeping the order of the
  // others), then appends the pending ones in the order they came.
  void Compact();

  // One notification pass: call(listener) for every live, not cleared entry
  // in order. The depth is restored and the list compacted also when a call
  // throws.
  template <typename Call>
  void Notify(Call&& call);
  // The same for one operation with its arguments; listeners whose operation
  // is still the interface's empty default are skipped (the effect is the
  // same as calling it). Core lists only.
  template <typename... Params, typename... Args>
  void Fire(void (Interface::*operation)(Params...), Args&&... args);

  // The live entries, cleared ones included until compaction; the pending.
  const std::vector<Entry>& GetEntries() const { return entries_; }
  const std::vector<Entry>& GetPending() const { return pending_; }
  int32_t GetDepth() const { return depth_.load(); }

 private:
  class PassGuard {
   public:
    explicit PassGuard(ListenerList& list) : list_(list) { ++list_.depth_; }
    ~PassGuard() {
      --list_.depth_;
      list_.Compact();
    }
    PassGuard(const PassGuard&) = delete;
    PassGuard& operator=(const PassGuard&) = delete;

   private:
    ListenerList& list_;
  };

  std::vector<Entry> entries_;
  std::vector<Entry> pending_;
  std::atomic<int32_t> depth_{0};
  bool cleared_ = false;
};

template <>
ListenerList<SyncCoreListener*>& ListenerList<SyncCoreListener*>::Core();
template <>
void ListenerList<SyncCoreListener*>::SetTransfers(const std::vector<BaseTransfer*>* transfers);

// "Last used callback is '<name>' 0x<address>" for the listener that a
// notification pass of a core list called last (the low 32 bits of its
// address); empty before the first call. For diagnostics of a stuck core
// thread: any thread may ask. The text belongs to the calling thread until its
// next call.
const char* LastUsedCallbackText();

// True when listener's operation is the interface's empty default. With GCC
// this uses its extension that resolves a virtual member function pointer for
// an object to the function it calls.
template <typename... Params>
bool IsDefaultOperation(SyncCoreListener* listener, void (SyncCoreListener::*operation)(Params...));

template <typename T>
bool ListenerList<T>::Contains(T listener) const {
  for (const Entry& entry : entries_) {
    if (entry.Get() == listener) return true;
  }
  for (const Entry& entry : pending_) {
    if (entry.Get() == listener) return true;
  }
  return false;
}

template <typename T>
bool ListenerList<T>::Add(const Entry& entry) {
  if (entry.Get() == nullptr || Contains(entry.Get())) return false;
  pending_.push_back(entry);
  Compact();
  return true;
}

template <typename T>
bool ListenerList<T>::Remove(T listener) {
  if (listener == nullptr) return false;
  for (Entry& entry : entries_) {
    if (entry.Get() != listener) continue;
    entry.Clear();
    cleared_ = true;
    Compact();
    return true;
  }
  // A registration still pending is dropped, so that the listener never
  // hears an event after its owner asked to leave.
  for (auto pending = pending_.begin(); pending != pending_.end(); ++pending) {
    if (pending->Get() != listener) continue;
    pending_.erase(pending);
    return true;
  }
  return false;
}

template <typename T>
void ListenerList<T>::Clear() {
  entries_.clear();
  pending_.clear();
  cleared_ = false;
}

template <typename T>
void ListenerList<T>::Compact() {
  if (depth_.load() != 0) return;
  if (cleared_) {
    cleared_ = false;
    std::erase_if(entries_, [](const Entry& entry) { return entry.Get() == nullptr; });
  }
  if (!pending_.empty()) {
    entries_.insert(entries_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
}

template <typename T>
template <typename Call>
void ListenerList<T>::Notify(Call&& call) {
  PassGuard guard(*this);
  // Additions go to pending_ and removals only clear, so entries_ keeps its
  // size and storage for the whole pass.
  for (size_t i = 0; i < entries_.size(); ++i) {
    T listener = entries_[i].Get();
    if (listener == nullptr) continue;
    if constexpr (std::is_same_v<T, SyncCoreListener*>) {
      listener_detail::RecordCall(listener, entries_[i].GetName());
    }
    call(listener);
  }
}

template <typename T>
template <typename... Params, typename... Args>
void ListenerList<T>::Fire(void (Interface::*operation)(Params...), Args&&... args) {
  Notify([&](T listener) {
    if (!IsDefaultOperation(listener, operation)) (listener->*operation)(args...);
  });
}

namespace listener_detail {
// An object of the interface itself, whose operations are all the defaults.
SyncCoreListener* DefaultListener();
}  // namespace listener_detail

template <typename... Params>
bool IsDefaultOperation(SyncCoreListener* listener,
                        void (SyncCoreListener::*operation)(Params...)) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
  using Function = void (*)(SyncCoreListener*, Params...);
  const Function called = (Function)(listener->*operation);
  const Function base = (Function)(listener_detail::DefaultListener()->*operation);
#pragma GCC diagnostic pop
  return called == base;
#else
  // Without the extension the operation is called; an empty default makes
  // that the same.
  (void)listener;
  (void)operation;
  return false;
#endif
}
