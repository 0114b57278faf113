#include "orx/MCEventHandler.h"

#include <utility>

MCEventHandler::MCEventHandler(std::shared_ptr<RunContext> runContext,
                               std::weak_ptr<ManagedClient> client)
    : runContext_(std::move(runContext)), client_(std::move(client)) {}

void MCEventHandler::Init() {}

void MCEventHandler::Save(BencStreamWriter&) const {}

void MCEventHandler::Resume() {}

void MCEventHandler::Stop() {}
