#include "net/UtpEngine.h"

#include "net/UtpContext.h"
#include "net/UtpSocket.h"

namespace UtpEngine {

UtpContext* CreateContext(std::atomic<uint32_t>* packetSize) {
  auto* context = new UtpContext;
  context->packetSize = packetSize;
  return context;
}

void DestroyContext(UtpContext* context) {
  delete context;
}

void SetCallback(UtpContext* context, int slot, utp_callback_t function) {
  if (context != nullptr && slot >= 0 && slot < UTP_ARRAY_SIZE) context->callbacks[slot] = function;
}

void SetContextOwner(UtpContext* context, void* owner) {
  if (context != nullptr) context->owner = owner;
}

void* GetContextOwner(UtpContext* context) {
  return context != nullptr ? context->owner : nullptr;
}

int SetContextOption(UtpContext* context, int option, int value) {
  if (context == nullptr) return -1;
  switch (option) {
    case UTP_LOG_NORMAL:
      context->logNormal = value != 0;
      return 0;
    case UTP_LOG_MTU:
      context->logMtu = value != 0;
      return 0;
    case UTP_LOG_DEBUG:
      context->logDebug = value != 0;
      return 0;
    case UTP_SNDBUF:
      context->sendBuffer = static_cast<uint32_t>(value);
      return 0;
    case UTP_RCVBUF:
      context->receiveBuffer = static_cast<uint32_t>(value);
      return 0;
    case UTP_TARGET_DELAY:
      context->targetDelayUs = static_cast<uint32_t>(value);
      return 0;
    default:
      return -1;
  }
}

int GetContextOption(UtpContext* context, int option) {
  if (context == nullptr) return -1;
  switch (option) {
    case UTP_LOG_NORMAL:
      return context->logNormal ? 1 : 0;
    case UTP_LOG_MTU:
      return context->logMtu ? 1 : 0;
    case UTP_LOG_DEBUG:
      return context->logDebug ? 1 : 0;
    case UTP_SNDBUF:
      return static_cast<int>(context->sendBuffer);
    case UTP_RCVBUF:
      return static_cast<int>(context->receiveBuffer);
    case UTP_TARGET_DELAY:
      return static_cast<int>(context->targetDelayUs);
    default:
      return -1;
  }
}

UtpSocket* CreateSocket(UtpContext* context) {
  if (context == nullptr) return nullptr;
  auto* socket = new UtpSocket;
  socket->context = context;
  socket->sendBuffer = context->sendBuffer;
  socket->receiveBuffer = context->receiveBuffer;
  socket->targetDelayUs = context->targetDelayUs;
  return socket;
}

int SetSocketOption(UtpSocket* socket, int option, int value) {
  if (socket == nullptr) return -1;
  switch (option) {
    case UTP_SNDBUF:
      socket->sendBuffer = static_cast<uint32_t>(value);
      return 0;
    case UTP_RCVBUF:
      socket->receiveBuffer = static_cast<uint32_t>(value);
      return 0;
    case UTP_TARGET_DELAY:
      socket->targetDelayUs = static_cast<uint32_t>(value);
      return 0;
    default:
      return -1;
  }
}

int GetSocketOption(UtpSocket* socket, int option) {
  if (socket == nullptr) return -1;
  switch (option) {
    case UTP_SNDBUF:
      return static_cast<int>(socket->sendBuffer);
    case UTP_RCVBUF:
      return static_cast<int>(socket->receiveBuffer);
    case UTP_TARGET_DELAY:
      return static_cast<int>(socket->targetDelayUs);
    default:
      return -1;
  }
}

void SetSocketOwner(UtpSocket* socket, void* owner) {
  if (socket != nullptr) socket->owner = owner;
}

void* GetSocketOwner(UtpSocket* socket) {
  return socket != nullptr ? socket->owner : nullptr;
}

UtpContext* GetSocketContext(UtpSocket* socket) {
  return socket != nullptr ? socket->context : nullptr;
}

int OpenConnection(UtpSocket*, const sockaddr*, socklen_t) {
  return -1;
}

int GetPeerAddress(UtpSocket*, sockaddr*, socklen_t*) {
  return -1;
}

int GetLocalAddress(UtpSocket*, sockaddr*, socklen_t*) {
  return -1;
}

ssize_t Write(UtpSocket* socket, const void* data, size_t length) {
  if (socket == nullptr || (data == nullptr && length != 0)) return -1;
  return 0;
}

ssize_t WriteVector(UtpSocket* socket, const utp_iovec* vector, size_t count) {
  if (socket == nullptr || vector == nullptr || count == 0) return -1;
  return 0;
}

void ReadDrained(UtpSocket*) {}

// Until connections exist a socket is only ever the owner's.
void Close(UtpSocket* socket) {
  delete socket;
}

int ProcessDatagram(UtpContext*, const uint8_t*, size_t, const sockaddr*, socklen_t,
                    const sockaddr*, socklen_t) {
  return 0;
}

int CheckTimeouts(UtpContext*, int* count) {
  if (count != nullptr) *count = 0;
  return 0;
}

void IssueDeferredAcks(UtpContext*, int* count) {
  if (count != nullptr) *count = 0;
}

}  // namespace UtpEngine
