#include "gui/webui/ApiLogMasking.h"

#include <string_view>
#include <vector>

#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencMask.h"

void MaskSensitiveJson(std::string& text) {
  BencJson::Parser parser;
  if (!parser.ParseText(text.data(), text.size())) return;
  BencEntity& root = parser.Root();
  if (!root.IsList() || root.AsList().GetCount() == 0) return;
  BencEntity& value = root.GetVectorUnchecked().front();
  value.RemoveSensitiveInfo();
  text = value.ToJsonString();
}

void MaskSensitiveQuery(std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('&', start);
    items.emplace_back(text, start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  bool replaced = false;
  for (std::string& item : items) {
    const size_t equals = item.find('=');
    if (item.empty() || equals == std::string::npos) continue;
    const std::string name = item.substr(0, equals);
    if (!Bencoding::IsSensitiveKey(name)) continue;
    item = name + "=[" + name + "]";
    replaced = true;
  }
  if (!replaced) return;
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) joined += '&';
    joined += items[i];
  }
  text = std::move(joined);
}
