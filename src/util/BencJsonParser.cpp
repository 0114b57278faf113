#include "util/BencJsonParser.h"

#include <yajl/yajl_parse.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "util/BencJsonWriter.h"
#include "util/string/Utf8.h"

namespace BencJson {

namespace {

// Unordered members are searched one by one; past this many (or the square
// root of the members, for large objects) they are merged into order.
constexpr size_t kShortTail = 16;
// Room for the members of most objects, taken with the first member, so that
// the array of members does not grow one member at a time.
constexpr size_t kFirstMembers = 8;

// The bit of a key in BuildMode::keyBits, from its length and its end bytes.
uint64_t KeyBit(const char* key, size_t length) {
  const size_t mix = length == 0 ? 0
                                 : length * 7 + static_cast<unsigned char>(key[0]) +
                                       static_cast<unsigned char>(key[length - 1]) * 3;
  return uint64_t{1} << (mix % 64);
}

// The length of a key up to its first NUL. Keys are mostly a few bytes, for
// which a loop costs less than the call.
// Whether text holds a byte that is not part of a well-formed UTF-8
// character; if so valid receives text with each such byte replaced by
// U+FFFD, as the JSON writer gives it.
bool ReplaceNonUtf8(const char* text, size_t length, std::string& valid) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  bool replaced = false;
  size_t runStart = 0;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x80) continue;
    const size_t character = StrictUtf8CharacterLength(bytes + i, length - i);
    if (character > 0) {
      i += character - 1;
      continue;
    }
    valid.append(text + runStart, i - runStart);
    valid.append(BencJson::kReplacementCharacter, sizeof(BencJson::kReplacementCharacter) - 1);
    runStart = i + 1;
    replaced = true;
  }
  if (replaced) valid.append(text + runStart, length - runStart);
  return replaced;
}

size_t KeyLength(const char* key, size_t length) {
  constexpr size_t kShortKey = 16;
  if (length > kShortKey) {
    const void* nul = memchr(key, '\0', length);
    return nul == nullptr ? length : static_cast<size_t>(static_cast<const char*>(nul) - key);
  }
  for (size_t i = 0; i < length; ++i) {
    if (key[i] == '\0') return i;
  }
  return length;
}

}  // namespace

void BuildMode::TakeKey(const char* key, size_t length) {
  BencMap& members = target->GetMapUnchecked();
  const BencKeyLookup lookup(key, length);
  const size_t size = members.size();
  const bool inOrder = sortedMembers == size &&
                       (size == 0 || BencKeyLess::Compare(members.back().first, lookup) < 0);
  const uint64_t bit = KeyBit(key, length);
  if (!inOrder) {
    if ((keyBits & bit) == 0) {
      // A new key: no earlier member to find.
    } else if (BencMap::Member* earlier = Find(lookup)) {
      pending = earlier;
      pendingIsNew = false;
      return;
    }
    const size_t tail = size - sortedMembers;
    if (tail >= kShortTail && tail * tail >= size) SettleOrder();
  } else if (size == 0) {
    members.reserve(kFirstMembers);
  }
  pending = &members.Append(key, length);
  pendingIsNew = true;
  keyBits |= bit;
  if (inOrder) ++sortedMembers;
}

BencMap::Member* BuildMode::Find(const BencKeyLookup& lookup) {
  BencMap& members = target->GetMapUnchecked();
  // Keys are cut at their first NUL as they arrive, so the lookup's length is
  // the whole key, and two keys are equal exactly when their bytes are.
  const auto equal = [&lookup](const std::string& key) {
    return key.size() == lookup.length &&
           (lookup.length == 0 ||
            (key[0] == lookup.text[0] && memcmp(key.data(), lookup.text, lookup.length) == 0));
  };
  // A short object is searched member by member, in or out of order.
  const size_t searchedInOrder = members.size() <= kShortTail ? 0 : sortedMembers;
  const auto sortedEnd = members.begin() + static_cast<ptrdiff_t>(searchedInOrder);
  if (searchedInOrder != 0) {
    const auto found = std::lower_bound(members.begin(), sortedEnd, lookup,
                                        [](const BencMap::Member& member, const BencKeyLookup& k) {
                                          return BencKeyLess::Compare(member.first, k) < 0;
                                        });
    if (found != sortedEnd && equal(found->first)) return &*found;
  }
  for (auto member = sortedEnd; member != members.end(); ++member) {
    if (equal(member->first)) return &*member;
  }
  return nullptr;
}

const std::string& BuildMode::PendingKey() const {
  if (!isDict) return BencEntity::SharedEmptyString();
  return pending != nullptr ? pending->first : heldKey;
}

void BuildMode::HoldPendingKey() {
  if (!isDict || pending == nullptr || !pendingIsNew) return;
  BencMap& members = target->GetMapUnchecked();
  // The member is the last one appended: its value would have come next.
  heldKey = pending->first;
  if (sortedMembers == members.size()) --sortedMembers;
  members.erase(members.end() - 1);
  pending = nullptr;
}

void BuildMode::SettleOrder() {
  if (!isDict) return;
  BencMap& members = target->GetMapUnchecked();
  if (sortedMembers == members.size()) return;
  members.MergeUnsortedTail(sortedMembers);
  sortedMembers = members.size();
}

// YAJL's callbacks; each returns 1 to go on and 0 to stop the parse, with the
// parser's error text set.
struct ParserCallbacks {
  static Parser& Of(void* context) { return *static_cast<Parser*>(context); }

  static int Null(void* context) {
    Parser& parser = Of(context);
    if ((parser.options_ & JSON_REJECT_NULL) != 0) {
      parser.error_ = "null value for '" + parser.stack_.back().PendingKey() + "'";
      return 0;
    }
    if (!parser.Charge(Parser::kSlotBytes)) return 0;
    // A new element is empty already; an earlier value stays.
    parser.Place();
    return 1;
  }

  static int Boolean(void* context, int value) {
    if (!Of(context).Charge(Parser::kSlotBytes)) return 0;
    Of(context).PlaceReplacing()->SetBool(value != 0);
    return 1;
  }

  // Integers and numbers with a fraction or exponent, read here rather than
  // by YAJL, whose integer reader refuses the smallest 64-bit integer.
  static int Number(void* context, const char* text, size_t length) {
    Parser& parser = Of(context);
    if (!parser.Charge(Parser::kSlotBytes)) return 0;
    const char* end = text + length;
    // Most numbers are integers of up to 19 digits, which fit in 64 unsigned
    // bits: read in one pass.
    constexpr ptrdiff_t kFittingDigits = 19;
    const bool negative = text != end && *text == '-';
    const char* digits = text + (negative ? 1 : 0);
    const char* digit = digits;
    uint64_t magnitude = 0;
    for (; digit != end && digit - digits < kFittingDigits && *digit >= '0' && *digit <= '9';
         ++digit) {
      magnitude = magnitude * 10 + static_cast<uint64_t>(*digit - '0');
    }
    if (digit == end && digit != digits) {
      const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
      if (magnitude > limit) {
        parser.error_ = "parse error: integer overflow\n";
        return 0;
      }
      const int64_t value =
          negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
      if (BencEntity* element = parser.Place()) element->SetInt64(value);
      return 1;
    }
    if (std::find_if(digit, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      int64_t value = 0;
      if (std::from_chars(text, end, value).ec != std::errc()) {
        parser.error_ = "parse error: integer overflow\n";
        return 0;
      }
      if (BencEntity* element = parser.Place()) element->SetInt64(value);
      return 1;
    }
    // The common case, read in place and rounded as strtod rounds; a value out
    // of range takes strtod's path, which tells an overflow from an underflow.
    double quick = 0;
    const std::from_chars_result read = std::from_chars(text, end, quick);
    if (read.ec == std::errc() && read.ptr == end) {
      parser.PlaceReplacing()->SetDouble(quick);
      return 1;
    }
    // strtod wants a terminated text; numbers are short but may be of any length.
    char buffer[64];
    std::string longText;
    const char* terminated = buffer;
    if (length < sizeof(buffer)) {
      memcpy(buffer, text, length);
      buffer[length] = '\0';
    } else {
      longText.assign(text, length);
      terminated = longText.c_str();
    }
    errno = 0;
    const double value = strtod(terminated, nullptr);
    if (std::isinf(value) && errno == ERANGE) {
      parser.error_ = "parse error: numeric (floating point) overflow\n";
      return 0;
    }
    parser.PlaceReplacing()->SetDouble(value);
    return 1;
  }

  static int String(void* context, const unsigned char* text, size_t length) {
    if (!Of(context).Charge(Parser::kSlotBytes + length)) return 0;
    if (BencEntity* element = Of(context).Place()) {
      element->SetString(text != nullptr ? reinterpret_cast<const char*>(text) : "", length);
    }
    return 1;
  }

  static int StartMap(void* context) { return Of(context).Open(BENC_DICT) ? 1 : 0; }

  static int MapKey(void* context, const unsigned char* text, size_t length) {
    const char* key = reinterpret_cast<const char*>(text);
    const size_t keyLength = KeyLength(key, length);
    if (!Of(context).Charge(Parser::kMemberBytes + keyLength)) return 0;
    // An escaped lone surrogate reads as bytes that are not UTF-8, which the
    // writer gives as U+FFFD: two keys that differ only there are one key in
    // any JSON written of them, so they are one key from the start.
    std::string valid;
    if (ReplaceNonUtf8(key, keyLength, valid)) {
      Of(context).stack_.back().TakeKey(valid.data(), valid.size());
    } else {
      Of(context).stack_.back().TakeKey(key, keyLength);
    }
    return 1;
  }

  static int EndContainer(void* context) {
    Of(context).Close();
    return 1;
  }

  static int StartArray(void* context) { return Of(context).Open(BENC_LIST) ? 1 : 0; }
};

namespace {

const yajl_callbacks kCallbacks = {
    ParserCallbacks::Null,
    ParserCallbacks::Boolean,
    nullptr,
    nullptr,
    ParserCallbacks::Number,
    ParserCallbacks::String,
    ParserCallbacks::StartMap,
    ParserCallbacks::MapKey,
    ParserCallbacks::EndContainer,
    ParserCallbacks::StartArray,
    ParserCallbacks::EndContainer,
};

}  // namespace

Parser::Parser(uint32_t options, size_t maxTreeBytes)
    : handle_(yajl_alloc(&kCallbacks, nullptr, this)),
      root_(BENC_LIST),
      options_(options),
      treeLeft_(maxTreeBytes) {
  BuildMode& root = stack_.emplace_back();
  root.isDict = false;
  root.target = &root_;
}

Parser::~Parser() {
  if (handle_ != nullptr) yajl_free(handle_);
}

bool Parser::Feed(const char* text, size_t length) {
  if (handle_ == nullptr) {
    if (error_.empty()) error_ = "memory error: out of memory\n";
    return false;
  }
  yajl_status status;
  if (text == nullptr) {
    status = yajl_complete_parse(handle_);
  } else {
    if (length == kNulTerminated) length = strlen(text);
    status = yajl_parse(handle_, reinterpret_cast<const unsigned char*>(text), length);
  }
  SettleOpenDictionaries();
  if (status == yajl_status_error && error_.empty()) {
    unsigned char* message = yajl_get_error(handle_, 0, nullptr, 0);
    if (message != nullptr) {
      error_ = reinterpret_cast<const char*>(message);
      yajl_free_error(handle_, message);
    }
  }
  return status == yajl_status_ok;
}

bool Parser::ParseText(const char* text, size_t length) {
  if (text == nullptr) {
    text = "";
    length = 0;
  }
  return Feed(text, length) && Feed(nullptr);
}

bool Parser::Charge(size_t bytes) {
  if (bytes <= treeLeft_) {
    treeLeft_ -= bytes;
    return true;
  }
  treeLeft_ = 0;
  error_ = "parse error: the value takes more room than its kind may\n";
  return false;
}

bool Parser::Open(BencKind kind) {
  if (stack_.size() > kMaxDepth) {
    error_ = "parse error: more than 512 nested objects and arrays\n";
    return false;
  }
  if (!Charge(kSlotBytes)) return false;
  bool placed = false;
  BencEntity* container = stack_.back().Place(placed);
  if (placed) {
    // A new element holds nothing: the container is built over it.
    new (container) BencEntity(kind);
  } else if (container->GetKind() != kind) {
    // An earlier value of another kind holds the key, and it cannot take
    // this container's members.
    error_ = "parse error: a repeated key changes the kind of its value\n";
    return false;
  }
  // A container met again under its key is whole and in order already.
  const bool reopened = !placed && kind == BENC_DICT;
  const size_t sortedMembers = reopened ? container->GetMapUnchecked().size() : 0;
  // Filled in place: the level is built where it stays.
  BuildMode& level = stack_.emplace_back();
  level.isDict = kind == BENC_DICT;
  level.target = container;
  level.sortedMembers = sortedMembers;
  level.keyBits = reopened ? ~uint64_t{0} : 0;
  return true;
}

void Parser::Close() {
  // YAJL balances the brackets; the root level stays whatever comes.
  if (stack_.size() <= 1) return;
  stack_.back().SettleOrder();
  stack_.pop_back();
}

void Parser::SettleOpenDictionaries() {
  // Only the innermost level can wait for a value; the others' last members
  // hold the open containers. Members stay where they are, so the containers
  // of inner levels do too.
  stack_.back().HoldPendingKey();
  for (BuildMode& mode : stack_) mode.SettleOrder();
}

}  // namespace BencJson

BencEntity JsonToBenc(std::string_view text, size_t maxTreeBytes) {
  BencJson::Parser parser(0, maxTreeBytes);
  if (!parser.ParseText(text.data(), text.size())) return BencEntity();
  BencVector& values = parser.Root().GetVectorUnchecked();
  return values.empty() ? BencEntity() : std::move(values.front());
}

BencEntity JsonToBencList(std::string_view text, size_t maxTreeBytes) {
  BencEntity value = JsonToBenc(text, maxTreeBytes);
  return value.IsList() ? std::move(value) : BencEntity(BENC_LIST);
}

BencEntity BencodedDict::FromJson(std::string_view json) {
  BencEntity value = JsonToBenc(json);
  return value.IsDict() ? std::move(value) : BencEntity(BENC_DICT);
}
