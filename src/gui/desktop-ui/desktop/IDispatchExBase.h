#pragma once

#include <atomic>
#include <cstdint>

#include "util/IDispatch.h"

// One member of a host object: its name (compared byte for byte), its id
// (never 0) and its IDispatchEx property flags. A member table is a static
// array in declaration order ended by an entry whose id is 0.
struct DispatchMember {
  const char* name;
  DISPID id;
  uint32_t properties;
};

// The host objects' own interface identifier, answered beside the standard ones.
inline constexpr IID IID_IDispatchExBase = {
    0xDCE027DA, 0x73D1, 0x4F98, {0xAE, 0x21, 0xEF, 0x71, 0x42, 0x85, 0x96, 0x25}};

// The common base of every host object that a desktop page's script calls:
// the reference count, interface queries, and name and member look-ups driven
// by the static member table; the type-information and member-deletion
// operations are not supported (a non-fatal assertion, 0). A concrete object
// supplies Invoke and InvokeImpl. An object starts with one reference, its
// creator's, and deletes itself when the last one is released.
//
// Threads: AddRef and Release on any thread (the count is atomic, the table
// read-only); the rest of an object belongs to the thread that calls into it.
class IDispatchExBase : public IDispatchEx {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetTypeInfoCount(uint32_t* count) override;
  HRESULT GetTypeInfo(uint32_t index, uint32_t locale, void** typeInfo) override;
  HRESULT GetIDsOfNames(const IID& iid, const char* const* names, uint32_t count, uint32_t locale,
                        DISPID* ids) override;

  HRESULT DeleteMemberByDispID(DISPID id) override;
  HRESULT DeleteMemberByName(const char* name, uint32_t flags) override;
  HRESULT GetDispID(const char* name, uint32_t flags, DISPID* id) override;
  HRESULT GetMemberName(DISPID id, char** name) override;
  HRESULT GetMemberProperties(DISPID id, uint32_t fetch, uint32_t* properties) override;
  HRESULT GetNameSpaceParent(IUnknown** parent) override;
  // From DISPID_STARTENUM the first member; after a member the next one in
  // declaration order, S_FALSE after the last or for an id not in the table.
  HRESULT GetNextDispID(uint32_t flags, DISPID id, DISPID* next) override;
  HRESULT InvokeEx(DISPID id, uint32_t locale, uint16_t flags, DISPPARAMS* params, Variant* result,
                   EXCEPINFO* exception, IServiceProvider* caller) override;

  // Reads count named properties of the single script object argument into
  // values (passed in as VT_EMPTY), each of the expected type. One argument
  // that is not an object, a name the object lacks, or a value of another
  // type: DISP_E_BADPARAMCOUNT at once; values fetched before stay in their
  // slots and belong to the caller.
  virtual HRESULT GetParams(DISPPARAMS* params, const char* const* names,
                            const int32_t* expectedTypes, Variant* values, uint32_t count);
  // Copies every property of source onto destination, in name order; names
  // the destination lacks, or values the source cannot give, are logged and
  // skipped. The result of the last call made, S_FALSE when source has no
  // members.
  virtual HRESULT RedirectParams(IDispatch* source, IDispatch* destination);
  virtual HRESULT InvokeImpl(DISPID id, uint16_t flags, DISPPARAMS* params, Variant* result) = 0;

 protected:
  explicit IDispatchExBase(const DispatchMember* memberTable) : memberTable_(memberTable) {}
  ~IDispatchExBase() override = default;

 private:
  const DispatchMember* FindMember(DISPID id) const;
  const DispatchMember* FindMember(const char* name) const;

  const DispatchMember* const memberTable_;
  std::atomic<int32_t> refCount_{1};
};
