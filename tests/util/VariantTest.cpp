#include "util/Variant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "gui/desktop-ui/desktop/IDispatchExBase.h"
#include "support/LogCapture.h"

namespace {

// A host object that tells when its last reference went.
const DispatchMember kNoMembers[] = {{nullptr, 0, 0}};

class Probe final : public IDispatchExBase {
 public:
  explicit Probe(bool* destroyed) : IDispatchExBase(kNoMembers), destroyed_(destroyed) {}
  HRESULT Invoke(DISPID, const IID&, uint32_t, uint16_t, DISPPARAMS*, Variant*, EXCEPINFO*,
                 uint32_t*) override {
    return S_OK;
  }
  HRESULT InvokeImpl(DISPID, uint16_t, DISPPARAMS*, Variant*) override { return S_OK; }

 private:
  ~Probe() override { *destroyed_ = true; }
  bool* destroyed_;
};

bool IsEmpty(const Variant& variant) {
  return variant.type == kVariantEmpty && variant.value.uint64 == 0;
}

Variant TextVariant(const char* text) {
  Variant variant;
  variant.type = kVariantText;
  variant.value.text = SysAllocString(text);
  return variant;
}

Variant DispatchVariant(IDispatch* object) {
  Variant variant;
  variant.type = kVariantDispatch;
  variant.value.dispatch = object;
  return variant;
}

// An array record as a host makes it: the record, its bounds behind it in the
// same block, and the elements in a block of their own.
VariantArray* MakeArray(const std::vector<uint32_t>& counts, uint16_t features, void* elements) {
  void* block = malloc(sizeof(VariantArray) + counts.size() * sizeof(VariantArrayBound));
  auto* array =
      new (block) VariantArray{static_cast<uint16_t>(counts.size()), features, 0, elements};
  for (size_t i = 0; i < counts.size(); ++i) array->Bounds()[i] = {counts[i], 0};
  return array;
}

TEST(VariantClear, ValuesWithoutResourcesOnlyBecomeEmpty) {
  const uint16_t types[] = {kVariantEmpty,  kVariantNull,   kVariantInt16,  kVariantInt32,
                            kVariantFloat,  kVariantDouble, kVariantBool,   kVariantUint8,
                            kVariantUint32, kVariantInt64,  kVariantUint64, kVariantInt,
                            kVariantVoid};
  LogCapture capture;
  for (uint16_t type : types) {
    Variant variant;
    variant.type = type;
    variant.value.int64 = -1;
    EXPECT_EQ(VariantClear(&variant), kVariantOk) << type;
    EXPECT_TRUE(IsEmpty(variant)) << type;
  }
  EXPECT_EQ(VariantClear(nullptr), kVariantOk);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(VariantClear, FreesItsText) {
  Variant variant = TextVariant("héllo");
  EXPECT_EQ(VariantClear(&variant), kVariantOk);  // ASan reports the text if it leaked
  EXPECT_TRUE(IsEmpty(variant));
  Variant nullText = TextVariant(nullptr);
  EXPECT_EQ(VariantClear(&nullText), kVariantOk);
  EXPECT_TRUE(IsEmpty(nullText));
}

TEST(VariantClear, ReleasesItsDispatchObjectOnce) {
  bool destroyed = false;
  auto* object = new Probe(&destroyed);
  EXPECT_EQ(object->AddRef(), 2u);
  Variant variant = DispatchVariant(object);
  EXPECT_EQ(VariantClear(&variant), 1);  // the count left, not a failure
  EXPECT_TRUE(IsEmpty(variant));
  EXPECT_EQ(VariantClear(&variant), kVariantOk);  // nothing left to release
  EXPECT_FALSE(destroyed);

  variant = DispatchVariant(object);
  EXPECT_EQ(VariantClear(&variant), 0);
  EXPECT_TRUE(destroyed);

  variant = DispatchVariant(nullptr);
  EXPECT_EQ(VariantClear(&variant), kVariantOk);
  EXPECT_TRUE(IsEmpty(variant));
}

TEST(VariantClear, UnsupportedTypesAreReportedAndStillEmptied) {
  const uint16_t types[] = {6,  7,  10, 12, 13, 14,     15,     16,
                            18, 23, 25, 26, 28, 0x2008, 0x200D, 0xFFFF};
  for (uint16_t type : types) {
    LogCapture capture;
    Variant variant;
    variant.type = type;
    variant.value.int32 = 5;
    EXPECT_EQ(VariantClear(&variant), kVariantUnsupportedType) << type;
    EXPECT_TRUE(IsEmpty(variant)) << type;
    EXPECT_TRUE(capture.Contains("assert failed")) << type;
  }
}

TEST(VariantClear, ReleasesEveryElementOfAnArrayOfVariants) {
  bool firstDestroyed = false;
  bool secondDestroyed = false;
  auto* first = new Probe(&firstDestroyed);
  auto* second = new Probe(&secondDestroyed);
  second->AddRef();
  // Two dimensions of 3 and 2 elements: six variants.
  auto* elements = static_cast<Variant*>(calloc(6, sizeof(Variant)));
  elements[0].type = 7;  // unsupported: reported, the others go on
  elements[1] = TextVariant("a");
  elements[2] = DispatchVariant(second);  // keeps one reference: result 1
  elements[3] = DispatchVariant(first);   // its last reference: result 0
  elements[4] = TextVariant("b");
  elements[5].type = kVariantInt32;
  LogCapture capture;
  Variant variant;
  variant.type = kVariantArrayOfVariants;
  variant.value.array = MakeArray({3, 2}, kVariantArrayHoldsVariants, elements);
  EXPECT_EQ(VariantClear(&variant), 1);  // the last non-zero element result
  EXPECT_TRUE(IsEmpty(variant));
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_TRUE(firstDestroyed);
  EXPECT_FALSE(secondDestroyed);

  // No dimensions: one element.
  auto* single = static_cast<Variant*>(calloc(1, sizeof(Variant)));
  *single = DispatchVariant(second);
  variant.type = kVariantCArray;
  variant.value.array = MakeArray({}, kVariantArrayHoldsVariants, single);
  EXPECT_EQ(VariantClear(&variant), 0);
  EXPECT_TRUE(IsEmpty(variant));
  EXPECT_TRUE(secondDestroyed);
}

TEST(VariantClear, AnArrayOfOtherElementsIsFreedWithoutTouchingThem) {
  struct Case {
    uint16_t features;
    bool reported;
  };
  for (const Case& c : {Case{0, false}, Case{0x100, true}}) {
    LogCapture capture;
    Variant variant;
    variant.type = kVariantArrayOfVariants;
    // Elements that are not variants: read as variants they would look like
    // texts at a wild address.
    auto* elements = static_cast<uint16_t*>(malloc(4 * sizeof(Variant)));
    for (size_t i = 0; i < 4 * sizeof(Variant) / 2; ++i) elements[i] = kVariantText;
    variant.value.array = MakeArray({4}, c.features, elements);
    EXPECT_EQ(VariantClear(&variant), kVariantOk);
    EXPECT_TRUE(IsEmpty(variant));
    EXPECT_EQ(capture.Contains("assert failed"), c.reported) << c.features;
  }
  Variant nullArray;
  nullArray.type = kVariantArrayOfVariants;
  EXPECT_EQ(VariantClear(&nullArray), kVariantOk);
  EXPECT_TRUE(IsEmpty(nullArray));
}

TEST(VariantText, AllocatesCopiesAndMeasures) {
  char* copy = SysAllocString("abc");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "abc");
  EXPECT_EQ(SysStringLen(copy), 3u);
  EXPECT_EQ(SysFreeString(copy), 0);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);

  char* sized = SysAllocStringLen("abcdef", 3);
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(memcmp(sized, "abc\0", 4), 0);
  SysFreeString(sized);

  char* zeros = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(memcmp(zeros, "\0\0\0\0", 4), 0);
  EXPECT_EQ(SysStringLen(zeros), 0u);
  SysFreeString(zeros);

  char* empty = SysAllocStringLen("abc", 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty[0], '\0');
  SysFreeString(empty);

  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysFreeString(nullptr), 0);
}

}  // namespace
