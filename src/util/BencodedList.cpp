#include "util/BencodedList.h"

#include "logging/Log.h"
#include "util/FoundValue.h"

namespace {

BencVector* CheckedVector(BencodedList& list) {
  BencEntity& self = list.AsEntity();
  if (self.IsList()) return &self.GetVectorUnchecked();
  ASSERT_FAILED();
  return nullptr;
}

const BencVector* CheckedVector(const BencodedList& list) {
  return CheckedVector(const_cast<BencodedList&>(list));
}

// The element at index, or null after an assertion for a wrong-kind list or
// an index past the end.
const BencEntity* CheckedElement(const BencodedList& list, size_t index) {
  const BencVector* elements = CheckedVector(list);
  if (elements == nullptr) return nullptr;
  if (index >= elements->size()) {
    ASSERT_FAILED();
    return nullptr;
  }
  return &(*elements)[index];
}

}  // namespace

BencEntity BencodedList::FromValues(const BencEntity* values, size_t count) {
  BencEntity list(BENC_LIST);
  list.GetVectorUnchecked().assign(values, values + count);
  return list;
}

size_t BencodedList::GetCount() const {
  const BencVector* elements = CheckedVector(*this);
  return elements != nullptr ? elements->size() : 0;
}

BencEntity* BencodedList::ElementAt(size_t index) {
  return const_cast<BencEntity*>(CheckedElement(*this, index));
}

const BencEntity* BencodedList::ElementAt(size_t index) const {
  return CheckedElement(*this, index);
}

BencodedDict* BencodedList::GetDict(size_t index) {
  BencEntity* element = ElementAt(index);
  return element != nullptr && element->IsDict() ? element : nullptr;
}

const BencodedDict* BencodedList::GetDict(size_t index) const {
  return const_cast<BencodedList*>(this)->GetDict(index);
}

BencodedList* BencodedList::GetList(size_t index) {
  BencEntity* element = ElementAt(index);
  return element != nullptr && element->IsList() ? element : nullptr;
}

const BencodedList* BencodedList::GetList(size_t index) const {
  return const_cast<BencodedList*>(this)->GetList(index);
}

const std::string& BencodedList::GetStringRef(size_t index) const {
  const BencEntity* element = ElementAt(index);
  if (element == nullptr) return BencEntity::SharedEmptyString();
  if (element->GetKind() != BENC_STR) ASSERT_FAILED();
  return element->GetStringRef();
}

const std::string& BencodedList::GetStringRefOrEmpty(size_t index) const {
  return FoundValue(ElementAt(index)).StringRef();
}

const char* BencodedList::GetStringData(size_t index) const {
  return FoundValue(ElementAt(index)).CString();
}

std::string BencodedList::GetString(size_t index) const {
  return FoundValue(ElementAt(index)).String();
}

int32_t BencodedList::GetInt(size_t index, int32_t defaultValue) const {
  return FoundValue(ElementAt(index)).Int(defaultValue);
}

uint32_t BencodedList::GetUInt(size_t index, uint32_t defaultValue) const {
  return static_cast<uint32_t>(GetInt(index, static_cast<int32_t>(defaultValue)));
}

int64_t BencodedList::GetInt64(size_t index, int64_t defaultValue) const {
  return FoundValue(ElementAt(index)).Int64(defaultValue);
}

bool BencodedList::GetBool(size_t index, bool defaultValue) const {
  return FoundValue(ElementAt(index)).Bool(defaultValue);
}

ByteVector BencodedList::GetBytes(size_t index) const {
  return FoundValue(ElementAt(index)).Bytes();
}

std::string BencodedList::CopyOwnedString(size_t index) const {
  const BencEntity* element = ElementAt(index);
  if (element == nullptr) return std::string();
  if (element->GetKind() != BENC_STR) {
    ASSERT_FAILED();
    return std::string();
  }
  return element->GetStringUnchecked();
}

std::string_view BencodedList::StringViewAt(size_t index) const {
  return FoundValue(ElementAt(index)).StringView();
}

BencEntity* BencodedList::Append(BencEntity&& value) {
  BencVector* elements = CheckedVector(*this);
  if (elements == nullptr) return nullptr;
  return &elements->emplace_back(std::move(value));
}

BencEntity* BencodedList::AppendInt(int32_t value) {
  BencEntity* element = Append(BencEntity());
  if (element != nullptr) element->SetInt(value);
  return element;
}

BencEntity* BencodedList::AppendInt64(int64_t value) {
  BencEntity* element = Append(BencEntity());
  if (element != nullptr) element->SetInt64(value);
  return element;
}

BencEntity* BencodedList::AppendBool(bool value) {
  BencEntity* element = Append(BencEntity());
  if (element != nullptr) element->SetBool(value);
  return element;
}

BencEntity* BencodedList::AppendString(const char* text, size_t length) {
  if (text == nullptr) ASSERT_FATAL();
  BencEntity* element = Append(BencEntity());
  if (element != nullptr) element->SetString(text, length);
  return element;
}

BencEntity* BencodedList::AppendBytes(const ByteVector& bytes) {
  BencEntity* element = Append(BencEntity());
  if (element != nullptr) element->TakeString(std::string(bytes.begin(), bytes.end()));
  return element;
}

BencEntity* BencodedList::AppendStringView(const char* data, size_t length) {
  BencEntity* element = Append(BencEntity());
  if (element != nullptr) element->SetStringView(data, length);
  return element;
}

BencodedDict* BencodedList::AppendDict() {
  return Append(BencEntity(BENC_DICT));
}

BencodedList* BencodedList::AppendList() {
  return Append(BencEntity(BENC_LIST));
}

void BencodedList::Erase(size_t index) {
  BencVector* elements = CheckedVector(*this);
  if (elements == nullptr) return;
  if (index >= elements->size()) {
    ASSERT_FAILED();
    return;
  }
  elements->erase(elements->begin() + static_cast<std::ptrdiff_t>(index));
}

void BencodedList::Clear() {
  BencVector* elements = CheckedVector(*this);
  if (elements != nullptr) elements->clear();
}

void BencodedList::Reserve(size_t count) {
  BencVector* elements = CheckedVector(*this);
  if (elements != nullptr) elements->reserve(count);
}
