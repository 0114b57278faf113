#include "util/BencEntity.h"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include "fs/util/GuardedFile.h"
#include "logging/Log.h"
#include "util/Bencoding.h"
#include "util/string/Utf8.h"

// Every value sits in the arrays of lists and dictionaries: the two views must
// add nothing to the largest member and the kind.
static_assert(sizeof(BencEntity) ==
                  std::max({sizeof(std::string), sizeof(BencVector), sizeof(BencMap)}) +
                      sizeof(uint64_t),
              "BencodedDict and BencodedList must stay empty bases");

namespace {

bool IsContainerKind(BencKind kind) {
  return kind == BENC_LIST || kind == BENC_DICT;
}

// An optional "-", one or more digits and nothing else, inside the signed
// 64-bit range; leading zeros are fine.
std::optional<int64_t> ParseStrictDecimal(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

BencEntity* FollowReferences(BencEntity* value) {
  while (value != nullptr && value->GetKind() == BENC_REF) value = value->GetReference();
  return value;
}

}  // namespace

BencEntity::BencEntity(BencKind kind) : kind_(kind) {
  switch (kind) {
    case BENC_STR:
      new (&value_.string) std::string();
      break;
    case BENC_LIST:
      new (&value_.list) BencVector();
      break;
    case BENC_DICT:
      new (&value_.dict) BencMap();
      break;
    case BENC_STR_VIEW:
    case BENC_RAW_VIEW:
      value_.view = View{nullptr, 0};
      break;
    case BENC_REF:
      value_.reference = nullptr;
      break;
    default:
      break;
  }
}

BencEntity BencEntity::Parse(const char* data, size_t length) {
  BencEntity value;
  Bencoding::ParseInPlace(data, length, value);
  return value;
}

BencEntity::BencEntity(const BencEntity& other) : kind_(BENC_NONE) {
  CopyConstruct(other);
}

BencEntity& BencEntity::operator=(const BencEntity& other) {
  if (this != &other) {
    BencEntity copy(other);
    FreeMembers();
    MoveConstruct(std::move(copy));
  }
  return *this;
}

BencEntity& BencEntity::operator=(BencEntity&& other) noexcept {
  if (this != &other) {
    BencEntity taken(std::move(other));
    FreeMembers();
    MoveConstruct(std::move(taken));
  }
  return *this;
}

void BencEntity::CopyConstruct(const BencEntity& other) {
  const BencEntity* source = &other;
  if (other.kind_ == BENC_REF) {
    // A copy never borrows a sub-tree: it owns a copy of what the chain leads to.
    ASSERT_FAILED();
    source = FollowReferences(other.value_.reference);
    if (source == nullptr) return;
  }
  kind_ = source->kind_;
  switch (kind_) {
    case BENC_INT:
    case BENC_BIGINT:
    case BENC_BOOL:
    case BENC_DOUBLE:
      value_.word = source->value_.word;
      break;
    case BENC_STR:
      new (&value_.string) std::string(source->value_.string);
      break;
    case BENC_LIST:
      new (&value_.list) BencVector(source->value_.list);
      break;
    case BENC_DICT:
      new (&value_.dict) BencMap(source->value_.dict);
      break;
    case BENC_STR_VIEW:
      value_.view = source->value_.view;
      break;
    case BENC_NONE:
    case BENC_NULL:
      break;
    default:
      // Invalid values and raw views are not copied; nothing reads the
      // payload of such a copy.
      ASSERT_FAILED();
      value_.word = 0;
      break;
  }
}

void BencEntity::MoveConstruct(BencEntity&& other) {
  kind_ = other.kind_;
  switch (kind_) {
    case BENC_INT:
    case BENC_BIGINT:
    case BENC_BOOL:
    case BENC_DOUBLE:
      value_.word = other.value_.word;
      break;
    case BENC_STR:
      new (&value_.string) std::string(std::move(other.value_.string));
      other.value_.string.clear();
      break;
    case BENC_LIST:
      new (&value_.list) BencVector(std::move(other.value_.list));
      other.value_.list.clear();
      break;
    case BENC_DICT:
      new (&value_.dict) BencMap(std::move(other.value_.dict));
      other.value_.dict.clear();
      break;
    case BENC_STR_VIEW:
    case BENC_RAW_VIEW:
      value_.view = other.value_.view;
      break;
    case BENC_REF:
      value_.reference = other.value_.reference;
      other.value_.reference = nullptr;
      break;
    case BENC_NONE:
    case BENC_NULL:
      break;
    default:
      ASSERT_FAILED();
      value_.word = 0;
      break;
  }
}

void BencEntity::ReleaseOwned() {
  switch (kind_) {
    case BENC_STR:
      value_.string.~basic_string();
      break;
    case BENC_LIST:
      value_.list.~BencVector();
      break;
    case BENC_DICT:
      value_.dict.~BencMap();
      break;
    default:
      break;
  }
}

void BencEntity::SetWord(BencKind kind, int64_t word) {
  FreeMembers();
  value_.word = word;
  kind_ = kind;
}

void BencEntity::SetInt(int32_t value) {
  SetWord(BENC_INT, value);
}

void BencEntity::SetInt64(int64_t value) {
  SetWord(BENC_BIGINT, value);
}

void BencEntity::SetBool(bool value) {
  SetWord(BENC_BOOL, value ? 1 : 0);
}

void BencEntity::SetDouble(double value) {
  SetWord(BENC_DOUBLE, std::bit_cast<int64_t>(value));
}

void BencEntity::InstallString(std::string&& text) {
  if (kind_ == BENC_NONE || HoldsWord(kind_)) {
    // Nothing here can hold text.
    new (&value_.string) std::string(std::move(text));
    kind_ = BENC_STR;
    return;
  }
  // text may be this value's own string, or one inside it: take it before
  // releasing.
  std::string taken(std::move(text));
  FreeMembers();
  new (&value_.string) std::string(std::move(taken));
  kind_ = BENC_STR;
}

void BencEntity::SetString(const char* text, size_t length) {
  if (text == nullptr) ASSERT_FATAL();
  if (length == static_cast<size_t>(-1)) length = strlen(text);
  if (kind_ == BENC_NONE || HoldsWord(kind_)) {
    // Nothing here can hold text: build the string in place.
    new (&value_.string) std::string(text, length);
    kind_ = BENC_STR;
    return;
  }
  InstallString(std::string(text, length));
}

void BencEntity::TakeString(std::string&& text) {
  InstallString(std::move(text));
}

void BencEntity::SetUtf8String(const char* text, size_t length) {
  if (text == nullptr) ASSERT_FATAL();
  std::string converted;
  MakeUtf8String(converted, text, length);
  InstallString(std::move(converted));
}

void BencEntity::SetStringView(const char* data, size_t length) {
  FreeMembers();
  value_.view = View{data, length};
  kind_ = BENC_STR_VIEW;
}

void BencEntity::SetReference(BencEntity* target) {
  FreeMembers();
  value_.reference = target;
  kind_ = BENC_REF;
}

void BencEntity::SetRawView(const void* data, size_t length) {
  FreeMembers();
  value_.view = View{static_cast<const char*>(data), length};
  kind_ = BENC_RAW_VIEW;
}

double BencEntity::GetDouble(double defaultValue) const {
  if (kind_ == BENC_DOUBLE) return std::bit_cast<double>(value_.word);
  return IsInteger() ? static_cast<double>(value_.word) : defaultValue;
}

int64_t BencEntity::GetIntParsed(int64_t defaultValue) const {
  if (IsInteger()) return value_.word;
  return GetInt64FromString().value_or(defaultValue);
}

std::optional<int64_t> BencEntity::GetInt64FromString() const {
  if (!IsString()) return std::nullopt;
  return ParseStrictDecimal(GetStringView());
}

bool BencEntity::GetBoolParsed(bool defaultValue) const {
  if (IsInteger() || kind_ == BENC_BOOL) return value_.word != 0;
  const std::optional<int64_t> parsed = GetInt64FromString();
  return parsed ? *parsed != 0 : defaultValue;
}

const char* BencEntity::GetStringData() const {
  if (IsString()) return GetStringView().data();
  ASSERT_FAILED();
  return nullptr;
}

std::string BencEntity::GetString() const {
  return std::string(GetStringView());
}

std::string_view BencEntity::GetStringView() const {
  if (kind_ == BENC_STR) return value_.string;
  if (kind_ == BENC_STR_VIEW) return std::string_view(value_.view.data, value_.view.length);
  return {};
}

const std::string& BencEntity::GetStringRef() const {
  return kind_ == BENC_STR ? value_.string : SharedEmptyString();
}

const std::string& BencEntity::SharedEmptyString() {
  static const std::string empty;
  return empty;
}

BencEntity* BencEntity::FindKey(BencKey key) {
  if (kind_ != BENC_DICT) return nullptr;
  const auto found = value_.dict.find(BencKeyLookup(key.CString()));
  return found == value_.dict.end() ? nullptr : &found->second;
}

const BencEntity* BencEntity::FindKey(BencKey key) const {
  return const_cast<BencEntity*>(this)->FindKey(key);
}

bool BencEntity::Equals(const BencEntity& other) const {
  switch (kind_) {
    case BENC_NONE:
      return other.kind_ == BENC_NONE;
    case BENC_INT:
    case BENC_BIGINT:
    case BENC_BOOL:
      return (other.IsInteger() || other.kind_ == BENC_BOOL) && value_.word == other.value_.word;
    case BENC_STR:
    case BENC_STR_VIEW:
      return other.IsString() && GetStringView() == other.GetStringView();
    case BENC_LIST: {
      if (other.kind_ != BENC_LIST || value_.list.size() != other.value_.list.size()) return false;
      for (size_t i = 0; i < value_.list.size(); ++i) {
        if (!value_.list[i].Equals(other.value_.list[i])) return false;
      }
      return true;
    }
    case BENC_DICT: {
      if (other.kind_ != BENC_DICT || value_.dict.size() != other.value_.dict.size()) return false;
      auto theirs = other.value_.dict.begin();
      for (const auto& [key, value] : value_.dict) {
        if (key != theirs->first || !value.Equals(theirs->second)) return false;
        ++theirs;
      }
      return true;
    }
    default:
      // References are never followed; the other kinds have no equality.
      return false;
  }
}

void BencEntity::MakeOwned() {
  switch (kind_) {
    case BENC_STR_VIEW:
      InstallString(std::string(GetStringView()));
      break;
    case BENC_LIST:
      for (BencEntity& element : value_.list) element.MakeOwned();
      break;
    case BENC_DICT:
      for (auto& entry : value_.dict) entry.second.MakeOwned();
      break;
    default:
      break;
  }
}

void BencEntity::Walk(const WalkCallback& callback) {
  BencEntity* start = FollowReferences(this);
  if (start == nullptr || !IsContainerKind(start->kind_)) {
    ASSERT_FAILED();
    return;
  }
  start->WalkContainer(callback);
}

void BencEntity::WalkContainer(const WalkCallback& callback) {
  if (kind_ == BENC_LIST) {
    for (BencEntity& element : value_.list) {
      if (IsContainerKind(element.kind_)) element.WalkContainer(callback);
    }
    return;
  }
  for (auto& [key, value] : value_.dict) {
    if (!callback(key, &value)) return;
    BencEntity* target = FollowReferences(&value);
    if (target != nullptr && IsContainerKind(target->kind_)) target->WalkContainer(callback);
  }
}

int32_t BencEntity::LoadGuardedFile(const std::string& path) {
  *this = BencEntity(BENC_DICT);
  return LoadGuardedBencodedFile(path, *this);
}
