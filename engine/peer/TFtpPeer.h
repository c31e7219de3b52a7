#pragma once
#include "engine/net/QSocket.h"
#include "engine/peer/TFtpReply.h"
#include "engine/peer/TRangePeer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A connection to an FTP source. It logs in, changes to the file's folder, switches
// to binary mode and asks the file's size; then, for every run of blocks it wants, it
// opens a passive data connection, restarts the transfer at the first wanted byte and
// reads the stream in order, delivering blocks while the wanted ones follow each other
// closely. When they do not, it drops the data connection and starts a new transfer.
// Several connections on one source each walk their own piece range.
//
// It also fetches a small file whole into the source's body (whole-body mode).
class TFtpPeer : public TRangePeer {
public:
    // Where the control dialogue stands: the command last sent, or what is awaited.
    enum Step {
        kStepTransfer = 0,
        kStepWelcome = 1,
        kStepUser = 2,
        kStepPassword = 3,
        kStepDirectory = 4,
        kStepSize = 5,
        kStepBinary = 6,
        kStepPassive = 7,
        kStepRestart = 8,
        kStepRetrieve = 9,
        kStepTransferEnd = 11,
    };
    // Whether the next command may go out.
    enum Phase {
        kPhaseReady = 0,
        kPhaseQueued = 1, // still in the control socket's send buffer
        kPhaseWaiting = 2,
    };

    // The open transfer is kept while the next wanted block starts at most this far
    // ahead (five blocks): reading past that much is cheaper than a new transfer.
    static constexpr int64_t kKeepTransferBytes = 81920;
    // Whole-body mode is for small files; a larger one fails the fetch.
    static constexpr int64_t kMaxWholeBody = 64ll * 1024 * 1024;
    // The most read from the data connection in one tick, within the rate allowance.
    static constexpr int kReadChunk = 262144;

    explicit TFtpPeer(TPeerTask* task);
    ~TFtpPeer() override;

    bool DoRead() override;
    bool DoWrite() override;
    bool DoRequest() override;
    void Reset() override;
    // Opens the control connection; the dialogue starts with the server's greeting.
    bool ConnectTo(TPeerId* source) override;
    // 15 seconds without a byte while transferring, 30 while waiting for a reply (both
    // doubled for a connection trickling below 2 KiB/s); a timed-out connection ends in
    // kPeerTimedOut without its range.
    bool IsTimedOut() override;
    // Gives the range back and drops a running transfer; the server's answer to that is
    // awaited before the next one.
    void ReleaseRange() override;

    int CurrentStep() const { return step_; }
    int CurrentPhase() const { return phase_; }
    QSocket* DataSocket() const { return data_.get(); }

protected:
    // Control and data channel together.
    uint64_t ReceiveCounter() const override;

private:
    bool ReadReply();
    bool OnReply(int code, const std::string& text);
    bool OnPassive(const std::string& text);
    bool SendCommand(const std::string& command);
    bool Transfer();
    bool ReadWholeBody();
    bool ReadPieces();
    // Takes what the data connection buffered for the queued blocks: 1 went on, 0 the
    // transfer is no use any more (drop it), -1 a block was refused (end the connection).
    int Deliver(size_t available);
    // Closes the data connection; its buffered bytes are forgotten.
    void CloseData();
    // The server's answer to the end of the data connection is awaited next.
    void EndTransfer();
    // Closes the control socket and reports the source failed; false, for the caller.
    bool Fail(bool retry, int backoffSeconds, const char* why);
    int ReadLimit() const;
    // The folder part of the source's path, for "cwd".
    std::string Directory() const;

    int step_ = kStepWelcome;
    int phase_ = kPhaseWaiting;
    TFtpReply reply_;
    // One socket object for every passive connection of this one, so that its byte
    // counter only grows.
    std::unique_ptr<QSocket> data_;
    bool dataOpen_ = false;
};
