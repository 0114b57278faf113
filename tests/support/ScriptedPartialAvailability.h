#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/PartialFilesAvailability.h"

// A partial availability that builds and answers as the test scripts it.
// A builder that writes puts "m" (the request's name) and "n" (the entries
// it took) into the message and makes the request outstanding; the answers
// "availability" and "notify_availability_confirm" complete it, the requests
// "get_availability" and "notify_availability" are answered with those.
// Every handled message reports the scripted entries as updated. Core thread.
class ScriptedPartialAvailability : public PartialFilesAvailability {
 public:
  struct Builder {
    bool writes = true;
    // How many entries a run takes; more than the range takes it whole.
    size_t consumes = static_cast<size_t>(-1);
  };

  using PartialFilesAvailability::PartialFilesAvailability;

  bool IsResolved(const SyncFileEntry&) override { return resolved; }
  bool MakeNotifyRequest(BencodedDict& message, EntryQueue::const_iterator& position,
                         EntryQueue::const_iterator end) override;
  bool MakeResolveRequest(BencodedDict& message, EntryQueue::const_iterator& position,
                          EntryQueue::const_iterator end) override;
  AvailabilityUpdate ProcessResponse(BencodedDict& message, BencodedDict& reply) override;
  bool IsRequestComplete() override { return !outstanding; }
  void AbortRequest() override {
    ++aborts;
    outstanding = false;
  }
  bool ResetNoPiecesEntries() override { return resetNoPieces; }
  bool IsNoPiecesCacheEmpty() override { return noPiecesCacheEmpty; }
  bool ResetExtendedEntries() override { return resetExtended; }

  Builder notify;
  Builder resolve;
  bool resolved = false;
  bool acted = false;
  bool resetNoPieces = false;
  bool noPiecesCacheEmpty = true;
  bool resetExtended = false;
  std::vector<SyncFileEntry*> updated;
  // "m" of every message offered, handled or not.
  std::vector<std::string> offered;
  bool outstanding = false;
  int aborts = 0;

 private:
  bool Build(const Builder& builder, const char* name, BencodedDict& message,
             EntryQueue::const_iterator& position, EntryQueue::const_iterator end);
};
