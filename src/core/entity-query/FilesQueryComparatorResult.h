#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/entity-query/EntityQueryOperations.h"
#include "util/BencEntity.h"

// The outcome of a files query node for one entry: whether it matched and the
// information texts collected on the way up, either in the info list or filed
// under the "getInfo" name of the nearest node that has one. A value type;
// merging consumes the merged result.
//
// A query makes, moves and drops several results for every entry it tests,
// and nearly all of them carry no information: the information lives in a
// block of its own that only a result with texts or a name allocates, so that
// a plain result is a flag and a null pointer.
class FilesQueryComparatorResult : public EntityQuery::ComparatorResult {
 public:
  // The no-match result.
  FilesQueryComparatorResult() = default;
  // A result without information.
  explicit FilesQueryComparatorResult(bool matched) : ComparatorResult(matched) {}
  FilesQueryComparatorResult(const FilesQueryComparatorResult& other);
  FilesQueryComparatorResult(FilesQueryComparatorResult&&) noexcept = default;
  FilesQueryComparatorResult& operator=(const FilesQueryComparatorResult& other);
  FilesQueryComparatorResult& operator=(FilesQueryComparatorResult&&) noexcept = default;
  ~FilesQueryComparatorResult() = default;

  // A match that files its information under source's "getInfo" text.
  static FilesQueryComparatorResult MakeTemplate(const BencEntity& source);

  // value becomes the AND of both; other's named information joins this
  // one's, then its info is filed under the info name (with this one's own
  // info after it) or, without a name, appended to info.
  void Merge(FilesQueryComparatorResult&& other);
  // A copy of resultTemplate merged with a true part; the part itself when
  // the template files nothing under a name and the part carries nothing.
  static FilesQueryComparatorResult MergedInto(const FilesQueryComparatorResult& resultTemplate,
                                               FilesQueryComparatorResult&& part);
  // The info step of Merge when the info name is set.
  void FileInfoUnderName(BencEntity&& otherInfo);

  // Appends value to list with every nested list replaced by its elements;
  // BENC_NONE values are dropped. value is consumed.
  static void AppendFlattened(BencEntity& list, BencEntity&& value);

  // The information texts not filed under a name: a list.
  const BencEntity& Info() const;
  // The same, to add to.
  BencEntity& Info();
  // The lists filed under names, by name.
  const std::map<std::string, BencEntity>& NamedInfo() const;
  // The "getInfo" name this result files its information under; empty for
  // none.
  const std::string& InfoName() const;
  // Texts in the info list or lists under names.
  bool HasInformation() const;

 private:
  struct Information {
    BencEntity info{BENC_LIST};
    std::map<std::string, BencEntity> namedInfo;
    std::string infoName;
  };

  Information& Details();
  BencEntity& NamedList(const std::string& name);

  std::unique_ptr<Information> details_;
};
