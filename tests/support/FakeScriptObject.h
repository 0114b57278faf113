#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gui/desktop-ui/desktop/IDispatchExBase.h"
#include "util/Variant.h"

// A page script's object as a host object sees it: named properties that can
// be read and written through the dispatch interface, enumerated in the
// order they were given. Made with one reference; Release it.
class FakeScriptObject final : public IDispatchExBase {
 public:
  struct Property {
    std::string name;
    Variant value;
  };

  static Variant Text(const char* text) {
    Variant value;
    value.type = kVariantText;
    value.value.text = SysAllocString(text);
    return value;
  }
  static Variant Int(int32_t number) {
    Variant value;
    value.type = kVariantInt32;
    value.value.int32 = number;
    return value;
  }
  static Variant Bool(bool flag) {
    Variant value;
    value.type = kVariantBool;
    value.value.boolean = flag ? -1 : 0;
    return value;
  }

  explicit FakeScriptObject(std::vector<Property> properties)
      : FakeScriptObject(BuildTable(properties.size()), &properties) {}

  HRESULT Invoke(DISPID id, const IID&, uint32_t, uint16_t flags, DISPPARAMS* params,
                 Variant* result, EXCEPINFO*, uint32_t*) override {
    return InvokeImpl(id, flags, params, result);
  }
  HRESULT InvokeImpl(DISPID id, uint16_t flags, DISPPARAMS* params, Variant* result) override {
    if (id < kFirstId || id >= kFirstId + static_cast<DISPID>(properties_.size())) {
      return DISP_E_UNKNOWNNAME;
    }
    Variant& stored = properties_[static_cast<size_t>(id - kFirstId)].value;
    if (flags & DISPATCH_PROPERTYPUT) {
      if (params == nullptr || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      VariantClear(&stored);
      stored = Copy(params->rgvarg[0]);
      return S_OK;
    }
    if (result == nullptr) return DISP_E_BADPARAMCOUNT;
    *result = Copy(stored);
    return S_OK;
  }

  // The stored value's text, or "" when it holds no text.
  std::string TextOf(const std::string& name) const {
    for (const Property& property : properties_) {
      if (property.name == name && property.value.type == kVariantText) {
        return property.value.value.text;
      }
    }
    return std::string();
  }

 private:
  static constexpr DISPID kFirstId = 1;

  FakeScriptObject(std::vector<DispatchMember> table, std::vector<Property>* properties)
      : IDispatchExBase(table.data()),
        table_(std::move(table)),
        properties_(std::move(*properties)) {
    for (size_t i = 0; i < properties_.size(); ++i) table_[i].name = properties_[i].name.c_str();
  }
  ~FakeScriptObject() override {
    for (Property& property : properties_) VariantClear(&property.value);
  }

  static std::vector<DispatchMember> BuildTable(size_t count) {
    std::vector<DispatchMember> table;
    for (size_t i = 0; i < count; ++i) {
      table.push_back({nullptr, kFirstId + static_cast<DISPID>(i), fdexPropCanGet});
    }
    table.push_back({nullptr, 0, 0});
    return table;
  }
  static Variant Copy(const Variant& value) {
    Variant copy = value;
    if (value.type == kVariantText) copy.value.text = SysAllocString(value.value.text);
    if (value.type == kVariantDispatch && value.value.dispatch != nullptr) {
      value.value.dispatch->AddRef();
    }
    return copy;
  }

  // The table's storage moves with the vector, which keeps its buffer.
  std::vector<DispatchMember> table_;
  std::vector<Property> properties_;
};
