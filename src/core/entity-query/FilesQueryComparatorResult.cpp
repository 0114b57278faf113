#include "core/entity-query/FilesQueryComparatorResult.h"

#include "util/BencodedDict.h"
#include "util/BencodedList.h"

FilesQueryComparatorResult::FilesQueryComparatorResult(const FilesQueryComparatorResult& other)
    : ComparatorResult(other.value),
      details_(other.details_ != nullptr ? std::make_unique<Information>(*other.details_)
                                         : nullptr) {}

FilesQueryComparatorResult& FilesQueryComparatorResult::operator=(
    const FilesQueryComparatorResult& other) {
  if (this == &other) return *this;
  value = other.value;
  details_ = other.details_ != nullptr ? std::make_unique<Information>(*other.details_) : nullptr;
  return *this;
}

FilesQueryComparatorResult FilesQueryComparatorResult::MakeTemplate(const BencEntity& source) {
  FilesQueryComparatorResult result(true);
  const BencEntity* name = source.IsDict() ? source.AsDict().Find("getInfo") : nullptr;
  if (name != nullptr && name->GetKind() == BENC_STR && !name->GetStringRef().empty()) {
    result.Details().infoName = name->GetStringRef();
  }
  return result;
}

void FilesQueryComparatorResult::Merge(FilesQueryComparatorResult&& other) {
  value = value && other.value;
  // Most results carry nothing: then merging changes nothing but value.
  if (!other.HasInformation()) return;
  Information& theirs = *other.details_;
  for (auto& [name, list] : theirs.namedInfo) AppendFlattened(NamedList(name), std::move(list));
  theirs.namedInfo.clear();
  if (!InfoName().empty()) {
    FileInfoUnderName(std::move(theirs.info));
  } else {
    AppendFlattened(Info(), std::move(theirs.info));
  }
  theirs.info = BencEntity(BENC_LIST);
}

FilesQueryComparatorResult FilesQueryComparatorResult::MergedInto(
    const FilesQueryComparatorResult& resultTemplate, FilesQueryComparatorResult&& part) {
  if (resultTemplate.details_ == nullptr && part.details_ == nullptr) return std::move(part);
  if (resultTemplate.InfoName().empty() && part.InfoName().empty() && !part.HasInformation()) {
    return std::move(part);
  }
  FilesQueryComparatorResult result = resultTemplate;
  result.Merge(std::move(part));
  return result;
}

void FilesQueryComparatorResult::FileInfoUnderName(BencEntity&& otherInfo) {
  Information& details = Details();
  BencEntity& list = NamedList(details.infoName);
  AppendFlattened(list, std::move(otherInfo));
  AppendFlattened(list, std::move(details.info));
  details.info = BencEntity(BENC_LIST);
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

const BencEntity& FilesQueryComparatorResult::Info() const {
  static const BencEntity* const kNone = new BencEntity(BENC_LIST);
  return details_ != nullptr ? details_->info : *kNone;
}

BencEntity& FilesQueryComparatorResult::Info() {
  return Details().info;
}

const std::map<std::string, BencEntity>& FilesQueryComparatorResult::NamedInfo() const {
  static const auto* const kNone = new std::map<std::string, BencEntity>();
  return details_ != nullptr ? details_->namedInfo : *kNone;
}

const std::string& FilesQueryComparatorResult::InfoName() const {
  static const std::string* const kNone = new std::string();
  return details_ != nullptr ? details_->infoName : *kNone;
}

bool FilesQueryComparatorResult::HasInformation() const {
  return details_ != nullptr &&
         (!details_->namedInfo.empty() || !details_->info.GetVectorUnchecked().empty());
}

FilesQueryComparatorResult::Information& FilesQueryComparatorResult::Details() {
  if (details_ == nullptr) details_ = std::make_unique<Information>();
  return *details_;
}

BencEntity& FilesQueryComparatorResult::NamedList(const std::string& name) {
  return Details().namedInfo.try_emplace(name, BencEntity(BENC_LIST)).first->second;
}
