/*
 * Cuts a byte stream into logins and messages and hands each finished one to ProcessIncomingData.
 * Progress through header and body is kept in members, so a frame may arrive split at any byte and
 * one buffer may hold several frames. DataPipeOnDataStart copies the bytes; OnHeaderComplete
 * decides whether to read more header, start a body or refuse.
 */
#include "torrent/DirectTorrent_v3Socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "net/DataPipeError.h"
#include "torrent/DirectTorrent.h"
#include "util/BigEndian.h"

DirectTorrent_v3Socket::DirectTorrent_v3Socket(ConnectionPool* pool, bool incoming,
                                               DataPipeMessageThreadConfig& config,
                                               uint64_t maxMessage)
    : PipeConnection<DirectTorrent_v3Packet>(pool, incoming, config), max_message_(maxMessage) {}

std::shared_ptr<DirectTorrent_v3Socket> DirectTorrent_v3Socket::Wrap(
    DirectTorrent_v3Socket* socket) {
  // The last owner releases the pipe through DataPipe::Delete instead of a plain delete.
  return std::shared_ptr<DirectTorrent_v3Socket>(
      socket, [](DirectTorrent_v3Socket* pipe) { DataPipe::Delete(pipe); });
}

bool DirectTorrent_v3Socket::OnHeaderComplete() {
  // The size test keeps this branch from matching again once the long header is in, as header_[0]
  // still holds the marker. header_fill_ stays at 4, so the remaining bytes are appended.
  if (header_need_ == 4 && header_[0] == DirectTorrent::kLoginMarker) {
    header_need_ = DirectTorrent::kLoginHeaderSize;
    return true;
  }
  const bool login = header_need_ == DirectTorrent::kLoginHeaderSize;
  const uint32_t length = LoadBigEndian32(header_ + header_need_ - 4);
  if (length > (login ? uint64_t{DirectTorrent::kMaxLoginLength} : max_message_)) {
    refused_ = true;
    DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "DirectTorrent_v3Socket",
                                               "unexpected payload size"));
    return false;
  }
  packet_ = DirectTorrent_v3Packet{login, ByteVector()};
  packet_.bytes.ResizeForOverwrite(length);
  body_fill_ = 0;
  in_body_ = true;
  return true;
}

void DirectTorrent_v3Socket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                                 SocketPipe::WriteContinue* next) {
  *next = SocketPipe::WriteContinue();
  // Once refused, the loop is skipped and later bytes are dropped.
  while (!refused_) {
    if (!in_body_) {
      const size_t take = std::min(header_need_ - header_fill_, received->size());
      std::memcpy(header_ + header_fill_, received->data(), take);
      header_fill_ += take;
      *received = received->subspan(take);
      if (header_fill_ < header_need_) return;
      if (!OnHeaderComplete()) break;
      if (!in_body_) continue;
    }
    const size_t take = std::min(packet_.bytes.size() - body_fill_, received->size());
    // An empty span may carry a null pointer, which memcpy must not get even for zero bytes. A
    // zero-length frame passes here and is delivered empty.
    if (take != 0) std::memcpy(packet_.bytes.data() + body_fill_, received->data(), take);
    body_fill_ += take;
    *received = received->subspan(take);
    if (body_fill_ < packet_.bytes.size()) return;
    ProcessIncomingData(std::move(packet_));
    packet_ = DirectTorrent_v3Packet();
    in_body_ = false;
    header_fill_ = 0;
    header_need_ = 4;
    if (received->empty()) return;
  }
  *received = std::span<uint8_t>();
}
