/*
 * Holds one download source's parsed address and the counters that pace reconnecting to it. Parse
 * fills the URL. IsReady is asked before each connection: HTTP and FTP servers may hold several
 * connections, while BitTorrent peers and trackers get one. CreditPiece is called when a piece
 * that came wholly from this source has been checked, and ReportCorruptPiece records a bad piece
 * under the peer's address or the server's URL.
 */
#include "engine/piece/TPeerId.h"

#include "engine/core/EngineEvents.h"
#include "engine/core/StatisticsRecord.h"

#include <algorithm>
#include <cstdio>

// The parsed fields are kept even when parsing fails, so a rejected line still leaves its kind and
// address behind.
bool TPeerId::Parse(const std::string& line) {
    TSourceUrl parsed;
    const bool ok = ParseSourceUrl(line, parsed);
    url = parsed;
    if (url.kind == kPeerBitTorrent)
        connectionLimit = 1;
    return ok && url.parsed;
}

TPeerId* TPeerId::CopyOf(const TPeerId& other) {
    auto* id = new TPeerId;
    id->url = other.url;
    id->hostOverride = other.hostOverride;
    id->originCode = other.originCode;
    id->peerId = other.peerId;
    id->connectionLimit = other.connectionLimit;
    id->fixedLimit = other.fixedLimit;
    id->wholeBody = other.wholeBody;
    id->fetchPurpose = other.fetchPurpose;
    id->referer = other.referer;
    return id;
}

// Back-off counts calls, not seconds: each call that reaches the end takes one off. With no
// connection open, a server that delivered pieces has its back-off cut first. Backoff 50 with 3
// pieces delivered becomes 10, then 9 after the decrement, so it is not ready; when not
// downloading, 10 drops to 0 and it is ready. A tracker inside its interval returns before the
// decrement.
bool TPeerId::IsReady(bool downloading, uint64_t now) {
    if (!url.parsed || url.dnsFailed)
        return false;
    if ((url.kind == kPeerBitTorrent || url.kind == kPeerTracker) && openConnections > 0)
        return false;
    if (IsHttpOrFtp()) {
        // A fileSize still 0 means no response has given the size yet, so a second connection
        // waits for the first.
        if (openConnections >= connectionLimit || (openConnections == 1 && fileSize == 0))
            return false;
        if (openConnections == 0) {
            if (piecesDelivered > 15)
                backoff = 0;
            else if (piecesDelivered > 5)
                backoff = backoff < 10 ? 0 : backoff / 10;
            else if (piecesDelivered >= 1)
                backoff = backoff < 5 ? 0 : backoff / 5;
            if (!downloading)
                backoff = backoff <= 10 ? 0 : backoff / 10;
        }
    }
    // std::max keeps a zero or negative interval from letting a tracker be asked twice within the
    // same second.
    if (url.kind == kPeerTracker && lastConnect != 0 &&
        now < lastConnect + static_cast<uint64_t>(std::max(announceInterval, 1)))
        return false;
    if (backoff > 0)
        --backoff;
    return backoff <= 0;
}

void TPeerId::CreditPiece(bool verified) {
    ++piecesDelivered;
    if (!IsHttpOrFtp())
        return;
    if (verified)
        corruptRun = 0;
    else
        ++corruptRun;
}

void TPeerId::ReportCorruptPiece(int piece, const std::string& targetFile) {
    if (url.kind == kPeerBitTorrent) {
        char server[64];
        // The bytes lie in network order in memory, so printing them first to last gives the
        // dotted form.
        const uint32_t a = url.address; // network byte order
        const auto* b = reinterpret_cast<const uint8_t*>(&a);
        std::snprintf(server, sizeof server, "%d.%d.%d.%d : %d", b[0], b[1], b[2], b[3], url.port);
        StatisticsRecord r;
        r.code = kEventCorruptPieceFromPeer;
        r.serverIp = server;
        r.corruptPakId = static_cast<uint32_t>(piece);
        r.fileName = targetFile;
        ReportStatistics(r);
    } else {
        StatisticsRecord r;
        r.code = kEventCorruptPieceFromServer;
        r.corruptPakId = static_cast<uint32_t>(piece);
        r.url = url.url;
        ReportStatistics(r);
    }
}
