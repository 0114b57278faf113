#include "logging/LogSecrets.h"

#include <algorithm>

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <cctype>
#include <vector>

#include "util/Base64.h"
#include "util/BencJsonWriter.h"
#include "util/UrlUtil.h"
#include "util/string/HexText.h"
#include "util/string/StringUtil.h"

namespace {

std::atomic<uint64_t> gNextSecretsId{1};

// A thread's copy of the matcher it last masked with. Held through a
// pthread key, whose destructor at thread exit frees it; lines logged after
// that (by another key's destructor) mask under the mutex instead.
struct ThreadMatcher {
  uint64_t owner = 0;
  uint64_t generation = 0;
  std::shared_ptr<const LogSecretMatcher> matcher;
};

thread_local ThreadMatcher* tCached = nullptr;
thread_local bool tCacheGone = false;

void ForgetCachedMatcher(void* value) {
  tCacheGone = true;
  tCached = nullptr;
  delete static_cast<ThreadMatcher*>(value);
}

// Null when no key could be made.
pthread_key_t* CacheKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, ForgetCachedMatcher) == 0;
  return made ? &key : nullptr;
}

ThreadMatcher* CacheOfThisThread() {
  if (tCached != nullptr || tCacheGone) return tCached;
  pthread_key_t* key = CacheKey();
  if (key == nullptr) return nullptr;
  tCached = new ThreadMatcher();
  pthread_setspecific(*key, tCached);
  return tCached;
}

}  // namespace

LogSecrets& LogSecrets::Instance() {
  static LogSecrets* instance = [] {
    auto* made = new LogSecrets();
    // A child forked while another thread held the mutex must not inherit it
    // locked.
    pthread_atfork([] { Instance().mutex_.lock(); }, [] { Instance().mutex_.unlock(); },
                   [] { Instance().mutex_.unlock(); });
    return made;
  }();
  return *instance;
}

namespace {
// Made before main: a fork while another thread made them on first use would
// leave the child waiting on that forever.
[[maybe_unused]] const bool gSecretsMadeBeforeMain = (LogSecrets::Instance(), CacheKey(), true);
}  // namespace

LogSecrets::LogSecrets() : id_(gNextSecretsId.fetch_add(1)) {}

LogSecrets::~LogSecrets() {
  for (auto& [value, count] : values_) {
    explicit_bzero(const_cast<char*>(value.data()), value.size());
  }
  for (auto& [value, change] : sinceBuilt_) {
    explicit_bzero(const_cast<char*>(value.data()), value.size());
  }
}

namespace {

void WipeForms(std::vector<std::string>& forms) {
  for (std::string& form : forms) explicit_bzero(form.data(), form.size());
}

// The forms in which a value reaches a line other than itself, each written
// by the agent's own encoder: percent-encoded by the query encoder, by the
// path encoder ("/" kept, an object key) and byte by byte, with the escapes'
// digits in either case (the log's %U and %e write them in lower case);
// escaped for a JSON string or an XML text; base64 in either alphabet
// without its padding (a Basic credential, a token or key the agent or a
// service wrapped), whole and, for a value inside a longer wrapped text (the
// password of "user:password"), the characters its bytes alone make at each
// of the three alignments a byte can have there; and hexadecimal of either
// case (a dump of bytes that held it). Each where it differs from the value.
std::vector<std::string> EncodedForms(std::string_view value) {
  std::vector<std::string> forms;
  std::string upperHex = UpperHex(value.data(), value.size());
  std::string everyByte;
  for (size_t at = 0; at < upperHex.size(); at += 2) everyByte.append("%").append(upperHex, at, 2);
  std::vector<std::string> percents = {UrlEncode(value), UrlEncodePath(value), everyByte};
  explicit_bzero(everyByte.data(), everyByte.size());
  for (std::string& percent : percents) {
    forms.push_back(percent);
    for (size_t at = percent.find('%'); at != std::string::npos; at = percent.find('%', at + 1)) {
      for (size_t digit = at + 1; digit <= at + 2; ++digit) {
        percent[digit] =
            static_cast<char>(std::tolower(static_cast<unsigned char>(percent[digit])));
      }
    }
    forms.push_back(percent);
  }
  WipeForms(percents);
  std::string json;
  BencJson::AppendEscapedString(
      value.data(), value.size(),
      [&json](const char* bytes, size_t length) { json.append(bytes, length); });
  forms.push_back(json.substr(1, json.size() - 2));
  explicit_bzero(json.data(), json.size());
  // XML: every markup character as its entity, and, as an attribute quoted
  // by one of the quotes holds it, with that other quote as it stands.
  std::string copy(value);
  std::string xml = XmlEscape(copy.c_str());
  explicit_bzero(copy.data(), copy.size());
  forms.push_back(xml);
  for (const auto& [entity, quote] : {std::pair{"&quot;", "\""}, std::pair{"&apos;", "'"}}) {
    std::string attribute = xml;
    for (size_t at = 0; StringReplaceFirst(attribute, entity, quote, at, &at);) ++at;
    forms.push_back(attribute);
    explicit_bzero(attribute.data(), attribute.size());
  }
  explicit_bzero(xml.data(), xml.size());
  for (const bool urlSafe : {false, true}) {
    size_t length = 0;
    char* text = EncodeBase64(value.data(), value.size(), &length, false, urlSafe);
    if (text == nullptr) continue;
    while (length > 0 && text[length - 1] == '=') --length;
    forms.emplace_back(text, length);
    explicit_bzero(text, length);
    free(text);
    for (size_t lead = 0; lead < 3; ++lead) {
      std::string bytes(lead, '\0');
      bytes.append(value);
      char* aligned = EncodeBase64(bytes.data(), bytes.size(), &length, false, urlSafe);
      explicit_bzero(bytes.data(), bytes.size());
      if (aligned == nullptr) continue;
      const size_t first = (8 * lead + 5) / 6;
      const size_t end = (8 * (lead + value.size())) / 6;
      if (end > first && end - first >= LogSecrets::kLeastLength) {
        forms.emplace_back(aligned + first, end - first);
      }
      explicit_bzero(aligned, length);
      free(aligned);
    }
  }
  forms.push_back(upperHex);
  forms.push_back(LowerHex(value.data(), value.size()));
  explicit_bzero(upperHex.data(), upperHex.size());
  return forms;
}

}  // namespace

void LogSecrets::Add(std::string_view value) {
  if (value.size() < kLeastLength) return;
  std::vector<std::string> forms = EncodedForms(value);
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = AddLocked(value);
  for (const std::string& form : forms) {
    if (form != value) changed = AddLocked(form) || changed;
  }
  WipeForms(forms);
  if (changed) MarkChanged();
}

void LogSecrets::Remove(std::string_view value) {
  if (value.size() < kLeastLength) return;
  std::vector<std::string> forms = EncodedForms(value);
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = RemoveLocked(value);
  for (const std::string& form : forms) {
    if (form != value) changed = RemoveLocked(form) || changed;
  }
  WipeForms(forms);
  if (changed) MarkChanged();
}

bool LogSecrets::AddLocked(std::string_view value) {
  auto found = values_.find(value);
  if (found != values_.end()) {
    ++found->second;
    return false;
  }
  values_.emplace(std::string(value), 1);
  NoteSinceBuilt(value, +1);
  return true;
}

void LogSecrets::NoteSinceBuilt(std::string_view value, int change) {
  auto found = sinceBuilt_.find(value);
  if (found == sinceBuilt_.end()) {
    sinceBuilt_.emplace(std::string(value), change);
    return;
  }
  // Let go and held again (or the other way round): as it was built.
  auto node = sinceBuilt_.extract(found);
  explicit_bzero(node.key().data(), node.key().size());
}

bool LogSecrets::RemoveLocked(std::string_view value) {
  auto found = values_.find(value);
  if (found == values_.end()) return false;
  if (--found->second != 0) return false;
  auto node = values_.extract(found);
  explicit_bzero(node.key().data(), node.key().size());
  NoteSinceBuilt(value, -1);
  return true;
}

void LogSecrets::MarkChanged() {
  size_t longest = 0;
  for (const auto& [value, count] : values_) longest = std::max(longest, value.size());
  longest_.store(longest, std::memory_order_release);
  stale_ = true;
  generation_.fetch_add(1, std::memory_order_release);
}

void LogSecrets::BuildIfStale() {
  if (!stale_) return;
  stale_ = false;
  // Values held and let go since (a request's credential) leave the set the
  // matcher was built from.
  if (sinceBuilt_.empty()) return;
  for (auto& [value, change] : sinceBuilt_) {
    explicit_bzero(const_cast<char*>(value.data()), value.size());
  }
  sinceBuilt_.clear();
  std::vector<std::string> values;
  values.reserve(values_.size());
  for (const auto& [value, count] : values_) values.push_back(value);
  matcher_ = values.empty() ? nullptr : std::make_shared<const LogSecretMatcher>(std::move(values));
}

std::shared_ptr<const LogSecretMatcher> LogSecrets::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  BuildIfStale();
  return matcher_;
}

size_t LogSecrets::Mask(char* text, size_t length) {
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (generation == 0) return length;
  ThreadMatcher* cached = CacheOfThisThread();
  if (cached == nullptr) {
    const std::shared_ptr<const LogSecretMatcher> matcher = Current();
    return matcher ? matcher->Mask(text, length) : length;
  }
  if (cached->owner != id_ || cached->generation != generation) {
    std::lock_guard<std::mutex> lock(mutex_);
    BuildIfStale();
    cached->matcher = matcher_;
    cached->generation = generation_.load(std::memory_order_relaxed);
    cached->owner = id_;
  }
  return cached->matcher ? cached->matcher->Mask(text, length) : length;
}

bool LogSecrets::CutForLog(std::string& text, size_t most) {
  text.resize(Mask(text.data(), text.size()));
  if (text.size() <= most) return false;
  text.resize(most);
  return true;
}

size_t LogSecrets::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_.size();
}
