#pragma once

#include <cstdint>
#include <string>

// An activity that lives for the duration of one operation (a move into the
// archive, ...): kept in the process-wide registry of running activities,
// which the stuck-job detector reads, from construction to destruction. The
// registry: any thread, under its mutex; a scope itself belongs to the
// thread that made it.
class ActivityScope {
 public:
  ActivityScope(int32_t kind, std::string description);
  ~ActivityScope();
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

  int32_t GetKind() const { return kind_; }
  const std::string& GetDescription() const { return description_; }
  // Activities running in the process now.
  static size_t GetRunningCount();

 private:
  int32_t kind_;
  std::string description_;
};

// The activity of a move into a folder's archive (kind 12).
class ArchiveActivityScope : public ActivityScope {
 public:
  explicit ArchiveActivityScope(const std::string& path);
};
