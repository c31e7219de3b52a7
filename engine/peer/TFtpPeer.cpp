/*
 * Fetches a file from an FTP server, either as a whole body kept in the source or block by block
 * for the download's pieces. A control dialogue moves through step_ (welcome, user, password,
 * directory, binary, size, passive, restart, retrieve, transfer, transfer end, and then passive
 * again for the next range). phase_ tells whether the next command may be sent (Ready), is still
 * being flushed (Queued) or waits for its reply (Waiting). DoRequest sends the command of the
 * current step, DoWrite flushes it, and DoRead either reads a reply on the control socket or,
 * during a transfer, reads the separate data socket. Ranged data arrives as one stream from a REST
 * offset. streamPosition_ and bytesToSkip_ line that stream up with the queued block requests that
 * Deliver hands on.
 */
#include "engine/peer/TFtpPeer.h"

#include "engine/core/EngineLog.h"
#include "engine/net/QHostResolver.h"
#include "engine/peer/TPeerTask.h"
#include "engine/piece/TPiece.h"

#include <algorithm>
#include <string_view>

namespace {

constexpr int kFetchPurposeDocument = 1;
constexpr int kFetchStateRunning = 2;

constexpr uint64_t kTransferTimeout = 15;
constexpr uint64_t kReplyTimeout = 30;
constexpr int kTimeoutBackoff = 15;
constexpr int kServerErrorBackoff = 60;
// A server that keeps refusing connections for a while gets at least this many.
constexpr int kLowestConnectionLimit = 2;

// Reply codes the dialogue waits for.
constexpr int kReplyGreeting = 220;
constexpr int kReplyNeedPassword = 331;
constexpr int kReplyLoggedIn = 230;
constexpr int kReplyNeedAccount = 332;
constexpr int kReplyFileActionDone = 250;
constexpr int kReplyFileStatus = 213;
constexpr int kReplyCommandOk = 200;
constexpr int kReplyPassive = 227;
constexpr int kReplyPendingMore = 350;
constexpr int kReplyAlreadyOpen = 125;
constexpr int kReplyOpening = 150;
constexpr int kReplyAborted = 426;
constexpr int kReplyClosingData = 226;
// "File unavailable": asking the same server again later finds no file either.
constexpr int kReplyNoFile = 550;

constexpr int kTransientClass = 4;
constexpr int kPermanentClass = 5;

// Which reply codes let the dialogue go on from each step. Any other code counts as a refusal in
// ReadReply.
bool Accepted(int step, int code) {
    switch (step) {
    case TFtpPeer::kStepWelcome:
        return code == kReplyGreeting;
    case TFtpPeer::kStepUser:
        // Servers that need no password say so at once.
        return code == kReplyNeedPassword || code == kReplyLoggedIn;
    case TFtpPeer::kStepPassword:
        return code == kReplyLoggedIn || code == kReplyNeedAccount;
    case TFtpPeer::kStepDirectory:
        return code == kReplyFileActionDone;
    case TFtpPeer::kStepSize:
        return code == kReplyFileStatus;
    case TFtpPeer::kStepBinary:
        return code == kReplyCommandOk;
    case TFtpPeer::kStepPassive:
        return code == kReplyPassive;
    case TFtpPeer::kStepRestart:
        return code == kReplyPendingMore;
    case TFtpPeer::kStepRetrieve:
        return code == kReplyAlreadyOpen || code == kReplyOpening;
    case TFtpPeer::kStepTransferEnd:
        return code == kReplyAborted || code == kReplyClosingData || code == kReplyFileActionDone;
    default:
        return false;
    }
}

} // namespace

// One data socket is made per connection object and is reused for each passive transfer.
TFtpPeer::TFtpPeer(TPeerTask* task) : TRangePeer(kPeerFtp, task), data_(std::make_unique<QSocket>()) {}

// The qualified call runs this class's Reset, which also closes the data connection.
TFtpPeer::~TFtpPeer() {
    TFtpPeer::Reset();
}

void TFtpPeer::Reset() {
    TRangePeer::Reset();
    CloseData();
    step_ = kStepWelcome;
    phase_ = kPhaseWaiting;
}

// Adds the data socket's bytes so that rate and silence figures include transfer traffic, not just
// control replies.
uint64_t TFtpPeer::ReceiveCounter() const {
    return TPeerObject::ReceiveCounter() + (data_ ? data_->BytesReceived() : 0);
}

void TFtpPeer::CloseData() {
    if (data_)
        data_->Close();
    dataOpen_ = false;
}

// Waits for the server's closing reply (426, 226 or 250), which OnReply turns back into a passive
// step for the next range.
void TFtpPeer::EndTransfer() {
    CloseData();
    step_ = kStepTransferEnd;
    phase_ = kPhaseWaiting;
    streamPosition_ = 0;
    bytesToSkip_ = 0;
}

void TFtpPeer::ReleaseRange() {
    TRangePeer::ReleaseRange();
    // A transfer of the range's blocks is of no use any more.
    if (step_ == kStepTransfer)
        EndTransfer();
}

// Always returns false, so callers can end a step with return Fail(...).
bool TFtpPeer::Fail(bool retry, int backoffSeconds, const char* why) {
    if (why && source_)
        LogFormat(kLogConnection, "%sFTP %s: %s", ThreadPrefix().c_str(), source_->url.url.c_str(), why);
    if (socket_)
        socket_->Close();
    CloseData();
    if (source_ && task_)
        task_->SourceFailed(source_.get(), retry, backoffSeconds);
    return false;
}

// The task's receive allowance, clipped to one chunk so that it fits the int that Receive takes.
int TFtpPeer::ReadLimit() const {
    const uint64_t allowance = task_->ReceiveAllowanceLeft();
    return static_cast<int>(std::min<uint64_t>(allowance, kReadChunk));
}

// For example, "/pub/a.iso" gives "/pub", "/a.iso" gives "/", and a path without any slash is
// returned whole.
std::string TFtpPeer::Directory() const {
    const std::string& path = source_->url.path;
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return path;
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// ---- control connection ----

bool TFtpPeer::ConnectTo(TPeerId* source) {
    if (!TPeerObject::ConnectTo(source))
        return false;
    // A reused object starts the dialogue anew, with no data connection and no stream offset left
    // from an earlier source.
    CloseData();
    step_ = kStepWelcome;
    phase_ = kPhaseWaiting;
    streamPosition_ = 0;
    bytesToSkip_ = 0;
    // A whole-body fetch always starts from an empty body, so a retry does not append to bytes
    // that were fetched before.
    if (source->wholeBody) {
        source->body.clear();
        if (source->fetchPurpose == kFetchPurposeDocument)
            task_->SetFetchState(kFetchStateRunning);
    }
    const TSourceUrl& url = source->url;
    const bool opened = socket_->Connect(url.address, url.port, nullptr, url.host.c_str());
    linkState_ = opened ? kLinkConnecting : kLinkNone;
    stats_.incoming = false;
    LogFormat(kLogRequest, "%s%s:%u FTP %s", ThreadPrefix().c_str(), DottedText(url.address).c_str(),
              url.port, url.url.c_str());
    return IsConnected();
}

// Commands are sent with a trailing "\r\n". The log shows them without it (size - 2) and hides the
// password.
bool TFtpPeer::SendCommand(const std::string& command) {
    if (socket_->Send(command.data(), static_cast<int>(command.size())) < 0)
        return false;
    phase_ = kPhaseQueued;
    // The password stays out of the log.
    const std::string shown =
        step_ == kStepPassword ? std::string("pass ***") : command.substr(0, command.size() - 2);
    LogFormat(kLogRequest, "%sFTP %s: %s", ThreadPrefix().c_str(), source_->url.url.c_str(), shown.c_str());
    return true;
}

bool TFtpPeer::DoWrite() {
    if (!IsConnected())
        return false;
    if (phase_ != kPhaseQueued)
        return true;
    // Once nothing is left to send, the command is out, and the dialogue waits for its reply.
    if (socket_->SendLength() > 0 && socket_->Flush() < 0)
        return false;
    if (socket_->SendLength() == 0)
        phase_ = kPhaseWaiting;
    return true;
}

bool TFtpPeer::DoRequest() {
    if (!IsConnected() || !source_)
        return false;
    TPeerId& source = *source_;
    // Only ranged fetches check the size and take blocks. A server whose file size differs from
    // the download's cannot supply its pieces.
    if (source.fileSize > 0 && !source.wholeBody) {
        const uint64_t total = task_->TotalSize();
        if (total > 0 && total != static_cast<uint64_t>(source.fileSize))
            return Fail(true, kServerErrorBackoff, "size differs from the download's");
        if (step_ == kStepTransfer || step_ == kStepPassive) {
            // A new queue starts with no skip pending, since the old skip was measured toward the
            // old head block.
            if (requests_.empty()) {
                bytesToSkip_ = 0;
                TRangePeer::DoRequest();
            }
            // With nothing left for this source to fetch, returning false ends the connection.
            if (NothingLeft())
                return false;
            if (RangeFinished())
                bytesToSkip_ = 0;
        }
    }
    if (phase_ != kPhaseReady)
        return true;

    const TSourceUrl& url = source.url;
    switch (step_) {
    case kStepUser:
        return SendCommand("user " + url.ftpUser + "\r\n");
    case kStepPassword:
        return SendCommand("pass " + url.ftpPassword + "\r\n");
    case kStepDirectory:
        return SendCommand("cwd " + Directory() + "\r\n");
    case kStepSize:
        // The name as the server knows it, not the one made safe to save under.
        return SendCommand("size " + url.path.substr(url.path.rfind('/') + 1) + "\r\n");
    case kStepBinary:
        return SendCommand("type i\r\n");
    case kStepPassive:
        // PASV waits until there are blocks to ask for, so no data connection is opened for
        // nothing.
        if (requests_.empty() && !source.wholeBody)
            return true;
        return SendCommand("pasv\r\n");
    default:
        return true;
    }
}

bool TFtpPeer::IsTimedOut() {
    if (!task_)
        return false;
    // A connection that waits for nothing (no blocks to ask for yet) is idle, not late.
    if (step_ != kStepTransfer && phase_ == kPhaseReady)
        return false;
    // Silence may last 15 seconds during a transfer and 30 seconds while a reply is awaited.
    return SilentFor(step_ == kStepTransfer ? kTransferTimeout : kReplyTimeout);
}

bool TFtpPeer::DoRead() {
    if (!IsConnected() || !source_ || !task_)
        return false;
    if (IsTimedOut()) {
        LogFormat(kLogHttpTrace, "%sFTP %s timed out in step %d", ThreadPrefix().c_str(),
                  source_->url.url.c_str(), step_);
        CloseData();
        task_->SourceFailed(source_.get(), true, kTimeoutBackoff);
        return false;
    }
    if (step_ == kStepTransfer)
        return Transfer();
    if (phase_ != kPhaseWaiting)
        return true;
    return ReadReply();
}

bool TFtpPeer::ReadReply() {
    const int got = socket_->Receive(QSocket::kDefaultReceiveChunk);
    const std::string_view buffered(socket_->ReceiveData(), socket_->ReceiveLength());
    switch (reply_.Parse(buffered)) {
    case TFtpReply::Status::Incomplete:
        // An incomplete reply keeps waiting unless the socket read failed.
        return got >= 0;
    case TFtpReply::Status::Refused:
        return Fail(true, kServerErrorBackoff, "reply too long or not a reply");
    case TFtpReply::Status::Complete:
        break;
    }
    // Only this reply is dropped: one that arrived with it (the end of a short
    // transfer right behind its start) is read next.
    socket_->Consume(static_cast<int>(reply_.Length()));
    stats_.activityTime = task_->Now();
    const int code = reply_.Code();
    LogFormat(kLogHttpTrace, "%sFTP %s: %d %s", ThreadPrefix().c_str(), source_->url.url.c_str(), code,
              reply_.Text().c_str());

    TPeerId& source = *source_;
    const bool accepted = Accepted(step_, code);
    // A 4xx code lowers the server's connection limit by one, but never below 2. For example, 421
    // with a limit of 4 leaves 3. The connection then still closes, below.
    if (!accepted && code / 100 == kTransientClass) {
        // Too many connections, most likely: fewer next time.
        if (source.connectionLimit > kLowestConnectionLimit)
            --source.connectionLimit;
    } else if (!accepted && code / 100 == kPermanentClass) {
        const bool noFile = code == kReplyNoFile;
        // A 550 is not retried and carries no back-off. Other 5xx codes are retried after 60
        // seconds.
        return Fail(!noFile, noFile ? 0 : kServerErrorBackoff, noFile ? "no such file" : "refused");
    }
    if (!accepted) {
        socket_->Close();
        CloseData();
        return false;
    }
    if (step_ == kStepWelcome)
        linkState_ = kLinkEstablished;
    return OnReply(code, reply_.Text());
}

bool TFtpPeer::OnReply(int code, const std::string& text) {
    TPeerId& source = *source_;
    switch (step_) {
    case kStepWelcome:
        step_ = kStepUser;
        break;
    case kStepUser:
        // A 230 reply to USER means the server needs no password, so the PASS step is skipped.
        step_ = code == kReplyLoggedIn ? kStepDirectory : kStepPassword;
        break;
    case kStepPassword:
        step_ = kStepDirectory;
        break;
    case kStepDirectory:
        // Binary mode before the size: servers refuse SIZE in ASCII mode, where the
        // byte count would depend on line-end conversion.
        step_ = kStepBinary;
        break;
    case kStepSize: {
        int64_t size = 0;
        if (!TFtpReply::ParseSize(text, size))
            return Fail(true, kServerErrorBackoff, "unreadable size");
        // The whole-body cap is checked against the size the server reports before anything is
        // transferred.
        if (source.wholeBody && size > kMaxWholeBody)
            return Fail(false, 0, "file too large to fetch whole");
        if (source.fileName.empty())
            source.fileName = source.url.fileName;
        // The first size learned sticks. Only a ranged fetch tells the task, and only when the
        // size is above zero.
        if (source.fileSize == 0) {
            source.fileSize = size;
            if (!source.wholeBody && size > 0)
                task_->LearnSize(static_cast<uint64_t>(size), source.fileName);
        }
        step_ = kStepPassive;
        break;
    }
    case kStepBinary:
        step_ = kStepSize;
        break;
    case kStepPassive:
        return OnPassive(text);
    case kStepRestart:
        // Blocks may have been taken back while REST was under way. With none left, nothing more
        // is sent.
        if (!source.wholeBody && requests_.empty()) {
            // Nothing to retrieve any more; the time-out ends the connection.
            phase_ = kPhaseWaiting;
            return true;
        }
        step_ = kStepRetrieve;
        return SendCommand("retr " + source.url.path + "\r\n");
    case kStepRetrieve:
        step_ = kStepTransfer;
        // Waiting, so that DoRequest sends no command during the transfer. The activity time makes
        // the 15-second transfer time-out count from the transfer's start.
        phase_ = kPhaseWaiting;
        stats_.activityTime = task_->Now();
        return true;
    case kStepTransferEnd:
        step_ = kStepPassive;
        break;
    default:
        return false;
    }
    phase_ = kPhaseReady;
    return true;
}

bool TFtpPeer::OnPassive(const std::string& text) {
    uint32_t written = 0;
    uint16_t port = 0;
    if (!TFtpReply::ParsePassive(text, written, port)) {
        LogFormat(kLogConnection, "%sFTP %s: unreadable passive reply", ThreadPrefix().c_str(),
                  source_->url.url.c_str());
        socket_->Close();
        return false;
    }
    // The data connection goes to the server we logged in to, whatever host the reply
    // names: a server must not be able to send us to another machine.
    const TSourceUrl& url = source_->url;
    // A mismatch is only logged, because the address from the reply is never used.
    if (written != url.address)
        LogFormat(kLogConnection, "%sFTP %s: passive reply names %s; connecting to %s instead",
                  ThreadPrefix().c_str(), url.url.c_str(), DottedText(written).c_str(),
                  DottedText(url.address).c_str());
    CloseData();
    // A failed connect leaves the dialogue waiting, so the reply time-out ends the connection.
    if (!data_->Connect(url.address, port, nullptr, url.host.c_str())) {
        // Nothing more is sent; the time-out ends the connection.
        data_->Close();
        phase_ = kPhaseWaiting;
        return true;
    }
    dataOpen_ = true;
    bytesToSkip_ = 0;
    if (source_->wholeBody) {
        streamPosition_ = 0;
    } else {
        if (requests_.empty()) {
            phase_ = kPhaseWaiting;
            return true;
        }
        // The stream starts at the first queued block. For example, block 10 gives REST 10 ×
        // kBlockSize, so Deliver finds that block at the stream's front.
        streamPosition_ = static_cast<int64_t>(requests_.front().block) * kBlockSize;
    }
    step_ = kStepRestart;
    return SendCommand("rest " + std::to_string(streamPosition_) + "\r\n");
}

// ---- data connection ----

bool TFtpPeer::Transfer() {
    // With no receive allowance left, the data is left unread for now, except while the link is
    // still connecting.
    if (task_->ReceiveAllowanceLeft() == 0 && linkState_ != kLinkConnecting)
        return true;
    return source_->wholeBody ? ReadWholeBody() : ReadPieces();
}

bool TFtpPeer::ReadWholeBody() {
    TPeerId& source = *source_;
    if (!dataOpen_)
        return false;
    const int limit = ReadLimit();
    const int got = limit > 0 ? data_->Receive(limit) : 0;
    const size_t buffered = data_->ReceiveLength();
    // A failed read with nothing buffered means the data connection closed. The fetch is finished
    // only if the body reached the size from SIZE.
    if (got < 0 && buffered == 0) {
        if (!source.body.empty() && static_cast<int64_t>(source.body.size()) >= source.fileSize) {
            source.done = true;
            peerState_ = kPeerFinished;
        }
        return false;
    }
    if (buffered > 0) {
        const int64_t room = std::max<int64_t>(source.fileSize - static_cast<int64_t>(source.body.size()), 0);
        // Bytes beyond fileSize are not kept, but they are still consumed, below, so they do not
        // pile up.
        const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffered), room));
        if (take < buffered)
            LogFormat(kLogConnection, "%sFTP %s: %zu bytes past the file's end dropped",
                      ThreadPrefix().c_str(), source.url.url.c_str(), buffered - take);
        // The body grows by at least 4096 bytes of spare room at a time rather than for each small
        // read.
        if (source.body.capacity() - source.body.size() < 4096)
            source.body.reserve(source.body.size() + take + 4096);
        source.body.append(data_->ReceiveData(), take);
        data_->Consume(static_cast<int>(buffered));
        stats_.activityTime = task_->Now();
    }
    if (static_cast<int64_t>(source.body.size()) >= source.fileSize) {
        source.done = true;
        peerState_ = kPeerFinished;
        CloseData();
        return false;
    }
    return true;
}

bool TFtpPeer::ReadPieces() {
    if (!dataOpen_) {
        EndTransfer();
        return true;
    }
    const int limit = ReadLimit();
    const int got = limit > 0 ? data_->Receive(limit) : 0;
    const size_t buffered = data_->ReceiveLength();
    if (got > 0)
        stats_.activityTime = task_->Now();
    // The stream ended with nothing left to hand on. EndTransfer waits for the server's closing
    // reply.
    if (got < 0 && buffered == 0) {
        EndTransfer();
        return true;
    }
    // The stream started at streamPosition_; nothing of it beyond the file's end is
    // ever delivered, whatever the server sends.
    const int64_t room = std::max<int64_t>(source_->fileSize - streamPosition_, 0);
    const size_t available = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffered), room));
    const bool cut = available < buffered;
    const int result = Deliver(available);
    if (result < 0)
        return false;
    // Stuck means the data connection failed and Deliver took none of what was buffered, so no
    // later call would make progress.
    const bool stuck = got < 0 && data_->ReceiveLength() == buffered;
    if (result == 0 || cut || stuck) {
        if (cut)
            LogFormat(kLogConnection, "%sFTP %s: data past the file's end dropped", ThreadPrefix().c_str(),
                      source_->url.url.c_str());
        EndTransfer();
    }
    return true;
}

// Returns 1 to keep the transfer going, 0 to end it (a new PASV and REST follow), and -1 when a
// block could not be taken.
int TFtpPeer::Deliver(size_t available) {
    if (available == 0)
        return data_->IsOpen() ? 1 : 0;
    // With no blocks wanted, data may wait unread up to kKeepTransferBytes. Beyond that the
    // transfer ends.
    if (requests_.empty() && bytesToSkip_ == 0)
        // Nothing wanted for now; a stream that piles up unread is dropped instead.
        return data_->ReceiveLength() > static_cast<size_t>(kKeepTransferBytes) ? 0 : 1;

    const char* data = data_->ReceiveData();
    size_t left = available;
    size_t used = 0;
    if (bytesToSkip_ > 0) {
        // A skip larger than what is buffered is used up across several calls.
        if (static_cast<uint64_t>(bytesToSkip_) >= left) {
            data_->Consume(static_cast<int>(left));
            streamPosition_ += static_cast<int64_t>(left);
            bytesToSkip_ -= static_cast<int64_t>(left);
            return 1;
        }
        used = static_cast<size_t>(bytesToSkip_);
        left -= used;
        streamPosition_ += bytesToSkip_;
        bytesToSkip_ = 0;
    }
    if (requests_.empty()) {
        data_->Consume(static_cast<int>(used));
        return 0;
    }
    const TBlockRequest& head = requests_.front();
    // The distance from the stream to the head block. For example, at 10 × kBlockSize with head
    // block 12, 2 × kBlockSize bytes are skipped first.
    bytesToSkip_ = static_cast<int64_t>(head.block) * kBlockSize - streamPosition_;
    // A negative distance means the head block lies behind the stream, and a large one would read
    // too much for nothing. Both end this transfer so REST can restart at the head block.
    if (bytesToSkip_ < 0 || bytesToSkip_ > kKeepTransferBytes) {
        data_->Consume(static_cast<int>(used));
        bytesToSkip_ = 0;
        return 0;
    }
    // Only the skipped bytes are consumed now. The head block is not taken until all of it is
    // buffered.
    if (bytesToSkip_ > 0 || left < static_cast<size_t>(head.length)) {
        // The skip, or the rest of the block, on a later call.
        data_->Consume(static_cast<int>(used));
        return 1;
    }
    bool first = true;
    uint32_t previous = 0;
    while (!requests_.empty()) {
        const TBlockRequest next = requests_.front();
        // Only consecutive blocks that are fully buffered are delivered. For example, with the
        // queue at 12, 13, 15, blocks 12 and 13 go now, and the next call measures a skip of one
        // block to reach 15.
        if ((!first && next.block != previous + 1) || static_cast<size_t>(next.length) > left)
            break;
        if (!OnBlockReceived(next.block, next.length, reinterpret_cast<const uint8_t*>(data + used))) {
            data_->Consume(static_cast<int>(used));
            return -1;
        }
        used += static_cast<size_t>(next.length);
        left -= static_cast<size_t>(next.length);
        streamPosition_ += next.length;
        previous = next.block;
        first = false;
    }
    data_->Consume(static_cast<int>(used));
    return 1;
}
