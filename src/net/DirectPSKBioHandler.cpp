/*
 * Runs a TLS session directly on the received bytes, without copying them through memory BIOs. The
 * constructor takes the session over from the earlier handler and gives it two custom BIOs.
 * Process, for the handshake, and Decrypt, for data, each lend their input to the read BIO through
 * span_ and withdraw it before returning. Plaintext goes up to the pipe, while whatever the
 * library writes goes straight down through the other BIO.
 */
#include "net/DirectPSKBioHandler.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/SyncError.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/DataPipe.h"
#include "net/EncryptHandlerReturnPipe.h"

namespace {

// The library's number for memory BIOs, which both methods take.
constexpr int kArenaBioType = 1025;

// Shared by all handlers of the process; call_once fills both pointers even when constructors
// race.
BIO_METHOD* arenaIn = nullptr;
BIO_METHOD* arenaOut = nullptr;
std::once_flag arenaMethodsMade;

int ArenaCreate(BIO* bio) {
  // A BIO not marked as initialised is refused by the library's read and write calls.
  BIO_set_init(bio, 1);
  return 1;
}

int ArenaDestroy(BIO*) {
  return 1;
}

[[noreturn]] int ArenaRefuse(BIO*, const char*, int) {
  ASSERT_FATAL();
}
[[noreturn]] int ArenaRefuseRead(BIO*, char*, int) {
  ASSERT_FATAL();
}
[[noreturn]] long ArenaRefuseCallback(BIO*, int, BIO_info_cb*) {
  ASSERT_FATAL();
}

// The data of an "ArenaIn" BIO is the span being decrypted.
int ArenaInRead(BIO* bio, char* out, size_t asked, size_t* readBytes) {
  auto* span = static_cast<std::span<const uint8_t>*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t count = span == nullptr ? 0 : std::min(asked, span->size());
  // With nothing left to read, the retry flag makes SSL_get_error answer WANT_READ, so a record
  // cut off mid-way waits for more bytes instead of failing the session.
  if (count == 0) {
    BIO_set_retry_read(bio);
    *readBytes = 0;
    return 0;
  }
  // The span is the handler's own span_, so the consumption shows there: of 1400 bytes lent, a
  // read of 5 leaves 1395.
  std::memcpy(out, span->data(), count);
  *span = span->subspan(count);
  *readBytes = count;
  return 1;
}

[[noreturn]] int ArenaInWrite(BIO*, const char*, size_t, size_t*) {
  ASSERT_FATAL();
}
[[noreturn]] int ArenaOutRead(BIO*, char*, size_t, size_t*) {
  ASSERT_FATAL();
}

// The data of an "ArenaOut" BIO is the pipe's return interface.
int ArenaOutWrite(BIO* bio, const char* data, size_t length, size_t* written) {
  // The whole length is always reported as taken, so the library never sees a partial write.
  static_cast<EncryptHandlerReturnPipe*>(BIO_get_data(bio))->WriteDown(data, length);
  *written = length;
  return 1;
}

// Unknown commands answer 0: the library's buffering BIO passes its ctrls on
// during handshakes, and nothing a peer sends may stop the agent.
long ArenaInCtrl(BIO*, int, long, void*) {
  return 0;
}

// The library flushes during handshakes and treats a 0 as a write that could not finish.
long ArenaOutCtrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* MakeMethod(const char* name) {
  BIO_METHOD* method = BIO_meth_new(kArenaBioType, name);
  if (method == nullptr) ASSERT_FATAL();
  BIO_meth_set_write(method, &ArenaRefuse);
  BIO_meth_set_read(method, &ArenaRefuseRead);
  BIO_meth_set_puts(method, [](BIO*, const char*) -> int { ASSERT_FATAL(); });
  BIO_meth_set_gets(method, &ArenaRefuseRead);
  BIO_meth_set_callback_ctrl(method, &ArenaRefuseCallback);
  BIO_meth_set_create(method, &ArenaCreate);
  BIO_meth_set_destroy(method, &ArenaDestroy);
  return method;
}

void MakeArenaMethods() {
  arenaIn = MakeMethod("ArenaIn");
  // The _ex setters must follow MakeMethod, because they share a slot with the plain read and
  // write setters and the last call wins.
  BIO_meth_set_read_ex(arenaIn, &ArenaInRead);
  BIO_meth_set_write_ex(arenaIn, &ArenaInWrite);
  BIO_meth_set_ctrl(arenaIn, &ArenaInCtrl);
  arenaOut = MakeMethod("ArenaOut");
  BIO_meth_set_read_ex(arenaOut, &ArenaOutRead);
  BIO_meth_set_write_ex(arenaOut, &ArenaOutWrite);
  BIO_meth_set_ctrl(arenaOut, &ArenaOutCtrl);
}

}  // namespace

DirectPSKBioHandler::DirectPSKBioHandler(PSKEncryptHandler& replaced,
                                         EncryptHandlerReturnPipe* pipe)
    : PSKEncryptHandler(Empty{}) {
  TakeOver(replaced);
  std::call_once(arenaMethodsMade, &MakeArenaMethods);
  // Without a session the object still exists, and Process then aborts the pipe.
  if (ssl_ == nullptr) {
    ready_ = false;
    return;
  }
  outputBio_ = BIO_new(arenaOut);
  inputBio_ = BIO_new(arenaIn);
  if (outputBio_ == nullptr || inputBio_ == nullptr) ASSERT_FATAL();
  BIO_set_data(outputBio_, pipe);
  // The session now owns both BIOs and frees the ones it had, so the handler must not free them.
  // The input BIO has no data yet, which reads as empty.
  SSL_set_bio(ssl_, inputBio_, outputBio_);
  SSL_set_ex_data(ssl_, 0, this);
  ready_ = true;
}

bool DirectPSKBioHandler::Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool) {
  returnPipe_ = pipe;
  if (!ready_) {
    Abort(SE_ENC_TLS_ERROR, pipe);
    return false;
  }
  span_ = std::span<const uint8_t>(input.data(), input.size());
  BIO_set_data(inputBio_, &span_);
  const bool established = DoHandshake(pipe);
  // Read before the span is reset, since it decides what stays in input: with 600 bytes given and
  // 100 left, the first 500 are erased.
  const size_t left = span_.size();
  BIO_set_data(inputBio_, nullptr);
  input.erase(input.begin(), input.end() - static_cast<ptrdiff_t>(left));
  span_ = {};
  return established;
}

size_t DirectPSKBioHandler::ReadPlaintext(EncryptHandlerReturnPipe* pipe) {
  size_t delivered = 0;
  int last;
  // ReadDirect returns a positive value while there may be more; SSL_get_error needs the result
  // that ended the loop.
  while ((last = ReadDirect(pipe, &delivered)) > 0) {
  }
  switch (SSL_get_error(ssl_, last)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      break;
    case SSL_ERROR_ZERO_RETURN:
      // What follows the peer's close_notify is never read: drop it and
      // close the link.
      span_ = {};
      Abort(SE_CONNECTION_EOF, pipe);
      break;
    default:
      span_ = {};
      Abort(Classify(SSL_get_error(ssl_, last)), pipe);
      break;
  }
  return delivered;
}

bool DirectPSKBioHandler::Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) {
  returnPipe_ = pipe;
  if (ssl_ == nullptr || failed_) return false;
  span_ = std::span<const uint8_t>(static_cast<const uint8_t*>(data), length);
  BIO_set_data(inputBio_, &span_);
  ReadPlaintext(pipe);
  BIO_set_data(inputBio_, nullptr);
  span_ = {};
  // Tested again because the read may have failed the handler.
  if (failed_) return false;
  // Data held back goes out once no renegotiation is pending; if the write fails, it stays for the
  // next Decrypt.
  if (!backlog_.empty() && SSL_renegotiate_pending(ssl_) == 0 &&
      SSL_write(ssl_, backlog_.data(), static_cast<int>(backlog_.size())) > 0) {
    backlog_.clear();
  }
  return true;
}

int DirectPSKBioHandler::ReadDirect(EncryptHandlerReturnPipe* pipe, size_t* delivered) {
  SocketPipe::WriteContinue* next = pipe->receiveContinuation;
  if (next != nullptr && next->destination.empty()) pipe->DeliverUp(nullptr, 0);
  if (next == nullptr || next->destination.empty()) {
    uint8_t local[kReadSize];
    const int result = SSL_read(ssl_, local, static_cast<int>(sizeof local));
    if (result > 0) {
      pipe->DeliverUp(local, static_cast<size_t>(result));
      *delivered += static_cast<size_t>(result);
    }
    return result;
  }
  // Straight into the upper pipe's buffer, which hears of it once full.
  for (;;) {
    while (!next->destination.empty()) {
      // A TLS record carries at most 16384 plaintext bytes, so a destination of 20000 takes at
      // least two reads, the second with room for 3616 if the first was full.
      const size_t room = std::min(next->destination.size(), kReadSize);
      const int result = SSL_read(ssl_, next->destination.data(), static_cast<int>(room));
      if (result < 1) return result;
      next->Advance(static_cast<size_t>(result));
      *delivered += static_cast<size_t>(result);
    }
    // The 1 makes ReadPlaintext call again, and that call asks the upper pipe for a new buffer.
    if (!next->HasContinuation()) return 1;
    next->Call();
    if (next->destination.empty()) return 1;
  }
}
