#include "api/desktop/RestDispatch.h"

#include <algorithm>

#include "logging/Log.h"
#include "util/BencEntity.h"

namespace {

std::vector<RestDispatch*>& Routers() {
  static std::vector<RestDispatch*>* routers = new std::vector<RestDispatch*>();
  return *routers;
}

const char* const kMethodNames[] = {"GET", "HEAD", "POST", "PUT", "", "DELETE", "", "PATCH", "ANY"};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

RestDispatch::Node MakeNode(std::string_view segment, std::string_view rest,
                            const RestDispatch::Route& route) {
  RestDispatch::Node node;
  node.name = std::string(segment);
  if (!rest.empty()) {
    node.method = RestDispatch::kAny;
    node.Add(rest, route);
  } else {
    node.method = route.method;
    node.handler = route.handler;
    node.userValue = route.userValue;
  }
  return node;
}

}  // namespace

void RestDispatch::SplitSegment(std::string_view text, std::string_view* segment,
                                std::string_view* rest) {
  const size_t at = text.find_first_of("/?");
  if (at == std::string_view::npos) {
    *segment = text;
    *rest = {};
    return;
  }
  *segment = text.substr(0, at);
  *rest = text[at] == '/' ? text.substr(at + 1) : std::string_view();
}

bool RestDispatch::Node::IsPlaceholder() const {
  return name.size() >= 3 && name.front() == '{' && name.back() == '}';
}

bool RestDispatch::Node::Fits(std::string_view segment, bool hasRest, int32_t requestMethod) const {
  if (!IsPlaceholder() && name != segment) return false;
  return method == (hasRest ? kAny : requestMethod);
}

bool RestDispatch::Node::TryAddRoute(std::string_view text, const Route& route) {
  std::string_view segment;
  std::string_view rest;
  SplitSegment(text, &segment, &rest);
  // Registration compares placeholders as text.
  if (name != segment || method != (rest.empty() ? route.method : kAny)) return false;
  if (rest.empty()) {
    // The same template and method twice: the first keeps answering.
    ASSERT_FAILED();
    return true;
  }
  Add(rest, route);
  return true;
}

void RestDispatch::Node::Add(std::string_view text, const Route& route) {
  if (text.empty()) {
    ASSERT_FAILED();
    return;
  }
  std::string_view segment;
  std::string_view rest;
  SplitSegment(text, &segment, &rest);
  const int32_t wanted = rest.empty() ? route.method : kAny;
  for (Node& child : children) {
    if (child.name != segment || child.method != wanted) continue;
    if (rest.empty()) {
      ASSERT_FAILED();
    } else {
      child.Add(rest, route);
    }
    return;
  }
  children.push_back(MakeNode(segment, rest, route));
}

RestDispatch::Node* RestDispatch::Node::Find(std::string_view text, int32_t requestMethod) {
  if (text.empty()) {
    ASSERT_FAILED();
    return nullptr;
  }
  std::string_view segment;
  std::string_view rest;
  SplitSegment(text, &segment, &rest);
  for (Node& child : children) {
    if (child.Fits(segment, !rest.empty(), requestMethod)) return &child;
  }
  return nullptr;
}

RestDispatch::Node* RestDispatch::Node::Match(std::string_view text, int32_t requestMethod,
                                              BencEntity* params) {
  std::string_view segment;
  std::string_view rest;
  SplitSegment(text, &segment, &rest);
  if (!Fits(segment, !rest.empty(), requestMethod)) return nullptr;
  Node* end = this;
  if (!rest.empty()) {
    // The first child that fits decides: no other sibling is tried.
    Node* child = Find(rest, requestMethod);
    if (child == nullptr) return nullptr;
    end = child->Match(rest, requestMethod, params);
    if (end == nullptr) return nullptr;
  }
  if (IsPlaceholder() && params != nullptr) {
    const std::string key = "#" + name.substr(1, name.size() - 2);
    params->Delete(key);
    params->InsertString(key, std::string(segment));
  }
  return end;
}

RestDispatch::~RestDispatch() {
  Unregister();
}

RestDispatch* RestDispatch::Register(const Route* routes, size_t count) {
  if (count == 0 || routes == nullptr || routes[0].path == nullptr) {
    ASSERT_FAILED();
    return nullptr;
  }
  RestDispatch* router = new RestDispatch();
  router->prefix_ = routes[0].path;
  for (size_t i = 0; i < count; ++i) router->AddRoute(routes[i]);
  Routers().push_back(router);
  return router;
}

void RestDispatch::AddRoute(const Route& route) {
  if (route.path == nullptr) {
    ASSERT_FAILED();
    return;
  }
  std::string_view path(route.path);
  if (path.empty() || path.front() != '/') ASSERT_FAILED();
  if (path.size() < 2) {
    ASSERT_FAILED();
    return;
  }
  const std::string_view text = path.substr(1);
  bool taken = false;
  for (Node& root : roots_) {
    if (root.TryAddRoute(text, route)) {
      taken = true;
      break;
    }
  }
  if (!taken) {
    std::string_view segment;
    std::string_view rest;
    SplitSegment(text, &segment, &rest);
    roots_.push_back(MakeNode(segment, rest, route));
  }
  // The common beginning, up to a template's first placeholder, cut back to
  // just after its last '/'.
  size_t i = 0;
  size_t lastSlash = 0;
  while (i < prefix_.size() && i < path.size() && path[i] != '{' && path[i] == prefix_[i]) {
    if (path[i] == '/') lastSlash = i;
    ++i;
  }
  if (i < prefix_.size()) prefix_.resize(lastSlash + 1);
}

void RestDispatch::Unregister() {
  std::vector<RestDispatch*>& routers = Routers();
  routers.erase(std::remove(routers.begin(), routers.end(), this), routers.end());
}

bool RestDispatch::IsRestPath(const char* path) {
  if (path == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  const std::string_view text(path);
  for (const RestDispatch* router : Routers()) {
    if (StartsWith(text, router->prefix_)) return true;
  }
  return false;
}

int32_t RestDispatch::Dispatch(const std::string& path, int32_t method, uint64_t source,
                               BencEntity& params, std::string& contentType, std::string& body,
                               SyncApiConnection* connection) {
  const std::string cut = path.substr(0, path.find('?'));
  if (params.Find("##PATH") == nullptr) params.InsertString("##PATH", cut);
  if (params.Find("##METHOD") == nullptr) params.InsertString("##METHOD", MethodName(method));
  for (RestDispatch* router : Routers()) {
    if (!StartsWith(cut, router->prefix_)) continue;
    const int32_t status =
        router->Handle(cut, method, source, params, contentType, body, connection);
    if (status != 0) return status;
  }
  return 0;
}

int32_t RestDispatch::Handle(std::string_view path, int32_t method, uint64_t source,
                             BencEntity& params, std::string& contentType, std::string& body,
                             SyncApiConnection* connection) {
  std::string_view text = path;
  const size_t doubled = path.rfind("//");
  if (doubled != std::string_view::npos) {
    text = path.substr(doubled + 2);
  } else if (!text.empty() && text.front() == '/') {
    text = text.substr(1);
  }
  for (Node& root : roots_) {
    Node* end = root.Match(text, method, &params);
    if (end == nullptr) continue;
    if (end->handler == nullptr) return 0;
    return end->handler(end->userValue, source, params, contentType, body, connection);
  }
  return 0;
}

const char* RestDispatch::MethodName(int32_t code) {
  if (code < 0 || code > 8) return "";
  return kMethodNames[code];
}
