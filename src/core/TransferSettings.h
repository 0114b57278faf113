#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/ExclusiveSpinGuard.h"

class BencEntity;
class BencodedDict;

// Bits of a transfer setting's flags word. The word travels with the value
// and is ORed into change masks; the bits 0x40, 0x200, 0x400 and 0x800 are
// categories that callers test by number.
enum TransferSettingFlag : uint32_t {
  TS_FLAG_CHANGED = 0x1,  // set on every registered key
  TS_FLAG_CONNECTION = 0x2,
  TS_FLAG_ADVANCED = 0x80,
  TS_FLAG_RESTART_CORE = 0x100,
  // Two agents of a folder must hold equal values: the folder merge compares
  // them.
  TS_FLAG_COMPARED = 0x800,
  // A web UI password holder who is not the agent's user may set it by name:
  // it reaches nothing outside the folder, runs no code, loosens no check
  // and sends no traffic elsewhere.
  TS_FLAG_HOLDER = 0x1000,
};

// A node of the typed transfer-settings tree. A root holds one value per key
// (RegisterDefaults installs them); the nodes below it (agent, folder,
// transfer job, ...) hold only the values they override, and a read walks from
// the asking node towards the root until a node holds the key. A change
// notifies the listeners of the node and of every descendant that inherits
// the value. Nodes are made with std::make_shared; each child holds its
// parent.
//
// Threads: the values, listeners and read-only flags of a node are changed by
// one thread at a time (the core thread, or start-up before it runs). Find,
// Has, the value pointers they give and the listeners' calls belong to that
// thread. Any thread reads through the typed getters (GetBool, GetString, ...)
// while the changing thread works: they hold a read reference on each node
// they look at, and a value object leaves a node only under that node's
// exclusive lock. Nodes may be made and destroyed on any thread.
class TransferSettings : public std::enable_shared_from_this<TransferSettings> {
 public:
  class BaseVal;
  template <typename T>
  class TypedVal;
  class IVisitor;

  // Told of every change of a setting's effective value at the node it is
  // registered with, on the changing thread. newValue and oldValue belong to
  // the caller for the time of the call; either may be null. It must not
  // make or destroy settings nodes below the node it listens to.
  class CallbackListener {
   public:
    virtual void OnTransferSettingsChanged(uint64_t index, const BaseVal* newValue,
                                           const BaseVal* oldValue) = 0;

   protected:
    ~CallbackListener() = default;
  };

  // A read reference on a pair of spin counters for the life of the guard
  // (none for null). Owned by the thread that took it.
  using ReadRef = SharedSpinGuard;

  // Key numbers, kTunnelCompressStream = 0 to kPeerMaxUndeliveredMb = 342.
  enum Key : uint32_t {
#define QM_TRANSFER_SETTING(index, id, name, type, value, flags) k##id = index,
#include "core/TransferSettingsKeys.def"
#undef QM_TRANSFER_SETTING
  };
  // The value slots of every node; the console, the web UI and the policies
  // walk the keys 0 to kKeyCount - 1.
  static constexpr uint64_t kKeyCount = 343;

  // Registers with the parent; an empty parent makes a root.
  explicit TransferSettings(std::shared_ptr<TransferSettings> parent);
  virtual ~TransferSettings();
  TransferSettings(const TransferSettings&) = delete;
  TransferSettings& operator=(const TransferSettings&) = delete;

  // The agent-wide root for code that has no node of its own, filled with
  // the defaults on first use. Lives for the whole process.
  static TransferSettings& Global();

  // Installs a new value holding the default for every key into node,
  // replacing what its slots held, and fixes async_io at false (read-only,
  // and no descendant keeps a value of its own for it).
  static void RegisterDefaults(TransferSettings& node);

  std::shared_ptr<TransferSettings> GetRoot();

  // This node holds a value of its own for index.
  bool Has(uint64_t index) const;
  // The value of the first node from this one towards the root that holds
  // one; null when none does.
  const BaseVal* Find(uint64_t index) const;
  // This node or an ancestor below the root holds a value for index.
  bool HasOverride(uint64_t index) const;
  // The index of the root's value named name; -1 when no key has the name.
  int64_t FindIndex(const std::string& name) const;
  // This node's own value for index, made first as a copy of the root's
  // (registered) value; null when the root holds none.
  BaseVal* ReserveSlot(uint64_t index);

  // Sets this node's own value for index from a bencoded value (or its
  // read-only form, see BaseVal::Set), ORing the key's flags into changeMask
  // (may be null) when the stored value changes, and notifies. False, with
  // nothing changed and nobody told, when the effective value is read-only,
  // the value cannot be converted or the key is not registered.
  bool SetValue(uint64_t index, const BencEntity* value, uint32_t* changeMask);
  // SetValue of the text as a bencoded string, without change mask.
  bool SetValueFromText(uint64_t index, const char* text);
  // Drops this node's own value unless it is read-only, and with recursive
  // does the same in every descendant. Notifies nobody.
  void ResetValue(uint64_t index, bool recursive);
  // Drops this node's own value and notifies; ORs the root value's flags into
  // changeMask (may be null) when the effective value changes by it. False
  // when the node holds no value of its own or that value is read-only.
  bool ResetValueAndNotify(uint64_t index, uint32_t* changeMask);
  // Tells this node's listeners of the effective value now in force for index
  // when it differs from oldValue (or oldValue is null), then does the same
  // for each child that holds no value of its own for index.
  void NotifyChanged(uint64_t index, const BaseVal* oldValue);

  // Appends the listener (the node does not own it; it must be removed before
  // it goes) and calls it once for every key with the current effective value
  // and a null old value.
  void AddListener(CallbackListener* listener);
  // Removes every occurrence of the listener, without a call.
  void RemoveListener(CallbackListener* listener);
  bool HasListener(const CallbackListener* listener) const;

  // Writes this node's own values under their names, a read-only one as
  // {"ro": true, "value": form}: the form LoadFromDict reads.
  void Serialize(BencodedDict& dict) const;
  // Writes, under its name, every effective value of this node's chain that
  // differs from the effective value of base's chain.
  void SerializeDifferences(BencodedDict& dict, const TransferSettings& base) const;
  // SetValue, without change mask, of every entry whose key names a setting;
  // other keys are skipped. Null reads nothing.
  void LoadFromDict(const BencodedDict* dict);
  // The effective integer of index, unless it is writable and overrides (may
  // be null) holds an entry under the key's name: then that entry's integer,
  // 0 when it holds none.
  int32_t GetIntWithOverrides(uint64_t index, const BencodedDict* overrides) const;

  // The effective value of a key of that type, from any thread. A key of
  // another type, or one that no node of the chain holds, is a caller error:
  // a non-fatal assertion and the type's zero value.
  bool GetBool(uint64_t index) const;
  int32_t GetInt(uint64_t index) const;
  double GetDouble(uint64_t index) const;
  std::chrono::milliseconds GetDuration(uint64_t index) const;
  std::string GetString(uint64_t index) const;
  std::vector<std::string> GetStringList(uint64_t index) const;

  // Conversions of a bencoded value (a boolean, an integer, a text or a list,
  // depending on the type) into a value of each type; false, with out
  // unchanged, when the value does not convert or does not fit.
  static bool ConvertFromBenc(const BencEntity* value, bool& out);
  static bool ConvertFromBenc(const BencEntity* value, int& out);
  static bool ConvertFromBenc(const BencEntity* value, double& out);
  static bool ConvertFromBenc(const BencEntity* value, std::chrono::milliseconds& out);
  static bool ConvertFromBenc(const BencEntity* value, std::string& out);
  static bool ConvertFromBenc(const BencEntity* value, std::vector<std::string>& out);
  // The text forms: the whole text must read, in the "C" locale whatever the
  // process's. bool: "1", "true", "True", "0", "false", "False". int: a whole
  // number with optional sign and base prefix from -2^31 to 2^32 - 1, kept in
  // 32 bits ("4294967295" is -1). double: a finite decimal or hexadecimal
  // floating-point number. milliseconds: decimal digits up to 2^63 - 1.
  static bool ParseText(std::string_view text, bool& out);
  static bool ParseText(std::string_view text, int& out);
  static bool ParseText(std::string_view text, double& out);
  static bool ParseText(std::string_view text, std::chrono::milliseconds& out);

 private:
  // Registrations of one key each, replacing the slot's value.
  void AddBool(uint64_t index, const char* name, bool value, uint32_t flags);
  void AddInt(uint64_t index, const char* name, int value, uint32_t flags);
  void AddDouble(uint64_t index, const char* name, double value, uint32_t flags);
  void AddDuration(uint64_t index, const char* name, int64_t milliseconds, uint32_t flags);
  void AddString(uint64_t index, const char* name, const char* value, uint32_t flags);
  void AddStringList(uint64_t index, const char* name, std::vector<std::string> value,
                     uint32_t flags);

  // Installs a new value of the key with the registration's flags.
  template <typename T>
  void Register(uint64_t index, const char* name, T value, uint32_t flags);
  template <typename T>
  T GetTyped(uint64_t index) const;
  const TransferSettings& Root() const;
  // The root's (registered) value for index, or null.
  const BaseVal* Registered(uint64_t index) const;
  // Puts value into the slot (null empties it) and gives back what the slot
  // held, once no other thread can be reading it.
  std::unique_ptr<BaseVal> Exchange(uint64_t index, std::unique_ptr<BaseVal> value);

  // Owned values; null where the node holds none. Published and withdrawn
  // under valuesLock_, read by other threads under a read reference on it.
  std::array<std::atomic<BaseVal*>, kKeyCount> values_{};
  mutable SharedSpinFlags valuesLock_;
  std::vector<CallbackListener*> listeners_;
  mutable SharedSpinFlags childLock_;
  std::vector<TransferSettings*> children_;  // not owned; guarded by childLock_
  std::shared_ptr<TransferSettings> parent_;
};

// The value classes complete the class above.
#include "core/TransferSettingsValue.h"
