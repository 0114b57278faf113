// Synchronous "callapi" calls through a desktop page bridge: each parses a
// JSON parameter object of ten members, passes the consent gate, runs
// "version" and writes the reply text, as JSSyncApiIDispatch::Invoke does
// for a page. The count comes from QM_BRIDGE_CALLS (default 500,000); the
// parameter texts are the ones bench/jsapi-bridge-vs-python decodes in
// python3.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/SettingsRecords.h"
#include "gui/desktop-ui/desktop/JSSyncApiIDispatch.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "util/Variant.h"

namespace {

// A script object with the four properties of a "callapi" argument.
class CallArgument final : public IDispatchExBase {
 public:
  explicit CallArgument(const std::string& params) : IDispatchExBase(kMembers), params_(params) {}

  HRESULT Invoke(DISPID id, const IID&, uint32_t, uint16_t flags, DISPPARAMS* params,
                 Variant* result, EXCEPINFO*, uint32_t*) override {
    return InvokeImpl(id, flags, params, result);
  }
  HRESULT InvokeImpl(DISPID id, uint16_t, DISPPARAMS*, Variant* result) override {
    switch (id) {
      case 1:
        result->type = kVariantInt32;
        result->value.int32 = 2;
        return S_OK;
      case 2:
        result->type = kVariantText;
        result->value.text = SysAllocString("version");
        return S_OK;
      case 3:
        result->type = kVariantText;
        result->value.text = SysAllocStringLen(params_.data(), params_.size());
        return S_OK;
      case 4:
        result->type = kVariantBool;
        result->value.boolean = 0;
        return S_OK;
      default:
        return DISP_E_UNKNOWNNAME;
    }
  }

 private:
  static constexpr DispatchMember kMembers[] = {
      {"type", 1, fdexPropCanGet},
      {"action", 2, fdexPropCanGet},
      {"params", 3, fdexPropCanGet},
      {"async", 4, fdexPropCanGet},
      {nullptr, 0, 0},
  };
  const std::string params_;
};

// The i-th parameter text: ten members, the numbers varying with i.
std::string ParamsText(uint64_t i) {
  std::string text = "{";
  for (int member = 0; member < 10; ++member) {
    if (member != 0) text += ",";
    text += "\"key" + std::to_string(member) + "\":";
    text += member % 2 == 0 ? "\"value" + std::to_string(i + member) + "\""
                            : std::to_string(i * 10 + member);
  }
  return text + "}";
}

void BM_BridgeCallApi(benchmark::State& state) {
  const char* countText = std::getenv("QM_BRIDGE_CALLS");
  const uint64_t calls = countText != nullptr ? std::strtoull(countText, nullptr, 10) : 500000;
  CoreSettings().is_firstrun_window_shown.store(1);
  auto api = std::make_shared<SyncJSApi>();
  JSSyncApiIDispatch* bridge = new JSSyncApiIDispatch(nullptr, api);
  // Made before the clock runs: python3 gets its texts ready-made too.
  std::vector<CallArgument*> arguments;
  for (uint64_t i = 0; i < 1000; ++i) arguments.push_back(new CallArgument(ParamsText(i)));
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < calls; ++i) {
      Variant argument;
      argument.type = kVariantDispatch;
      argument.value.dispatch = arguments[i % arguments.size()];
      DISPPARAMS params{&argument, nullptr, 1, 0};
      Variant result;
      bridge->Invoke(264, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
      bytes += SysStringLen(result.value.text);
      VariantClear(&result);
    }
  }
  state.counters["calls"] = static_cast<double>(calls);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  for (CallArgument* argument : arguments) argument->Release();
  bridge->Release();
}

}  // namespace

BENCHMARK(BM_BridgeCallApi)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
