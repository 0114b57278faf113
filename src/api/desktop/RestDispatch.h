#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class BencEntity;
class SyncApiConnection;

// A REST router: a tree of path segments built from a static route table,
// matched segment by segment ("{name}" segments match any one segment and
// leave its text in the parameters under "#name"). Routers register in one
// process-wide list, which the API connection asks whether a path is a REST
// path and then hands the request to.
//
// Threads: registration before the HTTP server starts (the core manager's
// start); afterwards the list and trees are only read, from any thread.
class RestDispatch {
 public:
  // The route's user value, the caller's source value, the parameters (read
  // and written), the content type (preset by the caller), the body and the
  // request's connection; the HTTP status, 0 when it did not handle it.
  using Handler = int32_t (*)(uint64_t userValue, uint64_t source, BencEntity& params,
                              std::string& contentType, std::string& body,
                              SyncApiConnection* connection);

  // Method codes: the request numbering of the HTTP server; 8 marks inner
  // tree nodes.
  static constexpr int32_t kAny = 8;

  struct Route {
    int32_t method;
    const char* path;
    Handler handler;
    uint64_t userValue;
  };

  struct Node {
    std::string name;
    Handler handler = nullptr;
    int32_t method = kAny;
    uint64_t userValue = 0;
    std::vector<Node> children;

    bool IsPlaceholder() const;
    bool Fits(std::string_view segment, bool hasRest, int32_t requestMethod) const;
    bool TryAddRoute(std::string_view text, const Route& route);
    void Add(std::string_view text, const Route& route);
    Node* Find(std::string_view text, int32_t requestMethod);
    // The node that ends the matched route, or null; placeholders are
    // written into params on the way back.
    Node* Match(std::string_view text, int32_t requestMethod, BencEntity* params);
  };

  ~RestDispatch();
  RestDispatch(const RestDispatch&) = delete;
  RestDispatch& operator=(const RestDispatch&) = delete;

  // A router of the first count rows, appended to the list; the caller owns it.
  static RestDispatch* Register(const Route* routes, size_t count);
  static bool IsRestPath(const char* path);
  static int32_t Dispatch(const std::string& path, int32_t method, uint64_t source,
                          BencEntity& params, std::string& contentType, std::string& body,
                          SyncApiConnection* connection);
  static const char* MethodName(int32_t code);
  // Segment before the first '/' or '?'; rest after a '/' (empty otherwise).
  static void SplitSegment(std::string_view text, std::string_view* segment,
                           std::string_view* rest);

  const std::string& GetPrefix() const { return prefix_; }

 private:
  RestDispatch() = default;
  void AddRoute(const Route& route);
  int32_t Handle(std::string_view path, int32_t method, uint64_t source, BencEntity& params,
                 std::string& contentType, std::string& body, SyncApiConnection* connection);
  void Unregister();

  std::vector<Node> roots_;
  std::string prefix_;
};
