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
  reader_(*socket_);
}
