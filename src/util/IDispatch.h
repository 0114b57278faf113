#pragma once

#include <cstdint>

// The reference-counted interfaces of the desktop page's host objects, in the
// shape of the automation interfaces: plain abstract classes, no runtime
// behind them. A variant of the dispatch kind (Variant.h) holds one reference;
// the objects themselves are in gui/desktop-ui/desktop/.

// Objects go only through Release, never through delete.
class IUnknown {
 public:
  // Both return the new count.
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

class IDispatch : public IUnknown {
 protected:
  ~IDispatch() override = default;
};
