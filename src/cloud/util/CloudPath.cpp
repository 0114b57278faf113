/*
 * Splits "cloud:" paths into provider, root components and key, and renders them back to text.
 * Read decides for both classes how far the root reaches, and each constructor then takes its
 * parts from the split components. CloudPath copies provider and root, cuts its buffer down to the
 * key and keeps views into it, so an operation that moves or replaces the buffer must re-point
 * key_ and keyPath_. CloudPathView copies no text and marks out spans of the caller's. The
 * constructors report no bad path; callers ask IsValid.
 */
#include "cloud/util/CloudPath.h"

#include <algorithm>

#include "cloud/util/CloudUtil.h"
#include "util/posix/PosixUtil.h"

namespace {

// "cloud:" + "//" before the provider and "/" after it.
constexpr size_t kRootFraming = 9;

// Only the exact components count: "..." and ".a" are ordinary names.
bool IsDotComponent(std::string_view component) {
  return component == "." || component == "..";
}

// A "." or ".." component: clients, proxies and services remove dot
// segments from a URL's path, so such a path would address another key or
// another bucket than it names.
template <typename Components>
bool HoldsDotComponent(const Components& root, const PathVectorT<std::string_view>& key) {
  // CloudPath holds its root components as strings and CloudPathView as views; the string_view
  // parameter takes both.
  if (std::any_of(root.begin(), root.end(), [](std::string_view c) { return IsDotComponent(c); })) {
    return true;
  }
  for (size_t i = 0; i < key.Size(); ++i) {
    if (IsDotComponent(key[i])) return true;
  }
  return false;
}

bool IsKnownProvider(std::string_view provider) {
  return std::find(std::begin(CloudPath::kProviders), std::end(CloudPath::kProviders), provider) !=
         std::end(CloudPath::kProviders);
}

// How a split text reads: the provider's index and the root's extent, or
// nothing when the text is no cloud path.
struct Layout {
  // cloud can be true with count 0: the provider is named, but too little follows it for a root.
  bool cloud = false;
  uint64_t expected = 0;
  uint64_t count = 0;
  bool hasKey = false;
};

Layout Read(const PathVectorT<std::string_view>& components, bool accountLevel) {
  Layout layout;
  const size_t n = components.Size();
  if (n < 2 || components[0] != kCloudPathPrefix) return layout;
  layout.cloud = true;
  layout.expected = CloudPath::GetExpectedRootCount(components[1]);
  if (n <= (accountLevel ? 2u : 3u)) return layout;
  layout.count = std::min<uint64_t>(layout.expected, n - 2);
  layout.hasKey = n > layout.count + 2;
  return layout;
}

std::string RenderRoot(std::string_view provider, std::string_view rootPart) {
  std::string text = "cloud:/";
  if (!provider.empty()) {
    text += '/';
    text += provider;
  }
  text += '/';
  text += rootPart;
  return text;
}

std::string RenderPath(std::string_view provider, std::string_view rootPart, std::string_view key) {
  std::string text = "cloud:/";
  if (!provider.empty()) {
    text += '/';
    text += provider;
  }
  CloudUtil::AppendParts(text, '/', rootPart, key);
  return text;
}

}  // namespace

// Returns a reference, so a missing component needs a string that outlives the call; the static
// one serves for that.
const std::string& CloudPath::Root::GetComponent(size_t index) const {
  static const std::string kEmpty;
  return index < components.size() ? components[index] : kEmpty;
}

CloudPath::CloudPath(std::string_view text, bool accountLevel)
    : accountLevel_(accountLevel), keyText_(text) {
  // Splits the object's own copy, not the argument, so the views do not depend on the caller's
  // text.
  keyPath_.Split(keyText_);
  const Layout layout = Read(keyPath_, accountLevel);
  if (!layout.cloud) return;
  provider_ = keyPath_[1];
  root_.expected = layout.expected;
  // The root stays without components, and IsValid refuses the path because component 0 is empty.
  if (layout.count == 0) return;
  root_.count = layout.count;
  for (size_t i = 0; i < root_.count; ++i) {
    root_.components.emplace_back(keyPath_[i + 2]);
    if (i > 0) root_.path += '/';
    root_.path += keyPath_[i + 2];
  }
  if (!layout.hasKey) {
    keyPath_.Clear();
    keyText_.clear();
    // An empty view into the buffer, not a null one: Rebase and the move assignment re-point a key
    // whose data() is set and leave a null one alone.
    if (!accountLevel) key_ = std::string_view(keyText_.data(), 0);
    return;
  }
  keyPath_.RemovePrefix(root_.count + 2);
  const size_t removed = static_cast<size_t>(keyPath_[0].data() - keyText_.data());
  keyText_.erase(0, removed);
  // The erase moved the key's bytes to the front of the buffer, so each view has to go back by the
  // same offset.
  keyPath_.Rebase(keyText_.data() + removed, keyText_.data());
  if (!accountLevel) key_ = keyText_;
}

CloudPath::CloudPath(const CloudPath& other)
    : accountLevel_(other.accountLevel_),
      provider_(other.provider_),
      root_(other.root_),
      key_(other.key_),
      keyText_(other.keyText_),
      keyPath_(other.keyPath_) {
  // Until this call the copied views still point into the other object's buffer.
  Rebase(other);
}

CloudPath::CloudPath(CloudPath&& other) noexcept : accountLevel_(other.accountLevel_) {
  *this = std::move(other);
}

CloudPath& CloudPath::operator=(const CloudPath& other) {
  if (this == &other) return *this;
  accountLevel_ = other.accountLevel_;
  provider_ = other.provider_;
  root_ = other.root_;
  key_ = other.key_;
  keyText_ = other.keyText_;
  keyPath_ = other.keyPath_;
  Rebase(other);
  return *this;
}

CloudPath& CloudPath::operator=(CloudPath&& other) noexcept {
  if (this == &other) return *this;
  // A short text lives inside the string object: the move copies it to
  // another address, so the views are re-pointed from the old one.
  const char* oldBase = other.keyText_.data();
  // Size and base are taken before the move, which leaves the source string's content unspecified.
  const size_t oldSize = other.keyText_.size();
  accountLevel_ = other.accountLevel_;
  provider_ = std::move(other.provider_);
  root_ = std::move(other.root_);
  const std::string_view oldKey = other.key_;
  keyText_ = std::move(other.keyText_);
  keyPath_ = std::move(other.keyPath_);
  keyPath_.Rebase(oldBase, keyText_.data());
  if (oldKey.data() == nullptr) {
    key_ = oldKey;
  } else {
    const size_t offset = std::min(static_cast<size_t>(oldKey.data() - oldBase), oldSize);
    key_ = std::string_view(keyText_.data() + offset, oldKey.size());
  }
  // The source's views go together with its text, so none is left pointing into a buffer it no
  // longer owns.
  other.key_ = std::string_view();
  other.keyText_.clear();
  other.keyPath_.Clear();
  return *this;
}

// Call it after the members are copied and while other's text is unchanged, since the offsets are
// measured from its buffer.
void CloudPath::Rebase(const CloudPath& other) {
  const char* oldBase = other.keyText_.data();
  keyPath_.Rebase(oldBase, keyText_.data());
  // Tests data() and not empty(): an empty key can still point into the old buffer.
  if (key_.data() != nullptr) {
    key_ = std::string_view(keyText_.data() + (key_.data() - oldBase), key_.size());
  }
}

bool CloudPath::IsCloudPath(std::string_view text) {
  return ::IsCloudPath(text);
}

uint64_t CloudPath::GetExpectedRootCount(std::string_view provider) {
  return provider == "od" ? 3 : 2;
}

std::string CloudPath::GetRootString() const {
  return RenderRoot(provider_, accountLevel_ ? root_.GetComponent(0) : root_.path);
}

size_t CloudPath::GetRootStringLength() const {
  return kRootFraming + provider_.size() +
         (accountLevel_ ? root_.GetComponent(0).size() : root_.path.size());
}

bool CloudPath::SetKey(std::string_view text) {
  // The assignment may reallocate the buffer, so the old views are dropped first and key_ and
  // keyPath_ set anew after it.
  keyPath_.Clear();
  keyText_.assign(text.data(), text.size());
  key_ = keyText_;
  return keyPath_.Split(keyText_);
}

bool CloudPath::IsValid() const {
  // Component 0 is tested because a text that is no cloud path has 0 of 0 components and would
  // count as complete. The inequality asks for a complete root in the ordinary form and an
  // incomplete one in the account-level form.
  return !root_.GetComponent(0).empty() && root_.IsComplete() != accountLevel_ &&
         IsKnownProvider(provider_) && !HasDotComponent();
}

bool CloudPath::HasDotComponent() const {
  return HoldsDotComponent(root_.components, keyPath_);
}

std::string CloudPath::ToString() const {
  if (accountLevel_) return GetRootString();
  return RenderPath(provider_, root_.path, key_);
}

std::string_view CloudPathView::Root::GetComponent(size_t index) const {
  return index < components.size() ? components[index] : std::string_view();
}

CloudPathView::CloudPathView(std::string_view text, bool accountLevel)
    : accountLevel_(accountLevel) {
  keyPath_.Split(text);
  const Layout layout = Read(keyPath_, accountLevel);
  if (!layout.cloud) return;
  provider_ = keyPath_[1];
  root_.expected = layout.expected;
  root_.count = layout.count;
  for (size_t i = 0; i < root_.count; ++i) {
    root_.components.push_back(keyPath_[i + 2]);
    root_.path.PushBack(keyPath_[i + 2]);
  }
  // The component that ends the root text: the provider when there is no root, component 0 for an
  // account-level path, otherwise the last root component.
  const std::string_view last =
      root_.count == 0 ? keyPath_[1] : keyPath_[accountLevel ? 2 : root_.count + 1];
  rootText_ = std::string_view(keyPath_[0].data(),
                               static_cast<size_t>(last.data() + last.size() - keyPath_[0].data()));
  if (root_.count == 0) return;
  if (!layout.hasKey) {
    keyPath_.Clear();
    return;
  }
  keyPath_.RemovePrefix(root_.count + 2);
  if (!accountLevel) {
    const std::string_view first = keyPath_[0];
    const std::string_view back = keyPath_.Back();
    key_ = std::string_view(first.data(),
                            static_cast<size_t>(back.data() + back.size() - first.data()));
  }
}

// One span of the caller's text from the first root component to the last, with the separators
// between them as written.
std::string_view CloudPathView::RootPart() const {
  if (root_.count == 0) return std::string_view();
  const std::string_view first = root_.components.front();
  if (accountLevel_) return first;
  const std::string_view back = root_.components.back();
  return std::string_view(first.data(),
                          static_cast<size_t>(back.data() + back.size() - first.data()));
}

std::string CloudPathView::GetRootString() const {
  return RenderRoot(provider_, RootPart());
}

size_t CloudPathView::GetRootStringLength() const {
  return kRootFraming + provider_.size() + RootPart().size();
}

bool CloudPathView::SetKey(std::string_view text) {
  keyPath_.Clear();
  // The root still views the constructor's text, so that text and this one must both stay alive.
  key_ = text;
  return keyPath_.Split(text);
}

bool CloudPathView::IsValid() const {
  return !root_.GetComponent(0).empty() && root_.IsComplete() != accountLevel_ &&
         IsKnownProvider(provider_) && !HoldsDotComponent(root_.components, keyPath_);
}

std::string CloudPathView::ToString() const {
  if (accountLevel_) return GetRootString();
  return RenderPath(provider_, RootPart(), key_);
}
