/*
 * Stores settings in a tree of nodes, each with one slot per key index. A read takes the value of
 * the nearest node that has one, going up through the parents; the root's slot also serves as the
 * key's registration, giving name, type and flags. A node's first SetValue converts into a clone
 * of the registration and swaps that into the slot; a reset empties the slot again. SetValue and
 * ResetValueAndNotify then tell the node's listeners and go down to the children that inherit the
 * value.
 */
#include "core/TransferSettings.h"

#include <algorithm>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "logging/Log.h"
#include "util/BencEntity.h"

namespace {

// A child list is changed by a reader that upgrades to the exclusive guard.
// Two readers upgrading at once would each wait for the other to leave, for
// ever: one upgrade at a time. Nodes are made and dropped rarely.
std::mutex& ChildListWriters() {
  // Never destroyed, so that a node going away during process exit can still lock it.
  static std::mutex* const writers = new std::mutex;
  return *writers;
}

}  // namespace

TransferSettings::TransferSettings(std::shared_ptr<TransferSettings> parent)
    : parent_(std::move(parent)) {
  if (parent_ == nullptr) return;
  std::lock_guard<std::mutex> oneUpgrade(ChildListWriters());
  ReadRef reading(&parent_->childLock_);
  ExclusiveSpinGuard writing(&parent_->childLock_);
  // The list holds raw pointers, which the destructor takes out again; parent_ keeps the parent
  // alive until then.
  parent_->children_.push_back(this);
}

TransferSettings::~TransferSettings() {
  // Out of the parent's list first, so that no walk over children_ reaches a node whose values are
  // already deleted.
  if (parent_ != nullptr) {
    std::lock_guard<std::mutex> oneUpgrade(ChildListWriters());
    ReadRef reading(&parent_->childLock_);
    ExclusiveSpinGuard writing(&parent_->childLock_);
    std::erase(parent_->children_, this);
  }
  for (std::atomic<BaseVal*>& slot : values_) delete slot.load();
}

TransferSettings& TransferSettings::Global() {
  // Never destroyed: threads and exit handlers may read it while statics go.
  static const std::shared_ptr<TransferSettings>* const global = [] {
    auto* holder =
        new std::shared_ptr<TransferSettings>(std::make_shared<TransferSettings>(nullptr));
    // Runs inside the initialisation of global, so it must work on the node it is given: a call to
    // Global() from there would re-enter that initialisation.
    RegisterDefaults(**holder);
    return holder;
  }();
  return **global;
}

std::shared_ptr<TransferSettings> TransferSettings::GetRoot() {
  TransferSettings* node = this;
  while (node->parent_ != nullptr) node = node->parent_.get();
  return node->shared_from_this();
}

const TransferSettings& TransferSettings::Root() const {
  const TransferSettings* node = this;
  while (node->parent_ != nullptr) node = node->parent_.get();
  return *node;
}

const TransferSettings::BaseVal* TransferSettings::Registered(uint64_t index) const {
  return index < kKeyCount ? Root().values_[index].load() : nullptr;
}

// Hands the old value to the caller, who may destroy it at once: the exclusive lock waits for
// typed getters still copying it, and later ones see the new pointer. index must already be
// checked. Changes to one node must come one at a time, since two upgrades would wait for each
// other.
std::unique_ptr<TransferSettings::BaseVal> TransferSettings::Exchange(
    uint64_t index, std::unique_ptr<BaseVal> value) {
  ReadRef reading(&valuesLock_);
  ExclusiveSpinGuard writing(&valuesLock_);
  return std::unique_ptr<BaseVal>(values_[index].exchange(value.release()));
}

bool TransferSettings::Has(uint64_t index) const {
  return index < kKeyCount && values_[index].load() != nullptr;
}

// Returns without holding a lock, so the pointer is good only until its slot is next exchanged.
// The typed getters copy the value under the lock instead.
const TransferSettings::BaseVal* TransferSettings::Find(uint64_t index) const {
  if (index >= kKeyCount) return nullptr;
  for (const TransferSettings* node = this; node != nullptr; node = node->parent_.get()) {
    if (const BaseVal* value = node->values_[index].load()) return value;
  }
  return nullptr;
}

bool TransferSettings::HasOverride(uint64_t index) const {
  // Stops below the root, whose value is the default and not an override; at the root itself the
  // answer is false.
  for (const TransferSettings* node = this; node->parent_ != nullptr; node = node->parent_.get()) {
    if (node->Has(index)) return true;
  }
  return false;
}

int64_t TransferSettings::FindIndex(const std::string& name) const {
  const TransferSettings& root = Root();
  for (uint64_t index = 0; index < kKeyCount; ++index) {
    const BaseVal* value = root.values_[index].load();
    if (value != nullptr && value->GetName() == name) return static_cast<int64_t>(index);
  }
  return -1;
}

TransferSettings::BaseVal* TransferSettings::ReserveSlot(uint64_t index) {
  if (index >= kKeyCount) return nullptr;
  if (BaseVal* own = values_[index].load()) return own;
  const BaseVal* registered = Registered(index);
  if (registered == nullptr) return nullptr;
  // Cloned from the root, not from the inherited value: with 10 at the root and 20 at the parent,
  // the new slot starts at 10. No listener is told.
  std::unique_ptr<BaseVal> copy = registered->Clone();
  BaseVal* own = copy.get();
  Exchange(index, std::move(copy));
  return own;
}

bool TransferSettings::SetValue(uint64_t index, const BencEntity* value, uint32_t* changeMask) {
  const BaseVal* current = Find(index);
  if (current == nullptr) return false;
  // current may be inherited, so a read-only value further up also blocks a set here.
  if (current->IsReadOnly()) {
    LogDebug(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed",
             current->GetName().c_str());
    return false;
  }
  // Copied before the change, because Set below may alter the very object current points to.
  const std::unique_ptr<BaseVal> oldValue = current->Clone();
  if (BaseVal* own = values_[index].load()) {
    if (!own->Set(value, changeMask)) return false;
  } else {
    // Converted before it is installed, so that a value that does not
    // convert leaves the node inheriting as before.
    const BaseVal* registered = Registered(index);
    if (registered == nullptr) return false;
    std::unique_ptr<BaseVal> fresh = registered->Clone();
    if (!fresh->Set(value, changeMask)) return false;
    Exchange(index, std::move(fresh));
  }
  NotifyChanged(index, oldValue.get());
  return true;
}

bool TransferSettings::SetValueFromText(uint64_t index, const char* text) {
  if (text == nullptr) return false;
  BencEntity value;
  value.SetString(text);
  return SetValue(index, &value, nullptr);
}

// Unlike ResetValueAndNotify, this tells no listener. A read-only value stays, but the children
// are still visited.
void TransferSettings::ResetValue(uint64_t index, bool recursive) {
  if (index >= kKeyCount) return;
  const BaseVal* own = values_[index].load();
  if (own != nullptr && !own->IsReadOnly()) Exchange(index, nullptr);
  if (!recursive) return;
  ReadRef reading(&childLock_);
  for (TransferSettings* child : children_) child->ResetValue(index, true);
}

bool TransferSettings::ResetValueAndNotify(uint64_t index, uint32_t* changeMask) {
  if (!Has(index)) return false;
  const BaseVal* own = values_[index].load();
  if (own->IsReadOnly()) {
    LogDebug(LogCategory::kCore, "Settings: \"%s\" is RO, has not been reset",
             own->GetName().c_str());
    return false;
  }
  const std::unique_ptr<BaseVal> oldValue = Exchange(index, nullptr);
  if (changeMask != nullptr) {
    const BaseVal* now = Find(index);
    // Flags are added only if the effective value moves: dropping 5 over an inherited 5 leaves the
    // mask alone.
    if (now == nullptr || !oldValue->Equals(*now)) {
      const BaseVal* registered = Registered(index);
      *changeMask |= registered != nullptr ? registered->GetFlags() : 0;
    }
  }
  NotifyChanged(index, oldValue.get());
  return true;
}

void TransferSettings::NotifyChanged(uint64_t index, const BaseVal* oldValue) {
  const BaseVal* now = Find(index);
  if (oldValue == nullptr || now == nullptr || !oldValue->Equals(*now)) {
    // By position: a listener may add or remove listeners while it is called.
    for (size_t i = 0; i < listeners_.size(); ++i) {
      listeners_[i]->OnTransferSettingsChanged(index, now, oldValue);
    }
  }
  ReadRef reading(&childLock_);
  for (TransferSettings* child : children_) {
    // A child with its own value hides the change from itself and everything below it.
    if (!child->Has(index)) child->NotifyChanged(index, oldValue);
  }
}

void TransferSettings::AddListener(CallbackListener* listener) {
  listeners_.push_back(listener);
  // Replays each key with a null old value, so the listener starts from the current state. The new
  // value is null too for a key that no node on the way up holds.
  for (uint64_t index = 0; index < kKeyCount; ++index) {
    listener->OnTransferSettingsChanged(index, Find(index), nullptr);
  }
}

void TransferSettings::RemoveListener(CallbackListener* listener) {
  std::erase(listeners_, listener);
}

bool TransferSettings::HasListener(const CallbackListener* listener) const {
  return std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end();
}

void TransferSettings::Serialize(BencodedDict& dict) const {
  for (const std::atomic<BaseVal*>& slot : values_) {
    // Only the node's own slots are written; inherited values are left out.
    const BaseVal* value = slot.load();
    if (value == nullptr) continue;
    if (!value->IsReadOnly()) {
      value->Write(dict);
      continue;
    }
    // A read-only value goes under its name as a dictionary of "ro" and "value", which sets it
    // apart from a plain one.
    BencEntity form(BENC_DICT);
    form.InsertBool("ro", true);
    value->WriteAs("value", form);
    dict.Insert(value->GetName(), std::move(form));
  }
}

void TransferSettings::SerializeDifferences(BencodedDict& dict,
                                            const TransferSettings& base) const {
  for (uint64_t index = 0; index < kKeyCount; ++index) {
    // Effective values are compared, so an inherited one is written too if base differs. Equal
    // pointers mean both nodes reach the same slot, which saves the comparison.
    const BaseVal* mine = Find(index);
    if (mine == nullptr) continue;
    const BaseVal* theirs = base.Find(index);
    if (mine == theirs || (theirs != nullptr && mine->Equals(*theirs))) continue;
    mine->Write(dict);
  }
}

void TransferSettings::LoadFromDict(const BencodedDict* dict) {
  if (dict == nullptr || !dict->AsEntity().IsDict()) return;
  for (const auto& [key, value] : dict->AsEntity().GetMapUnchecked()) {
    // Names the root does not know are skipped, as is an entry SetValue refuses; the rest still
    // load. Each change notifies on its own.
    const int64_t index = FindIndex(key);
    if (index >= 0) SetValue(static_cast<uint64_t>(index), &value, nullptr);
  }
}

int32_t TransferSettings::GetIntWithOverrides(uint64_t index, const BencodedDict* overrides) const {
  const auto* effective = dynamic_cast<const TypedVal<int>*>(Find(index));
  if (effective == nullptr) {
    ASSERT_FAILED();
    return 0;
  }
  // A read-only value wins over any override.
  if (effective->IsReadOnly() || overrides == nullptr) return effective->GetValue();
  const BaseVal* registered = Registered(index);
  const BencEntity* entry =
      overrides->Find((registered != nullptr ? registered : effective)->GetName());
  if (entry == nullptr) return effective->GetValue();
  int converted = 0;
  if (entry->IsInteger()) ConvertFromBenc(entry, converted);
  return converted;
}

template <typename T>
T TransferSettings::GetTyped(uint64_t index) const {
  if (index < kKeyCount) {
    for (const TransferSettings* node = this; node != nullptr; node = node->parent_.get()) {
      // A node that holds no value for index is passed without its lock
      // (most reads go through a folder's node to the root's): a value set
      // there meanwhile reads as set just after.
      if (node->values_[index].load() == nullptr) continue;
      // Held while the value is read: the changing thread withdraws a value
      // from a node only under the node's exclusive lock.
      ReadRef reading(&node->valuesLock_);
      // Read again under the lock: the value may have been withdrawn since the first look, and the
      // search then goes on to the parent.
      const BaseVal* value = node->values_[index].load();
      if (value == nullptr) continue;
      // The value class is final: its exact type is the check.
      if (typeid(*value) != typeid(TypedVal<T>)) break;
      return static_cast<const TypedVal<T>*>(value)->GetValue();
    }
  }
  // Reached for an index out of range, a key without a value or a value of another type; after a
  // type mismatch no parent is tried.
  ASSERT_FAILED();
  return T{};
}

bool TransferSettings::GetBool(uint64_t index) const {
  return GetTyped<bool>(index);
}

// No conversion takes place: a bool or double key read as int is reported and gives 0.
int32_t TransferSettings::GetInt(uint64_t index) const {
  return GetTyped<int>(index);
}

double TransferSettings::GetDouble(uint64_t index) const {
  return GetTyped<double>(index);
}

std::chrono::milliseconds TransferSettings::GetDuration(uint64_t index) const {
  return GetTyped<std::chrono::milliseconds>(index);
}

std::string TransferSettings::GetString(uint64_t index) const {
  return GetTyped<std::string>(index);
}

std::vector<std::string> TransferSettings::GetStringList(uint64_t index) const {
  return GetTyped<std::vector<std::string>>(index);
}
