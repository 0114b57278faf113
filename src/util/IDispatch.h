#pragma once

#include <cstdint>
#include <cstring>

#include "util/Variant.h"

// The automation interfaces of the desktop page's host objects: plain
// abstract classes in the shape of IUnknown, IDispatch and IDispatchEx, with
// the standard result codes and value layouts, and no runtime behind them.
// Texts (names, BSTR values) are NUL-terminated UTF-8 from SysAllocString. A
// variant of the dispatch kind (Variant.h) holds one reference; the objects
// themselves are in gui/desktop-ui/desktop/.

// A result: 0 success, 1 success with nothing more, negative a failure.
using HRESULT = int32_t;
// A member id; never 0, and -1 starts an enumeration.
using DISPID = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80000008u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);

constexpr DISPID DISPID_STARTENUM = -1;

// Invoke flags.
constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;

// Member property flags of IDispatchEx.
constexpr uint32_t fdexPropCanGet = 0x1;
constexpr uint32_t fdexPropCanCall = 0x100;
// GetNextDispID: every member.
constexpr uint32_t fdexEnumAll = 2;

// An interface identifier in the standard GUID layout.
struct IID {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];

  friend bool operator==(const IID& a, const IID& b) {
    return std::memcmp(&a, &b, sizeof(IID)) == 0;
  }
};

inline constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatch = {
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IDispatchEx = {
    0xA6EF9860, 0xC720, 0x11D0, {0x93, 0x37, 0x00, 0xA0, 0xC9, 0x0D, 0xCA, 0xA9}};

// The arguments of a call, last argument first as in automation.
struct DISPPARAMS {
  Variant* rgvarg = nullptr;
  DISPID* rgdispidNamedArgs = nullptr;
  uint32_t cArgs = 0;
  uint32_t cNamedArgs = 0;
};

// Never filled on this side; callers may pass null.
struct EXCEPINFO;
class IServiceProvider;

// Objects go only through Release, never through delete.
class IUnknown {
 public:
  // The object as the interface iid into *object with a new reference, or
  // E_NOINTERFACE with *object untouched.
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  // Both return the new count.
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(uint32_t index, uint32_t locale, void** typeInfo) = 0;
  // The ids of count names into ids; a name not known gets 0 and makes the
  // result DISP_E_UNKNOWNNAME, the others are still looked up.
  virtual HRESULT GetIDsOfNames(const IID& iid, const char* const* names, uint32_t count,
                                uint32_t locale, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, const IID& iid, uint32_t locale, uint16_t flags,
                         DISPPARAMS* params, Variant* result, EXCEPINFO* exception,
                         uint32_t* argError) = 0;

 protected:
  ~IDispatch() override = default;
};

class IDispatchEx : public IDispatch {
 public:
  virtual HRESULT DeleteMemberByDispID(DISPID id) = 0;
  virtual HRESULT DeleteMemberByName(const char* name, uint32_t flags) = 0;
  virtual HRESULT GetDispID(const char* name, uint32_t flags, DISPID* id) = 0;
  // A new SysAllocString copy owned by the caller.
  virtual HRESULT GetMemberName(DISPID id, char** name) = 0;
  virtual HRESULT GetMemberProperties(DISPID id, uint32_t fetch, uint32_t* properties) = 0;
  virtual HRESULT GetNameSpaceParent(IUnknown** parent) = 0;
  virtual HRESULT GetNextDispID(uint32_t flags, DISPID id, DISPID* next) = 0;
  virtual HRESULT InvokeEx(DISPID id, uint32_t locale, uint16_t flags, DISPPARAMS* params,
                           Variant* result, EXCEPINFO* exception, IServiceProvider* caller) = 0;

 protected:
  ~IDispatchEx() override = default;
};
