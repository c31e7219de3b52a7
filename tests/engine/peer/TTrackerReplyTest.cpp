// Tracker answers as they arrive from the network: the forms a tracker may use, and the
// hostile or broken ones that must not put a wrong peer or a silly interval into a task.
#include "engine/peer/TTrackerReply.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

// inet_pton already writes network order, so the four address bytes are copied as they are; the
// port goes high byte first, e.g. 51413 as 0xC8 0xD5.
std::string Compact(const std::vector<std::pair<std::string, uint16_t>>& peers) {
    std::string out;
    for (const auto& [ip, port] : peers) {
        in_addr a{};
        inet_pton(AF_INET, ip.c_str(), &a);
        out.append(reinterpret_cast<const char*>(&a), 4);
        out.push_back(static_cast<char>(port >> 8));
        out.push_back(static_cast<char>(port));
    }
    return out;
}

// Bencode string form, byte count then colon then bytes: Str("abcde") gives "5:abcde".
std::string Str(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

// Without Content-Length the parser can only take the body as running to the end of the input, as
// the "no length" case expects.
std::string Http(const std::string& body, bool withLength = true) {
    std::string r = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n";
    if (withLength)
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

// Returns the address in network order, the form the parser stores in peers[].address.
uint32_t Address(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

TEST(TrackerReplyTest, HttpRepliesAreReadOrRefusedAsAWhole) {
    const std::string two = Compact({{"10.0.0.1", 6881}, {"10.0.0.2", 51413}});
    struct Case {
        const char* what;
        std::string reply;
        TTrackerReply::Status status;
        size_t peers;
        int interval;
    };
    // Intervals of 30 and 0 fall back to 600 while 61 is kept and 10^9 is clamped to 3600. Compact
    // lists of 13 or 5 bytes refuse the whole reply. In the dictionary list only the first entry
    // survives: the second has ip "bad", the third port 70000. A declared length of 1048577 is
    // refused from the header alone; the last body is a valid multiple of six (1048578 = 6 x
    // 174763) yet over the bound.
    const std::vector<Case> cases = {
        {"compact", Http("d8:intervali1800e5:peers" + Str(two) + "e"), TTrackerReply::Status::Done, 2, 1800},
        {"no length: the body runs to the end", Http("d5:peers" + Str(two) + "e", false),
         TTrackerReply::Status::Done, 2, 600},
        {"interval 30 becomes the default", Http("d8:intervali30e5:peers0:e"), TTrackerReply::Status::Done, 0,
         600},
        {"interval 61 stays", Http("d8:intervali61e5:peers0:e"), TTrackerReply::Status::Done, 0, 61},
        {"interval 0", Http("d8:intervali0e5:peers0:e"), TTrackerReply::Status::Done, 0, 600},
        {"interval 10^9 is clamped", Http("d8:intervali1000000000e5:peers0:e"), TTrackerReply::Status::Done,
         0, 3600},
        {"compact of 13 bytes", Http("d5:peers" + Str(two + "x") + "e"), TTrackerReply::Status::Refused, 0,
         600},
        {"compact of 5 bytes", Http("d5:peers" + Str("abcde") + "e"), TTrackerReply::Status::Refused, 0, 600},
        {"port 0 skipped", Http("d5:peers" + Str(Compact({{"10.0.0.1", 0}, {"10.0.0.3", 7}})) + "e"),
         TTrackerReply::Status::Done, 1, 600},
        {"ourselves skipped", Http("d5:peers" + Str(Compact({{"10.9.9.9", 6881}, {"10.9.9.9", 6882}})) + "e"),
         TTrackerReply::Status::Done, 1, 600},
        {"dictionary list",
         Http("d5:peersld2:ip8:10.0.0.77:peer id20:-XX0001-abcdefghijkl4:porti6881eed2:ip3:bad4:porti1ee"
              "d2:ip8:10.0.0.84:porti70000eeee"),
         TTrackerReply::Status::Done, 1, 600},
        {"failure reason", Http("d14:failure reason9:forbiddene"), TTrackerReply::Status::Refused, 0, 600},
        {"not 200", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nde", TTrackerReply::Status::Refused,
         0, 600},
        {"not bencode", Http("<html>"), TTrackerReply::Status::Refused, 0, 600},
        {"header not complete", "HTTP/1.0 200 OK\r\nContent-Len", TTrackerReply::Status::NeedMore, 0, 600},
        {"body not complete", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nd5:pe",
         TTrackerReply::Status::NeedMore, 0, 600},
        {"announced length beyond the bound", "HTTP/1.0 200 OK\r\nContent-Length: 1048577\r\n\r\nd",
         TTrackerReply::Status::Refused, 0, 600},
        {"oversized reply", Http("d5:peers" + Str(std::string(1048578 / 6 * 6, 'a')) + "e"),
         TTrackerReply::Status::Refused, 0, 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TTrackerReply r;
        // A fresh parser per case; the own endpoint set here makes "ourselves skipped" drop the
        // 6881 entry and keep the 6882 one.
        r.SetSelf(Address("10.9.9.9"), 6881);
        EXPECT_EQ(r.ParseHttp(c.reply.data(), c.reply.size()), c.status);
        if (c.status == TTrackerReply::Status::Done) {
            EXPECT_EQ(r.peers.size(), c.peers);
            EXPECT_EQ(r.interval, c.interval);
        }
    }
}

// Dictionary entries keep their 20-byte peer id along with the address, which is compared in
// network order.
TEST(TrackerReplyTest, DictionaryPeersKeepTheirPeerIds) {
    const std::string body = "d5:peersld2:ip8:10.0.0.77:peer id20:-XX0001-abcdefghijkl4:porti6881eeee";
    TTrackerReply r;
    ASSERT_EQ(r.ParseBody(body.data(), body.size()), TTrackerReply::Status::Done);
    ASSERT_EQ(r.peers.size(), 1u);
    EXPECT_EQ(r.peers[0].address, Address("10.0.0.7"));
    EXPECT_EQ(r.peers[0].port, 6881);
    EXPECT_TRUE(r.peers[0].hasPeerId);
    EXPECT_EQ(std::string(r.peers[0].peerId.begin(), r.peers[0].peerId.end()), "-XX0001-abcdefghijkl");
}

TEST(TrackerReplyTest, UdpAnswersMustCarryOurTransaction) {
    const uint32_t tid = 0x11223344;
    std::string connect = TTrackerReply::UdpConnectRequest(tid);
    ASSERT_EQ(connect.size(), 16u);
    EXPECT_EQ(connect.substr(0, 8), std::string("\x00\x00\x04\x17\x27\x10\x19\x80", 8));

    auto reply = [](uint32_t action, uint32_t transaction, const std::string& rest) {
        std::string out;
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<char>(action >> s));
        out.append(reinterpret_cast<const char*>(&transaction), 4);
        return out + rest;
    };
    uint64_t id = 0;
    const std::string grant = reply(0, tid, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    // The connect answer is refused for a transaction id one off from ours and for 15 bytes, one
    // short of action, id and connection id; otherwise the eight id bytes are read high byte
    // first.
    EXPECT_FALSE(TTrackerReply::ParseUdpConnect(reinterpret_cast<const uint8_t*>(grant.data()), grant.size(),
                                                tid + 1, id));
    EXPECT_FALSE(TTrackerReply::ParseUdpConnect(reinterpret_cast<const uint8_t*>(grant.data()), 15, tid, id));
    ASSERT_TRUE(TTrackerReply::ParseUdpConnect(reinterpret_cast<const uint8_t*>(grant.data()), grant.size(),
                                               tid, id));
    EXPECT_EQ(id, 0x0102030405060708ULL);

    const std::string header = std::string("\x00\x00\x07\x08", 4) + std::string(8, '\0'); // interval 1800
    const std::string peers = Compact({{"10.0.0.1", 1}, {"10.0.0.2", 2}});
    struct Case {
        const char* what;
        std::string datagram;
        TTrackerReply::Status status;
        size_t peers;
    };
    // The 7-byte list is no multiple of six; "too short" is 11 bytes in all.
    const std::vector<Case> cases = {
        {"ours", reply(1, tid, header + peers), TTrackerReply::Status::Done, 2},
        {"another transaction", reply(1, tid + 7, header + peers), TTrackerReply::Status::Refused, 0},
        {"an error action", reply(3, tid, "denied"), TTrackerReply::Status::Refused, 0},
        {"a peer list of 7 bytes", reply(1, tid, header + peers.substr(0, 7)), TTrackerReply::Status::Refused,
         0},
        {"too short", reply(1, tid, "abc"), TTrackerReply::Status::Refused, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TTrackerReply r;
        EXPECT_EQ(
            r.ParseUdpAnnounce(reinterpret_cast<const uint8_t*>(c.datagram.data()), c.datagram.size(), tid),
            c.status);
        // Checked even on refusal: a refused datagram must leave no peers, so a partly read list
        // is never kept.
        EXPECT_EQ(r.peers.size(), c.peers);
        if (c.status == TTrackerReply::Status::Done) {
            EXPECT_EQ(r.interval, 1800);
        }
    }

    TTrackerReply::Announce a;
    a.connectionId = 0x0102030405060708ULL;
    a.transactionId = tid;
    a.event = 2;
    a.port = 6881;
    a.left = 5;
    // The packet must match kUdpAnnounceLength; left=5 appears at offset 64 as eight bytes high
    // byte first, event 2 at 80 and port 6881 at 96.
    const std::string packet = TTrackerReply::UdpAnnounceRequest(a);
    ASSERT_EQ(packet.size(), TTrackerReply::kUdpAnnounceLength);
    EXPECT_EQ(packet.substr(0, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(packet.substr(8, 4), std::string("\x00\x00\x00\x01", 4));
    EXPECT_EQ(packet.substr(64, 8), std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8));
    EXPECT_EQ(packet.substr(80, 4), std::string("\x00\x00\x00\x02", 4));
    EXPECT_EQ(packet.substr(96, 2), std::string("\x1a\xe1", 2));
}

} // namespace
