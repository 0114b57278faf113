#include "cloud/azure-files/AfStringUtil.h"

std::string TrimLeft(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::string Trim(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return std::string();
  const size_t last = text.find_last_not_of(set);
  return std::string(text.substr(first, last - first + 1));
}
