#pragma once

#include <type_traits>

#include "fs/strategy/AtomicStorageStrategy.h"
#include "fs/strategy/NoDeletionsReadWriteStrategy.h"
#include "fs/strategy/ReadOnlyStrategy.h"
#include "fs/strategy/ReadWriteStrategy.h"
#include "fs/strategy/WebSelectiveROStrategy.h"
#include "fs/strategy/WebSelectiveRWStrategy.h"

// The common base of the two cluster role layers over one of the six folder
// strategies T; it adds nothing. The role is fixed when the strategy is
// made: a new role takes effect with the next strategy the controller makes.
template <typename T>
class ClusterStrategy : public T {
 public:
  explicit ClusterStrategy(SyncFilesController& controller) : T(controller) {}

  // The kinds that let local changes in (read-write, selective read-write,
  // no-deletions), and the selective kinds.
  static constexpr bool kWriteKind = std::is_base_of_v<ReadWriteStrategy, T>;
  static constexpr bool kSelectiveKind =
      std::is_base_of_v<WebSelectiveRWStrategy, T> || std::is_base_of_v<WebSelectiveROStrategy, T>;
};
