#include "net/DatagramSocketPipe.h"

#include <utility>

#include "net/DataPipeInfo.h"

DatagramSocketPipe::DatagramSocketPipe(ConnectionPool* pool, std::unique_ptr<UdpSocket> socket,
                                       Reader reader)
    : SocketDataPipe(pool), socket_(std::move(socket)), reader_(std::move(reader)) {
  SetInfo(std::make_shared<DataPipeInfo>(SockAddr::Any(false), SockAddr::Any(false)));
  StartActivityClock();
  socket_->ClearPollState(Socket::kReadingNotStarted);
}

void DatagramSocketPipe::OnPollEvents() {
  // Let go of, the pipe closes at a later step of the service thread, and
  // a datagram arriving meanwhile must not reach a reader whose owner may
  // be gone by then.
  if (IsReleased()) return;
  reader_(*socket_);
}
