#include "net/DatagramSocketPipe.h"

#include <utility>

#include "net/DataPipeInfo.h"

DatagramSocketPipe::DatagramSocketPipe(ConnectionPool* pool, std::unique_ptr<DatagramSocket> socket,
                                       DatagramSocket::Receiver receiver)
    : SocketDataPipe(pool), socket_(std::move(socket)), receiver_(std::move(receiver)) {
  SetInfo(std::make_shared<DataPipeInfo>(SockAddr::Any(false), SockAddr::Any(false)));
  StartActivityClock();
  socket_->ClearPollState(Socket::kReadingNotStarted);
}

void DatagramSocketPipe::OnPollEvents() {
  socket_->ReceiveAll(receiver_);
}
