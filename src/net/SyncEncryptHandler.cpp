/*
 * Authenticates both ends of a connection by an SRP-6a handshake over the share's secret, then
 * carries the stream that follows, encrypted or plain. Process feeds the input to ReadMessage,
 * which cuts out length-prefixed dictionaries, and Step hands each one to the method for the
 * current state. The client names the share and sends a nonce, the server answers with salt and
 * public value, the client returns its public value and proof, and the server ends with its proof
 * and nonce. The session key then drives one keystream for each direction, used by Encrypt and
 * Decrypt. A failure is final: failed_ is not cleared here.
 */
#include "net/SyncEncryptHandler.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "crypto/SrpEngine.h"
#include "crypto/SrpGroup.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "net/SyncDiscovery.h"
#include "net/SyncPacket.h"
#include "net/util/NetworkInterfaces.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"
#include "util/posix/RandomSource.h"

namespace {

constexpr size_t kSrpLengthSize = 4;
constexpr size_t kSrpSaltSize = 16;
// Two halves of 20 bytes, one for each direction: a 16-byte key and a 4-byte counter start.
constexpr size_t kSrpSessionKeySize = 40;

// The SRP engine's sessions share process-wide state: every call into it, in
// every handler, runs under this mutex.
std::mutex& SrpMutex() {
  static std::mutex mutex;
  return mutex;
}

uint32_t SrpReadBigEndian32(const uint8_t* bytes) {
  // The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int,
  // would not fit. The bytes 00 00 01 02 give 258.
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Null for a missing key and for a value of another kind, so callers need one test for both. The
// caller checks IsDict first, and the result points into message, which must outlive it.
const std::string* SrpFindBytes(const BencEntity& message, const char* key) {
  const BencEntity* value = message.AsDict().Find(key);
  return value != nullptr && value->GetKind() == BENC_STR ? &value->GetStringRef() : nullptr;
}

const uint8_t* SrpData(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

const uint8_t* SrpData(const SrpBuffer& buffer) {
  return buffer.data;
}

size_t SrpSize(const SrpBuffer& buffer) {
  return static_cast<size_t>(buffer.length);
}

// The engine calls that hand out a buffer, into its holder; true when the
// engine answered 0. Under the SRP mutex.
bool SrpGenPub(SrpSession* session, SrpBufferPtr& pub) {
  SrpBuffer* made = nullptr;
  const int result = SrpEngine::GenPub(session, &made);
  // The holder takes the buffer before the result is looked at, so one handed out along with an
  // error is still released.
  pub.reset(made);
  return result == 0;
}

// Also false unless the key has the 40 bytes both streams are keyed from.
bool SrpComputeKey(SrpSession* session, const std::string& peerPub, SrpSecretBufferPtr& key) {
  SrpBuffer* made = nullptr;
  const int result = SrpEngine::ComputeKey(session, &made, SrpData(peerPub), peerPub.size());
  key.reset(made);
  return result == 0 && key != nullptr && SrpSize(*key) == kSrpSessionKeySize;
}

bool SrpRespond(SrpSession* session, SrpBufferPtr& proof) {
  SrpBuffer* made = nullptr;
  const int result = SrpEngine::Respond(session, &made);
  proof.reset(made);
  return result == 0;
}

}  // namespace

// The accepting side starts without key or peer: ServerBegin finds the key by the share id, and
// the first data after the handshake settles the stream mode.
SyncEncryptHandler::SyncEncryptHandler(std::shared_ptr<RunContext> runContext)
    : SyncEncryptHandler(nullptr, PeerID(), kUndecided, std::move(runContext)) {}

SyncEncryptHandler::SyncEncryptHandler(std::shared_ptr<FolderKey> key, const PeerID& peer,
                                       bool encrypt)
    : SyncEncryptHandler(std::move(key), peer, encrypt ? kEncrypted : kPlain, nullptr) {}

SyncEncryptHandler::SyncEncryptHandler(std::shared_ptr<FolderKey> key, const PeerID& peer,
                                       uint32_t streamMode, std::shared_ptr<RunContext> runContext)
    : EncryptHandler(std::move(key), peer), runContext_(std::move(runContext)) {
  streamMode_ = streamMode;
  // There is no pipe yet to report to, so the failure is only marked; the first Process call
  // reports it.
  if (!SecureRandomBytes(ownNonce_.data(), ownNonce_.size())) failed_ = true;
  std::lock_guard<std::mutex> lock(SrpMutex());
  SrpEngine::Initialize();
}

SyncEncryptHandler::~SyncEncryptHandler() {
  // Freeing a session is an engine call like the others and needs the mutex too.
  std::lock_guard<std::mutex> lock(SrpMutex());
  SrpEngine::FreeSession(session_);
}

const ByteVector& SyncEncryptHandler::LogTag() const {
  // The result is a reference, so the empty tag has to outlive the call. A server has no key until
  // ServerBegin finds one.
  static const ByteVector kNoTag;
  return key_ ? key_->GetLogTag() : kNoTag;
}

// Gives false in every case, so that callers can return its result directly. Only the first error
// sets the log context; later ones are logged and passed to the pipe, but do not replace its code.
bool SyncEncryptHandler::Fail(const char* text, SYNC_ERROR code, EncryptHandlerReturnPipe* pipe) {
  LogDebug(LogCategory::kTls, "SRPEH[%R]: %s", &LogTag(), text);
  if (error_.code == SE_NO_ERROR) SetLogContext(code);
  failed_ = true;
  if (pipe != nullptr) pipe->OnError();
  return false;
}

bool SyncEncryptHandler::SendMessage(const BencEntity& dict, EncryptHandlerReturnPipe* pipe,
                                     bool withPrefix) {
  const ByteVector body = Bencoding::Serialize(dict);
  // ReadMessage applies the same limit on the other side and would refuse the message there.
  if (body.size() > kMaxMessageLength) {
    // The peer would wait for it for ever: the link fails here instead.
    return Fail("too large message", SE_ENC_SRP_ERROR, pipe);
  }
  ByteVector message;
  message.reserve(kPrefixLength + kSrpLengthSize + body.size());
  // Only the client's first message carries the prefix, and it stands before the length.
  // ReadMessage strips kPrefixLength bytes, so the header must have exactly that size.
  if (withPrefix) {
    const ByteVector& prefix = SyncPacket::Kind2Header();
    message.insert(message.end(), prefix.begin(), prefix.end());
  }
  const auto length = static_cast<uint32_t>(body.size());
  // Highest byte first, as SrpReadBigEndian32 expects: a body of 258 bytes is announced as 00 00
  // 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) {
    message.push_back(static_cast<uint8_t>(length >> shift));
  }
  message.insert(message.end(), body.begin(), body.end());
  pipe->WriteDown(message.data(), message.size());
  return true;
}

// Collects input until one whole message is there. False means a malformed message; true with
// complete unset means that more bytes are needed. On entry count is the size of input, on return
// the number of bytes at its end that belong to whatever follows the message.
bool SyncEncryptHandler::ReadMessage(BencEntity& dict, const uint8_t* input, size_t& count,
                                     bool& complete, bool prefixExpected) {
  complete = false;
  received_.insert(received_.end(), input, input + count);
  count = 0;
  if (prefixExpected && !prefixRemoved_) {
    if (received_.size() < kPrefixLength) return true;
    // The pipe chose this handler by the magic: it is not compared again.
    received_.erase(received_.begin(), received_.begin() + kPrefixLength);
    // Remembered across calls, because the rest of the message may arrive later and the prefix
    // must not be cut off twice.
    prefixRemoved_ = true;
  }
  if (received_.size() < kSrpLengthSize) return true;
  const uint32_t length = SrpReadBigEndian32(received_.data());
  // Checked before waiting for the body, so an oversized length is refused at once and not
  // buffered towards. It also keeps the sum below small.
  if (length > kMaxMessageLength) {
    LogDebug(LogCategory::kTls, "SRPEH[%R]: bad msg len %u", &LogTag(), length);
    return false;
  }
  const size_t end = kSrpLengthSize + length;
  if (received_.size() < end) return true;
  const char* begin = reinterpret_cast<const char*>(received_.data()) + kSrpLengthSize;
  // The parse is bounded twice: by the end of this message, so that it can't read into the bytes
  // behind it, and by a limit on the tree it builds.
  if (Bencoding::Parse(begin, dict, begin + length, ParseBounds::kPeerPacket.treeBytes) ==
          nullptr ||
      !dict.IsDict()) {
    LogDebug(LogCategory::kTls, "SRPEH[%R]: bad dict", &LogTag());
    return false;
  }
  // With 40 bytes buffered, 30 new ones and a body of 50, end is 54 and 16 bytes are left over.
  // Process then goes on at offset 30 - 16 = 14 of its input. The leftover is always part of the
  // newest input, since an earlier call would otherwise have completed the message.
  count = received_.size() - end;
  received_.clear();
  complete = true;
  return true;
}

// Takes all of input and clears it, keeping an unfinished message in received_. True means that
// the link is established and has not failed; false may just mean that the handshake needs more
// bytes.
bool SyncEncryptHandler::Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool network) {
  returnPipe_ = pipe;
  network_ = network;
  if (failed_) {
    // No error code yet means that the constructor failed to get its nonce. Later calls find the
    // code set and don't report again.
    if (error_.code == SE_NO_ERROR) return Fail("no random bytes", SE_ENC_SRP_ERROR, pipe);
    return false;
  }
  // The client speaks first, so its first call sends the hello even when input is empty.
  if (state_ == STATE_BEGIN && !serverMode_) {
    if (!key_) return Fail("no key", SE_ENC_SRP_ERROR, pipe);
    BencEntity hello(BENC_DICT);
    hello.AsDict().InsertByteVector("share", key_->GetShareId());
    hello.AsDict().InsertBytes("nonce", ownNonce_.data(), ownNonce_.size());
    if (!SendMessage(hello, pipe, true)) return false;
    state_ = STATE_WAITING_SERVER_PUB;
  }
  size_t offset = 0;
  // The comparison relies on STATE_ESTABLISHED being ordered after the handshake states. One input
  // may hold several messages, or the last message together with the first stream data.
  while (state_ < STATE_ESTABLISHED && offset < input.size()) {
    size_t count = input.size() - offset;
    if (!Step(input.data() + offset, count, pipe)) break;
    offset = input.size() - count;
  }
  // Data that arrived right behind the last handshake message is already stream data and must not
  // be lost.
  if (state_ == STATE_ESTABLISHED && offset < input.size()) {
    Decrypt(input.data() + offset, input.size() - offset, pipe);
  }
  input.clear();
  // Decrypt may have refused the stream just now, so the state alone is not enough.
  return state_ == STATE_ESTABLISHED && !failed_;
}

// Handles at most one message. False stops the loop in Process, either because the message is
// incomplete or because the handshake failed.
bool SyncEncryptHandler::Step(const uint8_t* input, size_t& count, EncryptHandlerReturnPipe* pipe) {
  if (state_ == STATE_ESTABLISHED) {
    ASSERT_FAILED();
    return false;
  }
  BencEntity message;
  bool complete = false;
  const bool prefixExpected = serverMode_ && state_ == STATE_BEGIN;
  const bool framed = ReadMessage(message, input, count, complete, prefixExpected);
  if (framed && !complete) return false;
  // Drops whatever was parsed of a bad message. The method for the state then finds none of its
  // keys and fails with an error that names the state.
  if (!framed) message = BencEntity();
  if (serverMode_) {
    return state_ == STATE_BEGIN ? ServerBegin(message, pipe) : ServerClientPub(message, pipe);
  }
  return state_ == STATE_WAITING_SERVER_PUB ? ClientServerPub(message, pipe)
                                            : ClientServerResp(message, pipe);
}

// The caller holds the SRP mutex. A handler runs one session in its life, so a second start is a
// fatal error.
bool SyncEncryptHandler::StartSession(bool server, const uint8_t* salt, size_t saltLength) {
  if (session_ != nullptr) ASSERT_FATAL();
  const SrpGroup* group = SrpEngine::GetBuiltinGroup(SrpEngine::kAgentGroupIndex);
  if (group == nullptr) return false;
  session_ = SrpEngine::NewSession(server ? SrpEngine::Srp6aServerMethod()
                                          : SrpEngine::Srp6aClientMethod());
  if (session_ == nullptr) return false;
  const ByteVector& shareId = key_->GetShareId();
  const Secrets::Blob& password = key_->GetSecret()->GetKeyMaterial();
  // SRP hashes the password together with the username and the salt, so these are set before it.
  // The chain stops at the first call that doesn't answer 0.
  return SrpEngine::SetUsername(session_, shareId.data(), shareId.size()) == 0 &&
         SrpEngine::SetParams(session_, group->modulus.data,
                              static_cast<size_t>(group->modulus.length), group->generator.data,
                              static_cast<size_t>(group->generator.length), salt,
                              saltLength) == 0 &&
         SrpEngine::SetAuthPassword(session_, password.data(), password.size()) == 0;
}

// Bytes 0 to 15 and 16 to 19 are key and counter for client to server, bytes 20 to 35 and 36 to 39
// those for the other direction. Each stream runs on its sender's nonce, so one side's send_
// matches the other's receive_. The key must have its full 40 bytes, which SrpComputeKey has
// checked.
void SyncEncryptHandler::StartStreams(const uint8_t* sessionKey) {
  const uint8_t* clientKey = sessionKey;
  const uint64_t clientCounter = SrpReadBigEndian32(sessionKey + 16);
  const uint8_t* serverKey = sessionKey + 20;
  const uint64_t serverCounter = SrpReadBigEndian32(sessionKey + 36);
  if (serverMode_) {
    receive_.Start(clientKey, peerNonce_.data(), clientCounter);
    send_.Start(serverKey, ownNonce_.data(), serverCounter);
  } else {
    send_.Start(clientKey, ownNonce_.data(), clientCounter);
    // The client doesn't know the server's nonce yet; ClientServerResp sets it before anything is
    // received on this stream.
    receive_.Start(serverKey, peerNonce_.data(), serverCounter);
  }
}

bool SyncEncryptHandler::ServerBegin(const BencEntity& message, EncryptHandlerReturnPipe* pipe) {
  const std::string* share = message.IsDict() ? SrpFindBytes(message, "share") : nullptr;
  if (share == nullptr) {
    return Fail("bad message (STATE_BEGIN)", SE_NET_STREAM_ERROR, pipe);
  }
  const ByteVector shareId(share->data(), share->size());
  key_ = SyncDiscovery::FindKeyByShareId(shareId);
  if (!key_) {
    // An id of a valid length is reported as an unknown share, any other length as a malformed id.
    if (shareId.size() == 20 || shareId.size() == 32) {
      return Fail("unknown shareID (STATE_BEGIN)", SE_ENC_UNKNOWN_SHARE_ERROR, pipe);
    }
    return Fail("bad shareID (STATE_BEGIN)", SE_ENC_SRP_ERROR, pipe);
  }
  // The permission counts only for network pipes; others go on without it.
  if (network_ && key_->GetSrpPermission() != 1) {
    return Fail("SRP disabled by MC key token policy", SE_ENC_SRP_ERROR, pipe);
  }
  const std::string* nonce = SrpFindBytes(message, "nonce");
  // The copy below fills a fixed array, so a nonce of any other length must be refused first.
  if (nonce == nullptr || nonce->size() != peerNonce_.size()) {
    return Fail("bad nonce (STATE_BEGIN)", SE_NET_STREAM_ERROR, pipe);
  }
  std::copy(nonce->begin(), nonce->end(), peerNonce_.begin());
  uint8_t salt[kSrpSaltSize];
  if (!SecureRandomBytes(salt, sizeof(salt))) {
    return Fail("SRP error (STATE_BEGIN)", SE_ENC_SRP_ERROR, pipe);
  }
  SrpBufferPtr pub;
  {
    std::lock_guard<std::mutex> lock(SrpMutex());
    if (!StartSession(true, salt, sizeof(salt))) {
      return Fail("SRP error (STATE_BEGIN)", SE_ENC_SRP_ERROR, pipe);
    }
    if (!SrpGenPub(session_, pub))
      return Fail("SRP pub failed (STATE_BEGIN)", SE_ENC_SRP_ERROR, pipe);
  }
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertBytes("salt", salt, sizeof(salt));
  reply.AsDict().InsertBytes("pub", SrpData(*pub), SrpSize(*pub));
  if (!SendMessage(reply, pipe, false)) return false;
  // The state moves only once the reply was built and sent, so a failure leaves it at the step
  // that failed.
  state_ = STATE_WAITING_CLIENT_PUB;
  return true;
}

bool SyncEncryptHandler::ClientServerPub(const BencEntity& message,
                                         EncryptHandlerReturnPipe* pipe) {
  const std::string* salt = message.IsDict() ? SrpFindBytes(message, "salt") : nullptr;
  const std::string* serverPub = message.IsDict() ? SrpFindBytes(message, "pub") : nullptr;
  if (salt == nullptr || serverPub == nullptr) {
    return Fail("bad message (STATE_WAITING_SERVER_PUB)", SE_NET_STREAM_ERROR, pipe);
  }
  SrpBufferPtr pub;
  SrpSecretBufferPtr sessionKey;
  SrpBufferPtr proof;
  {
    // The session is made only now, because its parameters need the server's salt. One lock covers
    // all four engine calls: the key needs the own public value, and the proof needs the key.
    std::lock_guard<std::mutex> lock(SrpMutex());
    if (!StartSession(false, SrpData(*salt), salt->size())) {
      return Fail("SRP error (STATE_WAITING_SERVER_PUB)", SE_ENC_SRP_ERROR, pipe);
    }
    if (!SrpGenPub(session_, pub)) {
      return Fail("SRP pub failed (STATE_WAITING_SERVER_PUB)", SE_ENC_SRP_ERROR, pipe);
    }
    if (!SrpComputeKey(session_, *serverPub, sessionKey)) {
      return Fail("SRP compute key failed (STATE_WAITING_SERVER_PUB)", SE_ENC_SRP_ERROR, pipe);
    }
    if (!SrpRespond(session_, proof)) {
      return Fail("SRP error (STATE_WAITING_SERVER_PUB)", SE_ENC_SRP_ERROR, pipe);
    }
  }
  StartStreams(SrpData(*sessionKey));
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertBytes("pub", SrpData(*pub), SrpSize(*pub));
  reply.AsDict().InsertBytes("resp", SrpData(*proof), SrpSize(*proof));
  if (!SendMessage(reply, pipe, false)) return false;
  state_ = STATE_WAITING_SERVER_RESP;
  return true;
}

bool SyncEncryptHandler::ServerClientPub(const BencEntity& message,
                                         EncryptHandlerReturnPipe* pipe) {
  const std::string* clientPub = message.IsDict() ? SrpFindBytes(message, "pub") : nullptr;
  const std::string* clientProof = message.IsDict() ? SrpFindBytes(message, "resp") : nullptr;
  if (clientPub == nullptr || clientProof == nullptr) {
    return Fail("bad dict (STATE_WAITING_CLIENT_PUB)", SE_NET_STREAM_ERROR, pipe);
  }
  SrpSecretBufferPtr sessionKey;
  SrpBufferPtr proof;
  {
    std::lock_guard<std::mutex> lock(SrpMutex());
    if (!SrpComputeKey(session_, *clientPub, sessionKey)) {
      return Fail("SRP compute key failed (STATE_WAITING_CLIENT_PUB)", SE_ENC_SRP_ERROR, pipe);
    }
    StartStreams(SrpData(*sessionKey));
    // The client's proof is checked before the own one is made, so a client without the secret
    // gets no answer to it. The streams started above stay unused then, as the state is not
    // established.
    if (SrpEngine::Verify(session_, SrpData(*clientProof), clientProof->size()) != 0) {
      return Fail("failed to verify client hash (STATE_WAITING_CLIENT_PUB)", SE_ENC_SRP_ERROR,
                  pipe);
    }
    if (!SrpRespond(session_, proof)) {
      return Fail("SRP error (STATE_WAITING_CLIENT_PUB)", SE_ENC_SRP_ERROR, pipe);
    }
  }
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertBytes("resp", SrpData(*proof), SrpSize(*proof));
  reply.AsDict().InsertBytes("nonce", ownNonce_.data(), ownNonce_.size());
  if (!SendMessage(reply, pipe, false)) return false;
  state_ = STATE_ESTABLISHED;
  return true;
}

bool SyncEncryptHandler::ClientServerResp(const BencEntity& message,
                                          EncryptHandlerReturnPipe* pipe) {
  const std::string* serverProof = message.IsDict() ? SrpFindBytes(message, "resp") : nullptr;
  const std::string* nonce = message.IsDict() ? SrpFindBytes(message, "nonce") : nullptr;
  if (serverProof == nullptr || nonce == nullptr || nonce->size() != peerNonce_.size()) {
    return Fail("bad message (STATE_WAITING_SERVER_RESP)", SE_NET_STREAM_ERROR, pipe);
  }
  {
    std::lock_guard<std::mutex> lock(SrpMutex());
    // Verified before the nonce is taken and the state changes, so the client sends no data to a
    // server that failed to prove the secret.
    if (SrpEngine::Verify(session_, SrpData(*serverProof), serverProof->size()) != 0) {
      return Fail("failed to verify server hash (STATE_WAITING_SERVER_RESP)", SE_ENC_SRP_ERROR,
                  pipe);
    }
  }
  std::copy(nonce->begin(), nonce->end(), peerNonce_.begin());
  // The receive stream runs from the server's nonce, known only now.
  receive_.SetNonce(peerNonce_.data());
  state_ = STATE_ESTABLISHED;
  return true;
}

bool SyncEncryptHandler::Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) {
  returnPipe_ = pipe;
  if (state_ != STATE_ESTABLISHED || failed_) {
    ASSERT_FAILED();
    return false;
  }
  // Only a stream known to be plain goes out unchanged; an undecided one is encrypted.
  if (streamMode_ == kPlain) return pipe->WriteDown(data, length);
  const auto* bytes = static_cast<const uint8_t*>(data);
  work_.resize(SrpKeystream::kSize);
  bool answer = true;
  for (size_t done = 0; done < length;) {
    // A piece ends at a refill of the keystream or at 65,536 bytes.
    size_t piece = 0;
    const size_t limit = std::min(length - done, SrpKeystream::kSize);
    // Apply may handle fewer bytes than asked, so it is called until the piece is full. 100,000
    // bytes thus go down as 65,536 and 34,464.
    while (piece < limit) {
      piece += send_.Apply(bytes + done + piece, limit - piece, work_.data() + piece);
    }
    // The write stands before the && so that later pieces are still written after one failed; the
    // answer stays false.
    answer = pipe->WriteDown(work_.data(), piece) && answer;
    done += piece;
  }
  return answer;
}

void SyncEncryptHandler::DeliverDecrypted(const uint8_t* data, size_t length,
                                          EncryptHandlerReturnPipe* pipe) {
  if (streamMode_ == kPlain) {
    pipe->DeliverUp(data, length);
    return;
  }
  work_.resize(SrpKeystream::kSize);
  for (size_t done = 0; done < length;) {
    // Apply is offered all the remaining data but must not return more than kSize bytes, the size
    // of work_. Encrypt writes to the same buffer, so delivered bytes hold only until its next
    // call.
    const size_t piece = receive_.Apply(data + done, length - done, work_.data());
    pipe->DeliverUp(work_.data(), piece);
    done += piece;
  }
}

// Over a network, plain data needs three things: the setting for LAN encryption turned off, a
// direct connection and a known remote address that the interfaces allow. Without a run context
// the setting counts as on.
bool SyncEncryptHandler::PlainAllowed(EncryptHandlerReturnPipe* pipe) const {
  if (!network_) return true;
  const bool lanEncrypt =
      !runContext_ || runContext_->settings->GetBool(TransferSettings::kLanEncryptData);
  if (lanEncrypt || pipe->IsRelayed()) return false;
  const SockAddr remote = pipe->GetRemoteAddress();
  return remote.GetFamily() != SockAddr::kFamilyNone && NetworkInterfaces::IsAddressAllowed(remote);
}

// True once the mode is chosen. False means either that more bytes are needed or that a plain
// stream was refused; the caller tells them apart by failed_.
bool SyncEncryptHandler::DecideStreamMode(EncryptHandlerReturnPipe* pipe) {
  const size_t count = undecided_.size();
  const uint8_t* bytes = undecided_.data();
  // A plain first message is a 4-byte length and a bencoded dictionary; it
  // may arrive in pieces, and a piece taken for keystream would be lost.
  if (count < kSrpLengthSize + 1) return false;
  const uint32_t length = SrpReadBigEndian32(bytes);
  // The bytes 00 00 00 32 followed by 'd' look like a plain message of 50 bytes, so the decision
  // waits for 54 bytes. Without the 'd', or with a length above the limit, nothing is waited for.
  if (length <= kMaxPlainMessageLength && bytes[kSrpLengthSize] == 'd' &&
      count < kSrpLengthSize + length) {
    return false;
  }
  if (!IsPlainPeerMessage(bytes + kSrpLengthSize, count - kSrpLengthSize)) {
    streamMode_ = kEncrypted;
    return true;
  }
  if (!PlainAllowed(pipe)) {
    Fail("unencrypted stream refused", SE_ENC_SRP_ERROR, pipe);
    return false;
  }
  streamMode_ = kPlain;
  return true;
}

bool SyncEncryptHandler::Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) {
  returnPipe_ = pipe;
  if (length == 0 || failed_) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (streamMode_ != kUndecided) {
    DeliverDecrypted(bytes, length, pipe);
    return true;
  }
  undecided_.insert(undecided_.end(), bytes, bytes + length);
  // Waiting for more bytes is no error, so the answer is true unless the stream was refused.
  if (!DecideStreamMode(pipe)) return !failed_;
  ByteVector first;
  // All bytes held back go through the chosen path in one go, from the first one on, because the
  // keystream must start with the first byte received.
  first.swap(undecided_);
  DeliverDecrypted(first.data(), first.size(), pipe);
  return true;
}
