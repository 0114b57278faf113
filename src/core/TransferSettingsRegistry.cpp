#include <utility>

#include "core/TransferSettings.h"

namespace {

// Checks on the key table, made when it is compiled.
struct KeyRow {
  uint64_t index;
  uint32_t flags;
};

constexpr KeyRow kKeyRows[] = {
#define QM_TRANSFER_SETTING(index, id, name, type, value, flags) {index, flags},
#include "core/TransferSettingsKeys.def"
#undef QM_TRANSFER_SETTING
};

constexpr bool RowsNumberEveryKeyOnceInOrder() {
  for (uint64_t i = 0; i < std::size(kKeyRows); ++i) {
    if (kKeyRows[i].index != i) return false;
  }
  return std::size(kKeyRows) == TransferSettings::kKeyCount;
}
static_assert(RowsNumberEveryKeyOnceInOrder(), "the key table must number keys 0 to 342 in order");

}  // namespace

void TransferSettings::RegisterDefaults(TransferSettings& node) {
#define QM_TRANSFER_SETTING(index, id, name, type, value, flags) \
  node.Add##type(index, name, value, flags);
#include "core/TransferSettingsKeys.def"
#undef QM_TRANSFER_SETTING

  // Asynchronous disk I/O cannot be switched on through the settings.
  node.values_[kAsyncIo].load()->SetReadOnly(true);
  node.ResetValue(kAsyncIo, true);
}

template <typename T>
void TransferSettings::Register(uint64_t index, const char* name, T value, uint32_t flags) {
  Exchange(index, std::make_unique<TypedVal<T>>(index, name, flags | TS_FLAG_CHANGED, false,
                                                std::move(value)));
}

void TransferSettings::AddBool(uint64_t index, const char* name, bool value, uint32_t flags) {
  Register(index, name, value, flags);
}

void TransferSettings::AddInt(uint64_t index, const char* name, int value, uint32_t flags) {
  Register(index, name, value, flags);
}

void TransferSettings::AddDouble(uint64_t index, const char* name, double value, uint32_t flags) {
  Register(index, name, value, flags);
}

void TransferSettings::AddDuration(uint64_t index, const char* name, int64_t milliseconds,
                                   uint32_t flags) {
  Register(index, name, std::chrono::milliseconds(milliseconds), flags);
}

void TransferSettings::AddString(uint64_t index, const char* name, const char* value,
                                 uint32_t flags) {
  Register(index, name, std::string(value), flags);
}

void TransferSettings::AddStringList(uint64_t index, const char* name,
                                     std::vector<std::string> value, uint32_t flags) {
  Register(index, name, std::move(value), flags);
}
