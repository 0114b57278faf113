#include "gui/desktop-ui/desktop/IDispatchExBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/FakeScriptObject.h"
#include "support/LogCapture.h"

namespace {

const DispatchMember kNoMembers[] = {{nullptr, 0, 0}};

class Probe final : public IDispatchExBase {
 public:
  explicit Probe(std::atomic<int>* destroyed)
      : IDispatchExBase(kNoMembers), destroyed_(destroyed) {}
  HRESULT Invoke(DISPID, const IID&, uint32_t, uint16_t, DISPPARAMS*, Variant*, EXCEPINFO*,
                 uint32_t*) override {
    return S_OK;
  }
  HRESULT InvokeImpl(DISPID, uint16_t, DISPPARAMS*, Variant*) override { return S_OK; }

 private:
  ~Probe() override { ++*destroyed_; }
  std::atomic<int>* destroyed_;
};

TEST(IDispatchExBase, StartsWithOneReferenceAndGoesWithTheLast) {
  std::atomic<int> destroyed{0};
  IDispatch* object = new Probe(&destroyed);
  EXPECT_EQ(object->AddRef(), 2u);
  EXPECT_EQ(object->AddRef(), 3u);
  EXPECT_EQ(object->Release(), 2u);
  EXPECT_EQ(object->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

// References taken and given back on many threads at once: the object goes
// exactly once, after the last release, whichever thread makes it.
TEST(IDispatchExBase, CountsReferencesFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10000;
  std::atomic<int> destroyed{0};
  IDispatch* object = new Probe(&destroyed);
  for (int i = 0; i < kThreads; ++i) object->AddRef();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([object] {
      for (int round = 0; round < kRounds; ++round) {
        object->AddRef();
        object->Release();
      }
      object->Release();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

}  // namespace

namespace {

Variant DispatchArgument(IDispatch* object) {
  Variant argument;
  argument.type = kVariantDispatch;
  argument.value.dispatch = object;
  return argument;
}

TEST(IDispatchExBase, AnswersItsFourInterfacesWithANewReferenceAndNoOther) {
  FakeScriptObject* object = new FakeScriptObject({});
  const IID kOther = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  for (const IID& iid : {IID_IUnknown, IID_IDispatch, IID_IDispatchEx, IID_IDispatchExBase}) {
    void* out = nullptr;
    EXPECT_EQ(object->QueryInterface(iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<IDispatchEx*>(object));
    EXPECT_EQ(object->Release(), 1u);
  }
  void* untouched = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(object->QueryInterface(kOther, &untouched), E_NOINTERFACE);
  EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(object->AddRef(), 2u);
  object->Release();
  object->Release();
}

TEST(IDispatchExBase, GetParamsReadsTypedPropertiesOfTheOneObjectArgument) {
  FakeScriptObject* object = new FakeScriptObject(
      {{"path", FakeScriptObject::Text("/a")}, {"count", FakeScriptObject::Int(7)}});
  const char* names[] = {"path", "count"};
  const int32_t types[] = {kVariantText, kVariantInt32};
  Variant values[2];
  Variant argument = DispatchArgument(object);
  DISPPARAMS params{&argument, nullptr, 1, 0};
  ASSERT_EQ(object->GetParams(&params, names, types, values, 2), S_OK);
  EXPECT_STREQ(values[0].value.text, "/a");
  EXPECT_EQ(values[1].value.int32, 7);
  for (Variant& value : values) VariantClear(&value);

  struct Case {
    const char* what;
    uint32_t argumentCount;
    uint16_t argumentType;
    const char* name;
    int32_t type;
  };
  const Case cases[] = {
      {"two arguments", 2, kVariantDispatch, "path", kVariantText},
      {"a text argument", 1, kVariantText, "path", kVariantText},
      {"a missing property", 1, kVariantDispatch, "other", kVariantText},
      {"a property of another type", 1, kVariantDispatch, "count", kVariantText},
  };
  for (const Case& c : cases) {
    Variant arguments[2] = {DispatchArgument(object), DispatchArgument(object)};
    arguments[0].type = c.argumentType;
    DISPPARAMS bad{arguments, nullptr, c.argumentCount, 0};
    Variant value;
    EXPECT_EQ(object->GetParams(&bad, &c.name, &c.type, &value, 1), DISP_E_BADPARAMCOUNT) << c.what;
    VariantClear(&value);
  }
  object->Release();
}

TEST(IDispatchExBase, RedirectParamsCopiesWhatTheDestinationKnowsAndLogsTheRest) {
  LogCapture log;
  FakeScriptObject* source = new FakeScriptObject({{"b", FakeScriptObject::Text("two")},
                                                   {"a", FakeScriptObject::Text("one")},
                                                   {"z", FakeScriptObject::Int(3)}});
  FakeScriptObject* destination =
      new FakeScriptObject({{"a", FakeScriptObject::Text("")}, {"b", FakeScriptObject::Text("")}});
  EXPECT_EQ(destination->RedirectParams(source, destination), S_OK);
  EXPECT_EQ(destination->TextOf("a"), "one");
  EXPECT_EQ(destination->TextOf("b"), "two");
  EXPECT_TRUE(
      log.Contains("RedirectParams error: param \"z\" not found in destination dispatcher"));
  EXPECT_EQ(destination->RedirectParams(nullptr, destination), DISP_E_BADPARAMCOUNT);
  FakeScriptObject* empty = new FakeScriptObject({});
  EXPECT_EQ(destination->RedirectParams(empty, destination), S_FALSE);
  empty->Release();
  source->Release();
  destination->Release();
}

}  // namespace
