#include "net/Utp2Engine.h"

#include "net/UTP2Socket.h"
#include "net/Utp2Context.h"

namespace Utp2Engine {

struct_utp2_context* CreateContext(std::atomic<uint32_t>* packetSize) {
  auto* context = new struct_utp2_context;
  context->packetSize = packetSize;
  return context;
}

void DestroyContext(struct_utp2_context* context) {
  delete context;
}

void SetCallback(struct_utp2_context* context, int slot, utp_callback_t function) {
  if (context != nullptr && slot >= 0 && slot < UTP2_ARRAY_SIZE)
    context->callbacks[slot] = function;
}

void SetContextOwner(struct_utp2_context* context, void* owner) {
  if (context != nullptr) context->owner = owner;
}

void* GetContextOwner(struct_utp2_context* context) {
  return context != nullptr ? context->owner : nullptr;
}

int SetContextOption(struct_utp2_context* context, int option, int value) {
  if (context == nullptr) return -1;
  const auto number = static_cast<uint32_t>(value);
  switch (option) {
    case UTP2_LOG_NORMAL:
      context->logNormal = value != 0;
      return 0;
    case UTP2_LOG_MTU:
      context->logMtu = value != 0;
      return 0;
    case UTP2_LOG_DEBUG:
      context->logDebug = value != 0;
      return 0;
    case UTP2_SNDBUF:
      context->sendBuffer = number;
      return 0;
    case UTP2_RCVBUF:
      context->receiveBuffer = number;
      return 0;
    case UTP2_MAX_RATE:
      context->maxRate = number;
      return 0;
    case UTP2_INITIAL_RATE:
      context->initialRate = number;
      return 0;
    case UTP2_RTT_CORRECTION:
      context->rttCorrectionUs = number;
      return 0;
    case UTP2_MIN_RATE:
      context->minRate = number;
      return 0;
    case UTP2_MAX_LOSS:
      context->maxLossPerMille = number;
      return 0;
    case UTP2_LOG_EXTRA:
      context->logExtra = value != 0;
      return 0;
    case UTP2_CONGESTION:
      context->congestion = value;
      return 0;
    case UTP2_LOW_START_SEQ:
      context->lowStartSeq = value != 0;
      return 0;
    default:
      return -1;
  }
}

int GetContextOption(struct_utp2_context* context, int option) {
  if (context == nullptr) return -1;
  switch (option) {
    case UTP2_LOG_NORMAL:
      return context->logNormal ? 1 : 0;
    case UTP2_LOG_MTU:
      return context->logMtu ? 1 : 0;
    case UTP2_LOG_DEBUG:
      return context->logDebug ? 1 : 0;
    case UTP2_SNDBUF:
      return static_cast<int>(context->sendBuffer);
    case UTP2_RCVBUF:
      return static_cast<int>(context->receiveBuffer);
    case UTP2_SOCKET_COUNT:
      return 0;
    default:
      return -1;
  }
}

UTP2Socket* CreateSocket(struct_utp2_context* context) {
  if (context == nullptr) return nullptr;
  auto* socket = new UTP2Socket;
  socket->context = context;
  socket->sendBuffer = context->sendBuffer;
  socket->receiveBuffer = context->receiveBuffer;
  return socket;
}

int SetSocketOption(UTP2Socket* socket, int option, int value) {
  if (socket == nullptr) return -1;
  switch (option) {
    case UTP2_SNDBUF:
      socket->sendBuffer = static_cast<uint32_t>(value);
      return 0;
    case UTP2_RCVBUF:
      socket->receiveBuffer = static_cast<uint32_t>(value);
      return 0;
    default:
      return -1;
  }
}

int GetSocketOption(UTP2Socket* socket, int option) {
  if (socket == nullptr) return -1;
  switch (option) {
    case UTP2_SNDBUF:
      return static_cast<int>(socket->sendBuffer);
    case UTP2_RCVBUF:
      return static_cast<int>(socket->receiveBuffer);
    default:
      return -1;
  }
}

void SetSocketOwner(UTP2Socket* socket, void* owner) {
  if (socket != nullptr) socket->owner = owner;
}

void* GetSocketOwner(UTP2Socket* socket) {
  return socket != nullptr ? socket->owner : nullptr;
}

int OpenConnection(UTP2Socket*, const sockaddr*, socklen_t) {
  return -1;
}

int GetPeerAddress(UTP2Socket*, sockaddr*, socklen_t*) {
  return -1;
}

size_t GetPendingCount(UTP2Socket*) {
  return 0;
}

ssize_t Write(UTP2Socket* socket, const void* data, size_t length) {
  if (socket == nullptr || (data == nullptr && length != 0)) return -1;
  return 0;
}

ssize_t WriteVector(UTP2Socket* socket, const utp_iovec* vector, size_t count) {
  if (socket == nullptr || vector == nullptr || count == 0) return -1;
  return 0;
}

// Until connections exist a socket is only ever the owner's.
void Close(UTP2Socket* socket) {
  delete socket;
}

int ProcessDatagram(struct_utp2_context*, const uint8_t*, size_t, const sockaddr*, socklen_t) {
  return 0;
}

int CheckTimeouts(struct_utp2_context*, int* count) {
  if (count != nullptr) *count = 0;
  return 0;
}

}  // namespace Utp2Engine
