#pragma once

// One page of a listing action as the console reads it: the "error" text,
// or the "info" document with its names and continuation token.
#include <string>
#include <vector>

#include "util/BencEntity.h"
#include "util/BencodedDict.h"

struct ListedPage {
  std::string error;
  BencEntity info{BENC_DICT};

  // From the reply's "error" and "info" texts.
  static ListedPage FromReply(std::string errorText, const std::string& infoText) {
    ListedPage page;
    page.error = std::move(errorText);
    if (!infoText.empty()) page.info = BencodedDict::FromJson(infoText);
    if (!page.info.IsDict()) page.info = BencEntity(BENC_DICT);
    return page;
  }

  std::vector<std::string> Names(const char* key) const {
    std::vector<std::string> names;
    if (const BencEntity* list = info.AsDict().Find(key); list != nullptr && list->IsList()) {
      for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
        names.emplace_back(list->AsList().ElementAt(i)->GetStringView());
      }
    }
    return names;
  }
  bool Has(const char* key) const { return info.AsDict().Find(key) != nullptr; }
  std::string Token() const { return info.AsDict().GetString("continuationToken"); }
};
