/*
 * Tests TPieces, which splits a download into 16 384-byte blocks grouped into pieces, keeps blocks
 * in memory or writes them on to files that carry a ".qvtmp" suffix until they are renamed, and
 * verifies each piece against its hash. Most tests build a TFileLayout with MakeLayout, commit it
 * through Open, feed blocks with Deliver and read the files back to compare them with the
 * generated bytes. RecordingHost collects what the map reports: the piece-state record (bits),
 * partial data (part), corrupt pieces and file events. The resume tests close files, save that
 * record, then open a new map over the same layout. Each test makes its own data from a fixed
 * seed, so results repeat.
 */
#include "engine/core/QAdler32.h"
#include "engine/piece/PieceFixture.h"
#include "engine/piece/TResumeInfo.h"
#include "platform/Disk.h"
#include "support/RandomBytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>

namespace {

using namespace piecetest;
using testsupport::FileExists;
using testsupport::RandomByteVector;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// 65 536 / 16 384 = 4 blocks per piece.
constexpr int32_t kPiece = 65536; // four blocks

// Copies n bytes starting at from into a string so they compare directly with ReadFile. Callers
// keep from + n within data.
std::string Slice(const std::vector<uint8_t>& data, uint64_t from, uint64_t n) {
    return std::string(reinterpret_cast<const char*>(data.data()) + from, n);
}

class PiecesTest : public ::testing::Test {
protected:
    // Three files whose borders fall inside pieces, the last piece short.
    void Build(bool withHashes = true, bool writeThrough = false) {
        // Sizes sum to 320 001, so the file borders fall at 100 000 and 250 001, inside pieces 1
        // and 3.
        sizes_ = {100000, 150001, 70000};
        data_ = RandomByteVector(320001, 42);
        // withHashes false builds a plain layout, with no piece hashes to check against.
        layout_ = MakeLayout(dir_.path(), sizes_, kPiece, data_, withHashes);
        Open(map_, "", writeThrough);
    }
    // Each call makes a new map over the same host_ and layout_, which is how the resume tests
    // reopen a task. partialPiecePath names the file that holds buffered blocks between runs.
    void Open(TRef<TPieces>& map, const std::string& partial = "", bool writeThrough = false) {
        map = TRef<TPieces>::Adopt(new TPieces(&host_));
        TPieces::Options options;
        options.partialPiecePath = partial;
        options.writeThrough = writeThrough;
        ASSERT_TRUE(map->CommitLayout(layout_, TestHash(), options));
    }
    // The name a file ends with; it is written as this path plus ".qvtmp" until CloseFiles renames
    // it.
    std::string FinalPath(int i) const { return layout_.files[static_cast<size_t>(i)].path; }

    TempDir dir_;
    RecordingHost host_;
    std::vector<uint64_t> sizes_;
    std::vector<uint8_t> data_;
    TFileLayout layout_;
    TRef<TPieces> map_;
};

TEST_F(PiecesTest, BlockAddressingAndBitOrder) {
    Build();
    // ceil(320 001 / 65 536) = 5 pieces.
    EXPECT_EQ(map_->PieceCount(), 5);
    int32_t size = 0, missing = 0;
    ASSERT_TRUE(map_->PieceInfo(4, size, missing));
    // 320 001 - 262 144 = 57 857 bytes in the last piece.
    EXPECT_EQ(size, 320001 - 4 * kPiece);
    // 19 * 16 384 = 311 296, which leaves 8 705 bytes for block 19.
    EXPECT_EQ(map_->BlockLength(19), 320001 - 19 * kBlockSize); // the short last block
    // Block 20 lies past the end and has no length.
    EXPECT_EQ(map_->BlockLength(20), 0);
    // Block 5 is piece 1 at offset 16 384; completing piece 0 sets the top bit.
    for (uint32_t b = 0; b < 4; ++b)
        ASSERT_GT(Deliver(*map_, data_, b), 0);
    // The bitfield is most significant bit first, so piece 0 sets 0x80 in byte 0.
    EXPECT_EQ(map_->Bitfield()[0], 0x80);
    ASSERT_GT(Deliver(*map_, data_, 5), 0);
    EXPECT_TRUE(map_->HasBlock(5));
    EXPECT_FALSE(map_->HasBlock(4));
    ASSERT_TRUE(map_->PieceInfo(1, size, missing));
    EXPECT_EQ(missing, 0); // offset 16 384 is buffered, but 0 is still missing
}

TEST_F(PiecesTest, LayoutsThatCannotWorkAreRefused) {
    sizes_ = {100000};
    data_ = RandomByteVector(100000, 1);
    // Each case spoils one field of an otherwise good single-file layout: 100 000 bytes in 2
    // pieces.
    struct Case {
        const char* what;
        std::function<void(TFileLayout&)> spoil;
    } cases[] = {
        {"too few pieces", [](TFileLayout& l) { l.pieceCount -= 1; }},
        {"too many pieces", [](TFileLayout& l) { l.pieceCount += 1; }},
        {"hash count", [](TFileLayout& l) { l.pieceHashes.resize(l.pieceHashes.size() - 20); }},
        {"piece length not whole blocks", [](TFileLayout& l) { l.pieceLength = 20000, l.pieceCount = 5; }},
        {"zero piece length", [](TFileLayout& l) { l.pieceLength = 0; }},
        {"files do not add up", [](TFileLayout& l) { l.files[0].size -= 1; }},
        {"no files", [](TFileLayout& l) { l.files.clear(); }},
    };
    // The last case leaves no files at all, so the sum check and the file check each meet an empty
    // list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh layout, so no spoil carries into the next one.
        TFileLayout l = MakeLayout(dir_.path(), sizes_, kPiece, data_);
        c.spoil(l);
        TRef<TPieces> map = TRef<TPieces>::Adopt(new TPieces(&host_));
        EXPECT_FALSE(map->CommitLayout(l, TestHash(), {}));
        // A refused layout also leaves the map unusable, not half set up.
        EXPECT_FALSE(map->Usable());
    }
}

// Both ways to the files: through the piece cache (under a speed limit) and straight
// on as blocks continue a piece's stored prefix (without one).
class PiecesBothWaysTest : public PiecesTest, public ::testing::WithParamInterface<bool> {};
// false runs with the piece cache and true with write-through; the value reaches Build as
// writeThrough.
INSTANTIATE_TEST_SUITE_P(CacheAndWriteThrough, PiecesBothWaysTest, ::testing::Bool());

TEST_P(PiecesBothWaysTest, RandomOrderWithDuplicatesFillsEveryFileUnderItsFinalName) {
    Build(true, GetParam());
    // 20 blocks for 320 001 bytes.
    std::vector<uint32_t> order(BlockCount(*map_));
    std::iota(order.begin(), order.end(), 0u);
    // Every block twice, some three times, shuffled: duplicates and overlaps with data
    // already stored must change nothing.
    std::vector<uint32_t> deliveries = order;
    // 20 + 20 + 7 = 47 deliveries, of which only 20 may be accepted.
    deliveries.insert(deliveries.end(), order.begin(), order.end());
    deliveries.insert(deliveries.end(), order.begin(), order.begin() + 7);
    // A fixed seed keeps the shuffled order the same on every run.
    std::shuffle(deliveries.begin(), deliveries.end(), std::mt19937(7));
    CountingSource source;
    int accepted = 0;
    for (size_t n = 0; n < deliveries.size(); ++n) {
        // A positive result means the block was new; duplicates return zero or less and are not
        // counted.
        if (Deliver(*map_, data_, deliveries[n], &source) > 0)
            ++accepted;
        // Storing every fifth delivery mixes stored prefixes with buffered blocks, so later
        // duplicates overlap data already on disk.
        if (n % 5 == 0)
            map_->StoreBufferedData();
    }
    EXPECT_EQ(accepted, static_cast<int>(order.size()));
    EXPECT_EQ(map_->PiecesDone(), map_->PieceCount());
    EXPECT_EQ(map_->DoneBytes(), 320001u);
    // One source delivered every block, so each of the 5 pieces is credited to it.
    EXPECT_EQ(source.good, map_->PieceCount());
    // false as the second argument keeps the temporary names.
    map_->CloseFiles(true, false); // verified pieces held in memory reach the disk
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(FileExists(FinalPath(i) + ".qvtmp")) << i; // written under the temporary name
        EXPECT_FALSE(FileExists(FinalPath(i))) << i;
    }

    // The second call renames each file to its final name.
    map_->CloseFiles(true, true);
    uint64_t offset = 0;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(FileExists(FinalPath(i) + ".qvtmp"));
        EXPECT_EQ(ReadFile(FinalPath(i)), Slice(data_, offset, sizes_[static_cast<size_t>(i)]));
        offset += sizes_[static_cast<size_t>(i)];
    }
    EXPECT_FALSE(host_.bits.empty());
}

TEST_P(PiecesBothWaysTest, WrongBytesGiveMinus99AndThePieceStartsAfresh) {
    Build(true, GetParam());
    CountingSource source;
    std::vector<uint8_t> bad = data_;
    // kPiece + 5 lies in piece 1, inside block 4, its first block.
    bad[kPiece + 5] ^= 0xff; // piece 1, first block
    for (uint32_t b = 4; b < 7; ++b)
        ASSERT_GT(Deliver(*map_, bad, b, &source), 0);
    // Block 7 completes piece 1; the hash fails and Deliver returns kCorruptPiece, not the normal
    // result.
    EXPECT_EQ(Deliver(*map_, bad, 7, &source), TPieces::kCorruptPiece);
    EXPECT_FALSE(map_->HasPiece(1));
    EXPECT_TRUE(map_->PieceNeeded(1));
    // The failed piece's blocks are discarded, block 4 too, so the piece must be fetched whole
    // again.
    EXPECT_FALSE(map_->HasBlock(4));
    EXPECT_EQ(source.bad, 1);
    // The host is told exactly which piece failed.
    EXPECT_EQ(host_.corrupt, std::vector<int>{1});
    // Good blocks now complete it from nothing.
    for (uint32_t b = 4; b < 8; ++b)
        ASSERT_GT(Deliver(*map_, data_, b, &source), 0);
    EXPECT_TRUE(map_->HasPiece(1));
    EXPECT_EQ(source.good, 1);
}

TEST_F(PiecesTest, WithoutALimitBlocksInOrderReachTheFilesAtOnceAndOthersWait) {
    Build(true, true);
    const std::string first = FinalPath(0) + ".qvtmp";
    // Blocks 0 and 1 continue piece 0 from its start; block 3 comes early and waits.
    ASSERT_GT(Deliver(*map_, data_, 0), 0);
    ASSERT_GT(Deliver(*map_, data_, 1), 0);
    ASSERT_GT(Deliver(*map_, data_, 3), 0);
    // Only the early block 3 is held, 16 384 bytes; blocks 0 and 1 were written on at once.
    EXPECT_EQ(map_->MemoryHeld(), static_cast<size_t>(kBlockSize));
    // The first two blocks are already in file 0's temporary file.
    EXPECT_EQ(ReadFile(first).substr(0, 2 * kBlockSize), Slice(data_, 0, 2 * kBlockSize));
    // Block 2 closes the gap: the waiting block follows it out and the piece verifies
    // from its hash state with nothing held.
    ASSERT_GT(Deliver(*map_, data_, 2), 0);
    EXPECT_TRUE(map_->HasPiece(0));
    EXPECT_EQ(map_->MemoryHeld(), 0u);
    // The hash was fed as blocks were written, so verifying needs no read back and leaves nothing
    // held.
    EXPECT_EQ(ReadFile(first).substr(0, kPiece), Slice(data_, 0, kPiece));
    // A block that crosses into the next file lands in both.
    for (uint32_t b = 4; b < 8; ++b)
        ASSERT_GT(Deliver(*map_, data_, b), 0);
    EXPECT_TRUE(map_->HasPiece(1));
    // Piece 1 covers bytes 65 536 to 131 071, and block 6 (98 304 to 114 687) crosses file 0's end
    // at 100 000.
    EXPECT_EQ(ReadFile(first), Slice(data_, 0, sizes_[0]));
    // 131 072 - 100 000 = 31 072 bytes of piece 1 belong to file 1.
    EXPECT_EQ(ReadFile(FinalPath(1) + ".qvtmp").substr(0, 2 * kPiece - sizes_[0]),
              Slice(data_, sizes_[0], 2 * kPiece - sizes_[0]));

    // Under a limit (the default) the same blocks stay in the piece cache.
    map_->SetWriteThrough(false);
    for (uint32_t b = 8; b < 12; ++b)
        ASSERT_GT(Deliver(*map_, data_, b), 0);
    EXPECT_TRUE(map_->HasPiece(2));
    // Piece 2 stays whole in memory: 65 536 bytes.
    EXPECT_EQ(map_->MemoryHeld(), static_cast<size_t>(kPiece));
}

TEST_F(PiecesTest, MixedSourcesCreditNobody) {
    Build();
    CountingSource a, b;
    Deliver(*map_, data_, 0, &a);
    Deliver(*map_, data_, 1, &b);
    Deliver(*map_, data_, 2, &b);
    Deliver(*map_, data_, 3, &b);
    EXPECT_TRUE(map_->HasPiece(0));
    // Piece 0 completes, but neither source delivered all of it, so neither is credited.
    EXPECT_EQ(a.good + b.good, 0);
}

TEST_F(PiecesTest, PlainLayoutWithoutHashesAcceptsCompletePieces) {
    // No hashes: completing a piece is enough for it to count as done.
    Build(false);
    for (uint32_t b = 0; b < BlockCount(*map_); ++b)
        Deliver(*map_, data_, b);
    EXPECT_EQ(map_->PiecesDone(), map_->PieceCount());
}

TEST_F(PiecesTest, ResumeRestoresBitfieldAndPartialPiecesWithoutRereading) {
    sizes_ = {300000, 400000};
    data_ = RandomByteVector(700000, 9);
    // 262 144 / 16 384 = 16 blocks per piece, and ceil(700 000 / 262 144) = 3 pieces. Piece 1 is
    // blocks 16 to 31, and piece 2 starts at block 32.
    layout_ = MakeLayout(dir_.path(), sizes_, 262144, data_); // three pieces of 16 blocks
    const std::string partial = dir_.file("resume.df");
    Open(map_, partial);
    for (uint32_t b = 0; b < 16; ++b) // piece 0 complete
        Deliver(*map_, data_, b);
    for (uint32_t b = 16; b < 27; ++b) // piece 1: 11 blocks
        Deliver(*map_, data_, b);
    // 11 * 16 384 = 180 224 bytes.
    map_->StoreBufferedData();         // stores 11 blocks (>= 128 KiB) of piece 1 and hashes them
    for (uint32_t b = 27; b < 30; ++b) // three more, buffered only
        Deliver(*map_, data_, b);
    // Block 33 is piece 2's second block, so nothing runs from the piece's start up to it.
    Deliver(*map_, data_, 33); // piece 2: one lone block, not contiguous from 0
    const int32_t stored1 = map_->Piece(1)->storedBytes;
    ASSERT_EQ(stored1, 11 * kBlockSize);

    map_->CloseFiles(true, false);
    // Writes the buffered blocks, 27 to 29 of piece 1, to the partial-piece file.
    ASSERT_TRUE(map_->WritePartialData());
    TResumeInfo info;
    info.bits = host_.bits;
    info.part = host_.part;
    // Saving and loading tests the round trip through disk, not just the strings in memory.
    ASSERT_TRUE(info.Save(dir_.file("resume")));
    const std::vector<uint8_t> bitsBefore = map_->Bitfield();
    // Drops the first map before a second one opens the same files.
    map_.reset();

    TResumeInfo loaded;
    ASSERT_TRUE(loaded.Load(dir_.file("resume")));
    TRef<TPieces> again;
    Open(again, partial);
    // Given the loaded record, the check trusts it instead of hashing the files.
    again->InitialCheck(nullptr, loaded.bits);
    EXPECT_EQ(again->Bitfield(), bitsBefore);
    EXPECT_EQ(again->Files().ReadCount(), 0u); // nothing stored was read back to hash it
    const TPiece* p1 = again->Piece(1);
    EXPECT_EQ(p1->storedBytes, stored1);
    // 11 stored blocks plus the 3 read back from the partial file make 14 contiguous blocks.
    EXPECT_EQ(p1->ContiguousEnd(), 14 * kBlockSize);
    EXPECT_EQ(again->Piece(2)->buffer.size(), 0u); // a lone block has no place in the record
    // The restored hash context continues: the last two blocks complete piece 1.
    Deliver(*again, data_, 30);
    Deliver(*again, data_, 31);
    EXPECT_TRUE(again->HasPiece(1));
}

// 300 000 bytes make 5 pieces; blocks 0 to 7 complete pieces 0 and 1.
TEST_F(PiecesTest, RejectedRecordsLeadToAFullCheck) {
    sizes_ = {300000};
    data_ = RandomByteVector(300000, 3);
    layout_ = MakeLayout(dir_.path(), sizes_, kPiece, data_);
    Open(map_);
    for (uint32_t b = 0; b < 8; ++b)
        Deliver(*map_, data_, b);
    map_->CloseFiles(true, false);
    const std::string good = host_.bits;
    map_.reset();
    // The only file is still under its temporary name, since CloseFiles was told not to rename.
    const std::string file = layout_.files[0].path + ".qvtmp";

    struct Case {
        const char* what;
        std::function<void(std::string& record)> spoil;
        bool accepted;
    } cases[] = {
        {"as written", [](std::string&) {}, true},
        {"another info hash",
         [](std::string& r) {
             // The key prefix is 13 characters long, so at is the first byte of the stored hash.
             const size_t at = r.find("8:infohash20:") + 13;
             r[at] = static_cast<char>(r[at] ^ 1);
         },
         false},
        {"other size",
         [](std::string& r) {
             const std::string key = "4:Sizei300000e";
             r.replace(r.find(key), key.size(), "4:Sizei300001e");
         },
         false},
        {"bitfield of another length",
         [](std::string& r) {
             const size_t at = r.find("8:BitField1:");
             // Five pieces need one bitfield byte; this replaces the prefix and that byte, so the
             // record claims two bytes where the layout has one.
             r.replace(at, 13, "8:BitField2:\x01");
         },
         false},
        {"empty", [](std::string& r) { r.clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case spoils its own copy, so the good record stays intact for the next case.
        std::string record = good;
        c.spoil(record);
        TRef<TPieces> map;
        Open(map);
        EXPECT_EQ(map->LoadPieceStateRecord(record), c.accepted);
        TRef<TPieces> checked;
        Open(checked);
        // An accepted record spares the check any reads; a rejected one makes it read and hash
        // every piece.
        checked->InitialCheck(nullptr, record);
        // Either way the map ends with exactly the pieces on disk.
        EXPECT_EQ(checked->PiecesDone(), 2);
        EXPECT_EQ(checked->Files().ReadCount() > 0, !c.accepted);
    }
    // A file touched after the record was written no longer matches it.
    platform::SetModificationFileTime(file, 132000000000000000ull);
    TRef<TPieces> map;
    Open(map);
    EXPECT_FALSE(map->LoadPieceStateRecord(good));
}

TEST_F(PiecesTest, DamagedPieceStatusAndPartialRecordsAreDroppedNotTrusted) {
    sizes_ = {800000};
    data_ = RandomByteVector(800000, 5);
    // 800 000 bytes make 4 pieces of 16 blocks each.
    layout_ = MakeLayout(dir_.path(), sizes_, 262144, data_);
    const std::string partial = dir_.file("p.df");
    Open(map_, partial);
    // Pieces 0, 1 and 2 each: 9 blocks stored and hashed, then 2 buffered.
    for (uint32_t piece = 0; piece < 3; ++piece) {
        for (uint32_t b = 0; b < 9; ++b)
            Deliver(*map_, data_, piece * 16 + b);
        // 9 blocks, 147 456 bytes, are stored and hashed per piece; the 2 that follow stay
        // buffered.
        map_->StoreBufferedData();
        for (uint32_t b = 9; b < 11; ++b)
            Deliver(*map_, data_, piece * 16 + b);
    }
    map_->CloseFiles(true, false);
    ASSERT_TRUE(map_->WritePartialData());
    std::string record = host_.bits;
    map_.reset();

    // Corrupt the CRC32 of the second PieceStatus entry: that piece starts from scratch.
    size_t at = record.find("5:CRC32i");
    // The second match is piece 1's entry.
    at = record.find("5:CRC32i", at + 1);
    ASSERT_NE(at, std::string::npos);
    // Swaps the first digit of the value, so the CRC32 no longer matches.
    record[at + 8] = record[at + 8] == '1' ? '2' : '1';
    // Damage the second record of the partial-piece file: reading ends there.
    std::string df = ReadFile(partial);
    // Piece 0's record is taken as a 16-byte header and two blocks, so this is where piece 1's
    // record starts.
    const size_t second = 16 + 2 * kBlockSize;
    // Flips a byte 100 bytes into the second record's data.
    df[second + 16 + 100] ^= 0x55;
    WriteFile(partial, df);

    TRef<TPieces> again;
    Open(again, partial);
    // The record as a whole is still accepted; the damage is handled entry by entry.
    ASSERT_TRUE(again->LoadPieceStateRecord(record));
    EXPECT_EQ(again->Piece(0)->storedBytes, 9 * kBlockSize);
    // 9 stored blocks plus the 2 read from the first partial record make 11.
    EXPECT_EQ(again->Piece(0)->ContiguousEnd(), 11 * kBlockSize); // first record read
    EXPECT_EQ(again->Piece(1)->storedBytes, 0);                   // its CRC32 was wrong
    EXPECT_EQ(again->Piece(2)->storedBytes, 9 * kBlockSize);
    // Reading stopped at the damaged second record, so piece 2 keeps only its stored prefix.
    EXPECT_EQ(again->Piece(2)->ContiguousEnd(), 9 * kBlockSize); // reading stopped before it
}

TEST_F(PiecesTest, FileRecordedAbsentMustStillBeAbsent) {
    // Two files of exactly one piece each; blocks 0 to 3 touch only the first.
    sizes_ = {65536, 65536};
    data_ = RandomByteVector(131072, 8);
    layout_ = MakeLayout(dir_.path(), sizes_, kPiece, data_);
    Open(map_);
    for (uint32_t b = 0; b < 4; ++b)
        Deliver(*map_, data_, b);
    map_->CloseFiles(true, false); // the second file was never created: Low = High = Size = 0
    const std::string record = host_.bits;
    {
        TRef<TPieces> map;
        Open(map);
        // Unchanged disk: the record matches.
        EXPECT_TRUE(map->LoadPieceStateRecord(record));
    }
    // An empty temporary file now exists where the record says there is none.
    WriteFile(layout_.files[1].path + ".qvtmp", "");
    TRef<TPieces> map;
    Open(map);
    EXPECT_FALSE(map->LoadPieceStateRecord(record));
}

TEST_F(PiecesTest, QuickCheckTrustsCompleteFilesAfterThreePieces) {
    sizes_ = {200000, 200000};
    data_ = RandomByteVector(400000, 4);
    layout_ = MakeLayout(dir_.path(), sizes_, kPiece, data_);
    // The layout's files lie under pkg, which must exist before they are written.
    std::filesystem::create_directories(dir_.path() + "/pkg");
    WriteFile(layout_.files[0].path, Slice(data_, 0, 200000));
    WriteFile(layout_.files[1].path, Slice(data_, 200000, 200000));
    TRef<TPieces> map = TRef<TPieces>::Adopt(new TPieces(&host_));
    TPieces::Options options;
    options.quickCheck = true;
    ASSERT_TRUE(map->CommitLayout(layout_, TestHash(), options));
    // An empty record leaves the quick check nothing to trust, so it checks the files themselves.
    map->InitialCheck(nullptr, "");
    EXPECT_EQ(map->PiecesDone(), map->PieceCount());
    // 400 000 bytes make 7 pieces, yet only 3 are read before the complete files are trusted.
    EXPECT_EQ(map->Files().ReadCount(), 3u);
    EXPECT_FALSE(FileExists(layout_.files[0].path + ".qvtmp")); // an existing file is written in place
}

TEST_F(PiecesTest, DiskFullWaitsAndReportsBothEvents) {
    sizes_ = {65536};
    data_ = RandomByteVector(65536, 6);
    layout_ = MakeLayout(dir_.path(), sizes_, kPiece, data_);
    Open(map_);
    int calls = 0;
    map_->Files().SetFreeSpaceFunction([&](const std::string&, uint64_t& bytes) {
        // Calls 1 and 2 see 1 000 bytes free; from call 3 on there are 1 GiB.
        bytes = ++calls < 3 ? 1000 : 1u << 30;
        return true;
    });
    for (uint32_t b = 0; b < 4; ++b)
        Deliver(*map_, data_, b);
    map_->CloseFiles(true, true);
    // One event as space runs short and a second when it returns, in that order.
    EXPECT_EQ(host_.fileEvents, (std::vector<int>{1002, 1003}));
    EXPECT_EQ(ReadFile(layout_.files[0].path), Slice(data_, 0, 65536));
}

TEST_F(PiecesTest, DiskFullGivesUpWhenTheTaskStops) {
    sizes_ = {65536};
    data_ = RandomByteVector(65536, 6);
    layout_ = MakeLayout(dir_.path(), sizes_, kPiece, data_);
    Open(map_);
    map_->Files().SetFreeSpaceFunction([](const std::string&, uint64_t& bytes) {
        // Never enough space, on any call.
        bytes = 10;
        return true;
    });
    // Setting stop before any delivery makes the wait for space give up instead of looping.
    host_.stop = true;
    for (uint32_t b = 0; b < 4; ++b)
        Deliver(*map_, data_, b);
    map_->CloseFiles(true, false);
    // Only the first event: space never returned.
    EXPECT_EQ(host_.fileEvents, std::vector<int>{1002});
    EXPECT_FALSE(map_->HasPiece(0)); // the data never reached the disk
}

TEST_F(PiecesTest, OpenFileLimitFollowsThePieceLength) {
    sizes_.assign(20, 1000);
    data_ = RandomByteVector(20000, 2);
    // One 4 MiB piece holds all 20 000 bytes, so every file falls in piece 0.
    layout_ = MakeLayout(dir_.path(), sizes_, 4 * 1024 * 1024, data_);
    Open(map_);
    EXPECT_EQ(map_->Files().OpenLimit(), 9u); // 128 / 16 + 1
    // 20 000 bytes are two blocks: 16 384 and 3 616.
    for (uint32_t b = 0; b < 2; ++b)
        Deliver(*map_, data_, b);
    // All 20 files must reach the disk, though no more than 9 may be open at once.
    map_->CloseFiles(true, true);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ReadFile(layout_.files[static_cast<size_t>(i)].path), Slice(data_, 1000u * i, 1000)) << i;
}

} // namespace
