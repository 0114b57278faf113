#include "core/entity-query/FilesQueryComparatorResult.h"

#include "util/BencodedDict.h"
#include "util/BencodedList.h"

FilesQueryComparatorResult FilesQueryComparatorResult::MakeTemplate(const BencEntity& source) {
  FilesQueryComparatorResult result(true);
  const BencEntity* name = source.IsDict() ? source.AsDict().Find("getInfo") : nullptr;
  if (name != nullptr && name->GetKind() == BENC_STR) result.infoName = name->GetStringRef();
  return result;
}

void FilesQueryComparatorResult::Merge(FilesQueryComparatorResult&& other) {
  value = value && other.value;
  // Most results carry nothing: then merging changes nothing but value.
  if (other.namedInfo.empty() && other.info.GetVectorUnchecked().empty()) return;
  for (auto& [name, list] : other.namedInfo) AppendFlattened(NamedList(name), std::move(list));
  other.namedInfo.clear();
  if (!infoName.empty()) {
    FileInfoUnderName(std::move(other.info));
  } else {
    AppendFlattened(info, std::move(other.info));
  }
  other.info = BencEntity(BENC_LIST);
}

FilesQueryComparatorResult FilesQueryComparatorResult::MergedInto(
    const FilesQueryComparatorResult& resultTemplate, FilesQueryComparatorResult&& part) {
  if (resultTemplate.infoName.empty() && part.infoName.empty() && part.namedInfo.empty() &&
      part.info.GetVectorUnchecked().empty()) {
    return std::move(part);
  }
  FilesQueryComparatorResult result = resultTemplate;
  result.Merge(std::move(part));
  return result;
}

void FilesQueryComparatorResult::FileInfoUnderName(BencEntity&& otherInfo) {
  BencEntity& list = NamedList(infoName);
  AppendFlattened(list, std::move(otherInfo));
  AppendFlattened(list, std::move(info));
  info = BencEntity(BENC_LIST);
}

void FilesQueryComparatorResult::AppendFlattened(BencEntity& list, BencEntity&& value) {
  if (value.GetKind() == BENC_NONE) return;
  if (!value.IsList()) {
    list.AsList().Append(std::move(value));
    return;
  }
  for (BencEntity& element : value.GetVectorUnchecked()) AppendFlattened(list, std::move(element));
  value = BencEntity();
}

BencEntity& FilesQueryComparatorResult::NamedList(const std::string& name) {
  return namedInfo.try_emplace(name, BencEntity(BENC_LIST)).first->second;
}
