#include "support/ScriptedPartialAvailability.h"

#include <algorithm>
#include <iterator>

#include "util/BencodedDict.h"

bool ScriptedPartialAvailability::Build(const Builder& builder, const char* name,
                                        BencodedDict& message,
                                        EntryQueue::const_iterator& position,
                                        EntryQueue::const_iterator end) {
  const auto available = static_cast<size_t>(std::distance(position, end));
  const size_t taken = std::min(builder.consumes, available);
  position += static_cast<std::ptrdiff_t>(taken);
  if (!builder.writes) return false;
  message.InsertString("m", name);
  message.InsertInt64("n", static_cast<int64_t>(taken));
  outstanding = true;
  return true;
}

bool ScriptedPartialAvailability::MakeNotifyRequest(BencodedDict& message,
                                                    EntryQueue::const_iterator& position,
                                                    EntryQueue::const_iterator end) {
  return Build(notify, "notify_availability", message, position, end);
}

bool ScriptedPartialAvailability::MakeResolveRequest(BencodedDict& message,
                                                     EntryQueue::const_iterator& position,
                                                     EntryQueue::const_iterator end) {
  return Build(resolve, "get_availability", message, position, end);
}

PartialFilesAvailability::AvailabilityUpdate ScriptedPartialAvailability::ProcessResponse(
    BencodedDict& message, BencodedDict& reply) {
  const std::string name = message.GetString("m");
  offered.push_back(name);
  AvailabilityUpdate update;
  if (name == "get_availability") {
    reply.InsertString("m", "availability");
  } else if (name == "notify_availability") {
    reply.InsertString("m", "notify_availability_confirm");
  } else if (name == "availability" || name == "notify_availability_confirm") {
    outstanding = false;
  } else {
    return update;
  }
  update.handled = true;
  update.acted = acted;
  update.entries = updated;
  return update;
}
