#include "net/EncryptHandlerPipe.h"

#include <utility>

EncryptHandlerPipe::EncryptHandlerPipe(ConnectionPool* pool, std::shared_ptr<RunContext> runContext,
                                       std::unique_ptr<EncryptHandler> handler)
    : DataPipe(pool), runContext_(std::move(runContext)), handler_(std::move(handler)) {}
