#include "util/TypeName.h"

#include <cxxabi.h>

#include <cstdlib>

std::string DemangledTypeName(const std::type_info& type) {
  const char* mangled = type.name();
  if (*mangled == '*') ++mangled;
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
  std::free(demangled);
  return name;
}
