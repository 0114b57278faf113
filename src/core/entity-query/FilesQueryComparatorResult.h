#pragma once

#include <map>
#include <string>

#include "core/entity-query/EntityQueryOperations.h"
#include "util/BencEntity.h"

// The outcome of a files query node for one entry: whether it matched and the
// information texts collected on the way up, either in info or filed under
// the "getInfo" name of the nearest node that has one. A value type; merging
// consumes the merged result.
class FilesQueryComparatorResult : public EntityQuery::ComparatorResult {
 public:
  // The no-match result.
  FilesQueryComparatorResult() = default;
  // A result without information.
  explicit FilesQueryComparatorResult(bool matched) : ComparatorResult(matched) {}
  FilesQueryComparatorResult(const FilesQueryComparatorResult&) = default;
  FilesQueryComparatorResult(FilesQueryComparatorResult&&) = default;
  FilesQueryComparatorResult& operator=(const FilesQueryComparatorResult&) = default;
  FilesQueryComparatorResult& operator=(FilesQueryComparatorResult&&) = default;

  // A match that files its information under source's "getInfo" text.
  static FilesQueryComparatorResult MakeTemplate(const BencEntity& source);

  // value becomes the AND of both; other's named information joins this
  // one's, then its info is filed under infoName (with this one's own info
  // after it) or, without a name, appended to info.
  void Merge(FilesQueryComparatorResult&& other);
  // A copy of resultTemplate merged with a true part; the part itself when
  // the template files nothing under a name and the part carries nothing.
  static FilesQueryComparatorResult MergedInto(const FilesQueryComparatorResult& resultTemplate,
                                               FilesQueryComparatorResult&& part);
  // The info step of Merge when infoName is set.
  void FileInfoUnderName(BencEntity&& otherInfo);

  // Appends value to list with every nested list replaced by its elements;
  // BENC_NONE values are dropped. value is consumed.
  static void AppendFlattened(BencEntity& list, BencEntity&& value);

  BencEntity info{BENC_LIST};
  std::map<std::string, BencEntity> namedInfo;
  std::string infoName;

 private:
  BencEntity& NamedList(const std::string& name);
};
