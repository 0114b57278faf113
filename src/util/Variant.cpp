#include "util/Variant.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "logging/Log.h"
#include "util/IDispatch.h"

namespace {

uint64_t CountElements(VariantArray* array) {
  uint64_t count = 1;
  const VariantArrayBound* bounds = array->Bounds();
  for (uint16_t i = 0; i < array->dimensionCount; ++i) count *= bounds[i].elementCount;
  return count;
}

int32_t ClearArray(VariantArray* array) {
  int32_t result = kVariantOk;
  if (array->features & kVariantArrayHoldsVariants) {
    Variant* elements = static_cast<Variant*>(array->elements);
    const uint64_t count = CountElements(array);
    for (uint64_t i = 0; i < count; ++i) {
      const int32_t elementResult = VariantClear(&elements[i]);
      if (elementResult != kVariantOk) result = elementResult;
    }
  } else if (array->features != 0) {
    // Elements of other kinds (texts, objects) are never handed to us.
    ASSERT_FAILED();
  }
  free(array->elements);
  free(array);
  return result;
}

}  // namespace

int32_t VariantClear(Variant* variant) {
  if (variant == nullptr) return kVariantOk;
  int32_t result = kVariantOk;
  switch (variant->type) {
    case kVariantEmpty:
    case kVariantNull:
    case kVariantInt16:
    case kVariantInt32:
    case kVariantFloat:
    case kVariantDouble:
    case kVariantBool:
    case kVariantUint8:
    case kVariantUint32:
    case kVariantInt64:
    case kVariantUint64:
    case kVariantInt:
    case kVariantVoid:
      break;
    case kVariantText:
      free(variant->value.text);
      break;
    case kVariantDispatch:
      if (variant->value.dispatch != nullptr) {
        result = static_cast<int32_t>(variant->value.dispatch->Release());
      }
      break;
    case kVariantCArray:
    case kVariantArrayOfVariants:
      if (variant->value.array != nullptr) result = ClearArray(variant->value.array);
      break;
    default:
      ASSERT_FAILED();
      result = kVariantUnsupportedType;
      break;
  }
  *variant = Variant();
  return result;
}

char* SysAllocString(const char* text) {
  return text != nullptr ? strdup(text) : nullptr;
}

char* SysAllocStringLen(const char* bytes, size_t length) {
  if (length == std::numeric_limits<size_t>::max()) return nullptr;
  char* text = static_cast<char*>(calloc(length + 1, 1));
  if (text != nullptr && bytes != nullptr && length != 0) memcpy(text, bytes, length);
  return text;
}

int32_t SysFreeString(char* text) {
  free(text);
  return kVariantOk;
}

size_t SysStringLen(const char* text) {
  return text != nullptr ? strlen(text) : 0;
}
