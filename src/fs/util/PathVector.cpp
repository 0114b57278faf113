#include "fs/util/PathVector.h"

#include <algorithm>

#include "util/PathUtil.h"
#include "util/posix/PosixUtil.h"

PathVector::PathVector(char separator) : separator_(separator == 0 ? '/' : separator) {}

PathVector PathVector::FromString(std::string_view text, char separator) {
  PathVector path(separator);
  if (text.empty()) return path;
  path.text_.assign(text);
  if (IsCloudPath(text)) {
    path.SplitCloudPath();
  } else if (!path.Parse()) {
    path.text_ = path.Join();
    path.Parse();
  }
  return path;
}

PathVector PathVector::FromComponents(const std::vector<std::string_view>& components,
                                      char separator) {
  PathVector path(separator);
  for (std::string_view component : components) path.Append(component);
  return path;
}

void PathVector::Append(std::string_view component) {
  if (!components_.empty() &&
      !(text_.size() == 1 && components_[0].length == 1 && text_[0] == separator_)) {
    text_ += separator_;
  }
  components_.push_back({text_.size(), component.size()});
  text_.append(component);
}

void PathVector::ReplaceLast(std::string_view component) {
  if (components_.empty()) {
    Append(component);
    return;
  }
  const Span last = components_.back();
  text_.replace(last.offset, last.length, component);
  components_.back().length = component.size();
}

bool PathVector::Parse() {
  components_.clear();
  size_t position = 0;
  if (!text_.empty() && text_[0] == separator_) {
    components_.push_back({0, 1});
    position = 1;
  }
  bool clean = true;
  while (position < text_.size()) {
    const size_t next = text_.find(separator_, position);
    if (next == std::string::npos) {
      components_.push_back({position, text_.size() - position});
      break;
    }
    if (next > position) {
      components_.push_back({position, next - position});
    } else {
      clean = false;
    }
    if (next + 1 == text_.size()) return false;
    position = next + 1;
  }
  return clean;
}

// The cloud path parser that would make the cloud root one component does not
// exist yet: until then every non-empty piece between "/" is a component.
void PathVector::SplitCloudPath() {
  separator_ = '/';
  components_.clear();
  for (size_t position = 0; position < text_.size();) {
    size_t next = text_.find('/', position);
    if (next == std::string::npos) next = text_.size();
    if (next > position) components_.push_back({position, next - position});
    position = next + 1;
  }
}

std::string PathVector::Join(size_t count, char separator) const {
  if (separator == 0) separator = separator_;
  const size_t end = count == 0 ? Size() : std::min(count, Size());
  std::string text;
  text.reserve(text_.size() + end);
  for (size_t i = 0; i < end; ++i) {
    if (i > 0 && (text.empty() || text.back() != separator)) text += separator;
    text += (*this)[i];
  }
  return text;
}

std::string PathVector::ToString(char separator) const {
  return separator == separator_ ? text_ : Join(0, separator);
}

bool PathVector::operator==(const PathVector& other) const {
  if (Size() != other.Size()) return false;
  for (size_t i = 0; i < Size(); ++i) {
    if ((*this)[i] != other[i]) return false;
  }
  return true;
}

bool PathVector::IsAncestorOf(const PathVector& path) const {
  if (Size() >= path.Size()) return false;
  for (size_t i = 0; i < Size(); ++i) {
    if ((*this)[i] != path[i]) return false;
  }
  return true;
}

bool PathVector::IsAncestorOfAbsolute(const PathVector& path) const {
  return IsAncestorOf(MakeAbsolutePathVector(path));
}

PathVector MakeAbsolutePathVector(std::string_view text, char separator) {
  return PathVector::FromString(ToAbsolutePath(std::string(text)), separator);
}

PathVector MakeAbsolutePathVector(const PathVector& path) {
  return MakeAbsolutePathVector(path.ToString(path.GetSeparator()), path.GetSeparator());
}
