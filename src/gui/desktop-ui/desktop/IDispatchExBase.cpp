#include "gui/desktop-ui/desktop/IDispatchExBase.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "logging/Log.h"

HRESULT IDispatchExBase::QueryInterface(const IID& iid, void** object) {
  if (!(iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IDispatchEx ||
        iid == IID_IDispatchExBase)) {
    return E_NOINTERFACE;
  }
  *object = this;
  AddRef();
  return S_OK;
}

uint32_t IDispatchExBase::AddRef() {
  return static_cast<uint32_t>(refCount_.fetch_add(1, std::memory_order_relaxed) + 1);
}

uint32_t IDispatchExBase::Release() {
  // Acquire-release, so that what other holders wrote happens before the
  // destructor that the last release runs.
  const int32_t count = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) delete this;
  return static_cast<uint32_t>(count);
}

HRESULT IDispatchExBase::GetTypeInfoCount(uint32_t*) {
  ASSERT_FAILED();
  return S_OK;
}

HRESULT IDispatchExBase::GetTypeInfo(uint32_t, uint32_t, void**) {
  ASSERT_FAILED();
  return S_OK;
}

HRESULT IDispatchExBase::DeleteMemberByDispID(DISPID) {
  ASSERT_FAILED();
  return S_OK;
}

HRESULT IDispatchExBase::DeleteMemberByName(const char*, uint32_t) {
  ASSERT_FAILED();
  return S_OK;
}

HRESULT IDispatchExBase::GetNameSpaceParent(IUnknown**) {
  ASSERT_FAILED();
  return S_OK;
}

const DispatchMember* IDispatchExBase::FindMember(DISPID id) const {
  for (const DispatchMember* member = memberTable_; member->id != 0; ++member) {
    if (member->id == id) return member;
  }
  return nullptr;
}

const DispatchMember* IDispatchExBase::FindMember(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const DispatchMember* member = memberTable_; member->id != 0; ++member) {
    if (std::strcmp(member->name, name) == 0) return member;
  }
  return nullptr;
}

HRESULT IDispatchExBase::GetIDsOfNames(const IID&, const char* const* names, uint32_t count,
                                       uint32_t, DISPID* ids) {
  HRESULT result = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    const DispatchMember* member = FindMember(names[i]);
    ids[i] = member != nullptr ? member->id : 0;
    if (member == nullptr) result = DISP_E_UNKNOWNNAME;
  }
  return result;
}

HRESULT IDispatchExBase::GetDispID(const char* name, uint32_t, DISPID* id) {
  const DispatchMember* member = FindMember(name);
  if (member == nullptr) return DISP_E_UNKNOWNNAME;
  *id = member->id;
  return S_OK;
}

HRESULT IDispatchExBase::GetMemberName(DISPID id, char** name) {
  const DispatchMember* member = FindMember(id);
  if (member == nullptr) return DISP_E_UNKNOWNNAME;
  *name = SysAllocString(member->name);
  return S_OK;
}

HRESULT IDispatchExBase::GetMemberProperties(DISPID id, uint32_t, uint32_t* properties) {
  const DispatchMember* member = FindMember(id);
  if (member == nullptr) return DISP_E_UNKNOWNNAME;
  *properties = member->properties;
  return S_OK;
}

HRESULT IDispatchExBase::GetNextDispID(uint32_t, DISPID id, DISPID* next) {
  if (id == DISPID_STARTENUM) {
    *next = memberTable_->id;
    return S_OK;
  }
  const DispatchMember* member = FindMember(id);
  if (member == nullptr) {
    ASSERT_FAILED();
    return S_FALSE;
  }
  if (member[1].id == 0) return S_FALSE;
  *next = member[1].id;
  return S_OK;
}

HRESULT IDispatchExBase::InvokeEx(DISPID id, uint32_t locale, uint16_t flags, DISPPARAMS* params,
                                  Variant* result, EXCEPINFO* exception, IServiceProvider*) {
  return Invoke(id, IID_NULL, locale, flags, params, result, exception, nullptr);
}

HRESULT IDispatchExBase::GetParams(DISPPARAMS* params, const char* const* names,
                                   const int32_t* expectedTypes, Variant* values, uint32_t count) {
  if (params == nullptr || params->cArgs != 1 || params->rgvarg == nullptr ||
      params->rgvarg[0].type != kVariantDispatch || params->rgvarg[0].value.dispatch == nullptr) {
    return DISP_E_BADPARAMCOUNT;
  }
  if (count == 0) return S_OK;
  IDispatch* object = params->rgvarg[0].value.dispatch;
  std::vector<DISPID> ids(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (object->GetIDsOfNames(IID_NULL, &names[i], 1, 0, &ids[i]) < 0) {
      return DISP_E_BADPARAMCOUNT;
    }
  }
  DISPPARAMS none;
  for (uint32_t i = 0; i < count; ++i) {
    if (object->Invoke(ids[i], IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &values[i], nullptr,
                       nullptr) < 0 ||
        values[i].type != expectedTypes[i]) {
      return DISP_E_BADPARAMCOUNT;
    }
  }
  return S_OK;
}

HRESULT IDispatchExBase::RedirectParams(IDispatch* source, IDispatch* destination) {
  if (source == nullptr || destination == nullptr) return DISP_E_BADPARAMCOUNT;
  void* sourceEx = nullptr;
  if (source->QueryInterface(IID_IDispatchEx, &sourceEx) < 0) return DISP_E_BADPARAMCOUNT;
  IDispatchEx* enumerable = static_cast<IDispatchEx*>(sourceEx);
  std::map<std::string, DISPID> sourceIds;
  HRESULT result = S_FALSE;
  DISPID id = DISPID_STARTENUM;
  // An empty table starts its enumeration with the id 0, which no member has.
  while ((result = enumerable->GetNextDispID(fdexEnumAll, id, &id)) == S_OK && id != 0) {
    char* name = nullptr;
    result = enumerable->GetMemberName(id, &name);
    if (result < 0) {
      enumerable->Release();
      return result;
    }
    sourceIds[name != nullptr ? name : ""] = id;
    SysFreeString(name);
  }
  enumerable->Release();
  if (id == 0) result = S_FALSE;

  struct Kept {
    const char* name;
    DISPID sourceId;
    DISPID destinationId;
  };
  std::vector<Kept> kept;
  for (const auto& [name, sourceId] : sourceIds) {
    const char* text = name.c_str();
    DISPID destinationId = 0;
    result = destination->GetIDsOfNames(IID_NULL, &text, 1, 0, &destinationId);
    if (result < 0) {
      LogAlways("RedirectParams error: param \"%s\" not found in destination dispatcher", text);
      continue;
    }
    kept.push_back({text, sourceId, destinationId});
  }
  DISPPARAMS none;
  for (const Kept& item : kept) {
    Variant value;
    result = source->Invoke(item.sourceId, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value,
                            nullptr, nullptr);
    if (result < 0) {
      LogAlways("RedirectParams error: can't get param \"%s\" from source dispatcher", item.name);
      VariantClear(&value);
      continue;
    }
    DISPPARAMS put;
    put.rgvarg = &value;
    put.cArgs = 1;
    Variant putResult;
    result = destination->Invoke(item.destinationId, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put,
                                 &putResult, nullptr, nullptr);
    VariantClear(&value);
    VariantClear(&putResult);
  }
  return result;
}
