/*
 * Maps one task's byte range onto its files on disk and does the reads and writes. Build turns a
 * layout into Items, each with a path (switched to a temporary name while the final file is
 * absent) and a piece span, and sets an open-file limit from the piece length. Write and Read
 * split a range through ForEachPart into runs within single files, opening each file lazily with
 * OpenForIO under the disk lock and growing it on its first write. Only opening, sizing, closing
 * and renaming take the disk lock; the data copies run without it. CloseAll flushes and closes,
 * and RenameFinished moves complete files to their final names.
 */
#include "engine/piece/TFileStore.h"

#include "engine/core/EngineLocks.h"
#include "engine/core/QScopedLock.h"
#include "platform/Clock.h"
#include "platform/Disk.h"
#include "platform/Paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {
// Written bytes after which the kernel is asked to start writing a file back. The flush
// at close then waits for the last stretch only, not for the whole file at once.
constexpr uint64_t kWritebackStep = 8 * 1024 * 1024;

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Creates every missing folder above path.
void CreateFoldersFor(const std::string& path) {
    // Each separator after the first character ends a prefix: "/a/b/c" creates "/a" and then
    // "/a/b", never the file itself.
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] != platform::kPathSeparator)
            continue;
        const std::string prefix = path.substr(0, i);
        if (!platform::IsDirectory(prefix))
            platform::CreateFolder(prefix);
    }
}
} // namespace

// By default free space is asked of the platform.
TFileStore::TFileStore(TFileStoreHost* host) : host_(host), freeSpace_(&platform::FreeBytesForCaller) {}

TFileStore::~TFileStore() {
    CloseAll();
}

// Replaces '?', CR and LF with '_'; every other character, separators included, passes unchanged.
std::string TFileStore::SanitizePath(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '?' || c == '\r' || c == '\n')
            c = '_';
    return out;
}

void TFileStore::Build(const TFileLayout& layout, bool temporaryNaming) {
    CloseAll();
    items_.clear();
    total_ = layout.totalSize;
    pieceLength_ = layout.pieceLength;
    // perOpen is the piece length in 256 KiB units, rounded up, and the limit shrinks as pieces
    // grow: 1 MiB pieces give perOpen 4 and a limit of 128 / 4 + 1 = 33; 16 KiB pieces, or a
    // length of 0, give 129.
    const int64_t perOpen = pieceLength_ > 0 ? (static_cast<int64_t>(pieceLength_) + 262143) / 262144 : 1;
    openLimit_ = static_cast<size_t>(128 / std::max<int64_t>(perOpen, 1) + 1);
    for (const TLayoutFile& f : layout.files) {
        Item item;
        item.path = SanitizePath(f.path);
        item.relativeName = f.relativeName;
        item.index = f.index;
        item.size = f.size;
        item.startOffset = f.startOffset;
        item.priority = f.priority;
        if (pieceLength_ > 0) {
            // The pieces the file touches. With pieces of 100 bytes, a 100-byte file at offset 250
            // covers bytes 250 to 349: firstPiece 2, last piece 3, span 2. An empty file counts
            // the one piece holding its start.
            item.firstPiece = static_cast<int32_t>(f.startOffset / static_cast<uint64_t>(pieceLength_));
            const uint64_t end = f.size ? f.startOffset + f.size - 1 : f.startOffset;
            item.pieceSpan =
                static_cast<int32_t>(end / static_cast<uint64_t>(pieceLength_)) - item.firstPiece + 1;
        }
        const std::string temp = item.path + kTemporarySuffix;
        // The temporary name is used only when the final file is absent and either temporary
        // naming is asked for or a file under the temporary name already exists, which is then
        // picked up again.
        if (!item.path.empty() && !FileExists(item.path) && (temporaryNaming || FileExists(temp))) {
            item.finalPath = item.path;
            item.path = temp;
            item.temporaryName = true;
        }
        items_.push_back(std::move(item));
    }
}

size_t TFileStore::OpenCount() const {
    return static_cast<size_t>(
        std::count_if(items_.begin(), items_.end(), [](const Item& i) { return i.fd >= 0; }));
}

// Clears writable and sized too, so the next open checks the access mode and the file length
// afresh.
void TFileStore::CloseItem(Item& item) {
    if (item.fd >= 0)
        ::close(item.fd);
    item.fd = -1;
    item.writable = false;
    item.sized = false;
}

bool TFileStore::WaitForSpace(const Item& item, uint64_t needed) {
    uint64_t free = 0;
    // Returns at once when there is no free-space query, the query fails, or enough is free.
    // Otherwise the host is told once, and the loop below polls every 2 seconds until space
    // returns or a stop is requested.
    if (!freeSpace_ || !freeSpace_(item.path, free) || free >= needed)
        return true;
    if (!diskFullSignalled_) {
        diskFullSignalled_ = true;
        if (host_)
            host_->OnFileEvent(1002);
    }
    // The disk lock is not held while we wait, so other tasks keep reading and writing.
    for (;;) {
        if (host_ && host_->StopRequested())
            return false;
        QTMutex& disk = DiskLock();
        int depth = 0;
        // depth counts the Unlock calls that succeeded, and exactly that many Lock calls restore
        // the nesting the caller held.
        while (disk.Unlock())
            ++depth;
        platform::SleepMs(2000);
        while (depth-- > 0)
            disk.Lock();
        if (freeSpace_(item.path, free) && free >= needed)
            break;
    }
    // Cleared once space is back, and the host is told, so a later shortage is signalled again.
    diskFullSignalled_ = false;
    if (host_)
        host_->OnFileEvent(1003);
    return true;
}

// Only grows: a file already at or past target is left alone. The space check covers the
// difference only, so growing a 40 MB file to 100 MB waits for 60 MB.
bool TFileStore::GrowFile(Item& item, uint64_t target) {
    struct stat st {};
    if (::fstat(item.fd, &st) != 0) {
        if (host_)
            host_->OnFileEvent(1004);
        return false;
    }
    const uint64_t current = static_cast<uint64_t>(st.st_size);
    if (current >= target)
        return true;
    if (!WaitForSpace(item, target - current))
        return false;
    // Reserve the whole file now so it does not fragment while it fills and a full disk
    // shows at once; where the file system cannot reserve, a sparse end will do.
    if (::fallocate(item.fd, 0, 0, static_cast<off_t>(target)) != 0) {
        // A full disk from fallocate is reported and fails; any other error falls back to
        // ftruncate.
        if (errno == ENOSPC) {
            if (host_)
                host_->OnFileEvent(1002);
            return false;
        }
        if (::ftruncate(item.fd, static_cast<off_t>(target)) != 0) {
            if (host_)
                host_->OnFileEvent(1004);
            return false;
        }
    }
    return true;
}

// Opens lazily and sizes on demand; true when offset lies within the file as it now stands. An
// offset equal to item.size is allowed.
bool TFileStore::OpenForIO(Item& item, uint64_t offset, bool write) {
    if (offset > item.size)
        return false;
    // A read-only descriptor is reopened when a write needs it.
    if (write && item.fd >= 0 && !item.writable)
        CloseItem(item);
    if (item.fd < 0) {
        // Reaching the limit closes every open file of the store, not just one.
        if (OpenCount() >= openLimit_)
            for (Item& other : items_)
                CloseItem(other);
        // While unfinished_ is set, even reads open read-write with O_CREAT, which creates an
        // absent file.
        const bool readWrite = write || unfinished_;
        int flags = O_CLOEXEC | (readWrite ? (O_RDWR | O_CREAT) : O_RDONLY);
        int fd = ::open(item.path.c_str(), flags, 0644);
        // Only a write creates missing folders and tries again.
        if (fd < 0 && write) {
            CreateFoldersFor(item.path);
            fd = ::open(item.path.c_str(), flags, 0644);
        }
        // A read that could not open read-write falls back to read-only.
        if (fd < 0 && readWrite && !write)
            fd = ::open(item.path.c_str(), O_CLOEXEC | O_RDONLY);
        if (fd < 0)
            return false;
        item.fd = fd;
        // writable follows the mode actually granted, so after a read-only fallback the next write
        // reopens the file.
        item.writable = readWrite && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (item.sized)
        return true;
    if (write) {
        item.written = true;
        // An excluded file grows only to the end of this write and stays partial; sized is set
        // only once a file reaches its full size, which skips every later check. Example: an
        // excluded 10 MB file written up to 3 MB is grown to 3 MB and stays unsized.
        const uint64_t target = item.Excluded() ? offset : item.size;
        if (!GrowFile(item, target))
            return false;
        item.sized = target == item.size;
        if (item.sized)
            return true;
    }
    // Reads and partial growth check the current length: a read at 5000 in a file of 4000 bytes
    // fails.
    struct stat st {};
    if (::fstat(item.fd, &st) != 0) {
        if (host_)
            host_->OnFileEvent(1004);
        return false;
    }
    return static_cast<uint64_t>(st.st_size) >= offset;
}

// Walks the items in order and hands each overlapping run its offset in the file, its length and
// the bytes already handled. Example: files of 100 and 200 bytes at 0 and 100, offset 80, length
// 50: first (item 0, 80, 20, 0), then (item 1, 0, 30, 20). Empty files are skipped.
bool TFileStore::ForEachPart(uint64_t offset, size_t length,
                             const std::function<bool(Item&, uint64_t inFile, size_t n, size_t done)>& part) {
    size_t done = 0;
    for (Item& item : items_) {
        if (done == length)
            break;
        const uint64_t end = item.startOffset + item.size;
        if (offset >= end || item.size == 0)
            continue;
        // An offset before the next file's start, a gap between files, fails the whole call.
        if (offset < item.startOffset)
            return false;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, end - offset));
        if (!part(item, offset - item.startOffset, n, done))
            return false;
        offset += n;
        done += n;
    }
    // False when the range runs past the last file.
    return done == length;
}

bool TFileStore::OpenLocked(Item& item, uint64_t offset, bool write) {
    QScopedLock disk(DiskLock());
    return OpenForIO(item, offset, write);
}

bool TFileStore::Write(uint64_t offset, const uint8_t* data, size_t length) {
    const std::span<const uint8_t> whole(data, length);
    return Write(offset, std::span<const std::span<const uint8_t>>(&whole, 1));
}

bool TFileStore::Write(uint64_t offset, std::span<const std::span<const uint8_t>> parts) {
    // Only opening and sizing files takes the disk lock. The copies into the page cache
    // run unlocked, so the tasks' threads write their own files side by side instead of
    // queueing behind one another for what is mostly memory traffic.
    size_t length = 0;
    for (const auto& part : parts)
        length += part.size();
    // nextPart and inPart carry across file runs, so a run that starts mid-buffer picks up where
    // the previous file stopped.
    size_t nextPart = 0, inPart = 0;
    std::vector<iovec> vec;
    return ForEachPart(offset, length, [&](Item& item, uint64_t inFile, size_t n, size_t) {
        // The run's end offset is passed, so the file is grown to hold the whole run.
        if (!OpenLocked(item, inFile + n, true))
            return false;
        vec.clear();
        // Builds iovecs covering exactly n bytes; empty buffers add no entry.
        for (size_t left = n; left > 0;) {
            const std::span<const uint8_t> part = parts[nextPart];
            const size_t take = std::min(part.size() - inPart, left);
            if (take > 0)
                vec.push_back({const_cast<uint8_t*>(part.data() + inPart), take});
            left -= take;
            inPart += take;
            if (inPart == part.size()) {
                ++nextPart;
                inPart = 0;
            }
        }
        size_t first = 0;
        for (size_t done = 0; done < n;) {
            // At most IOV_MAX entries go into one call.
            const int count = static_cast<int>(std::min<size_t>(vec.size() - first, IOV_MAX));
            const ssize_t w =
                ::pwritev(item.fd, vec.data() + first, count, static_cast<off_t>(inFile + done));
            // Interrupted calls are retried; any other error or a zero count ends the write, with
            // ENOSPC reported apart from the rest.
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                if (host_)
                    host_->OnFileEvent(w < 0 && errno == ENOSPC ? 1002 : 1004);
                return false;
            }
            done += static_cast<size_t>(w);
            item.unsubmitted += static_cast<uint64_t>(w);
            // After every 8 MiB written through this item, writeback of the whole file is started
            // without waiting for it.
            if (item.unsubmitted >= kWritebackStep) {
                item.unsubmitted = 0;
                (void)::sync_file_range(item.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            }
            // Skips the bytes written: whole iovecs are dropped and a partly written one is
            // trimmed. With two of 4096 and w of 5000, the second is left at offset 904 with
            // length 3192.
            for (size_t skip = static_cast<size_t>(w); skip > 0;) {
                iovec& v = vec[first];
                if (skip < v.iov_len) {
                    v.iov_base = static_cast<uint8_t*>(v.iov_base) + skip;
                    v.iov_len -= skip;
                    break;
                }
                skip -= v.iov_len;
                ++first;
            }
        }
        return true;
    });
}

bool TFileStore::Read(uint64_t offset, uint8_t* out, size_t length) {
    // Counts calls, not bytes.
    ++reads_;
    return ForEachPart(offset, length, [&](Item& item, uint64_t inFile, size_t n, size_t at) {
        if (!OpenLocked(item, inFile, false))
            return false;
        for (size_t done = 0; done < n;) {
            const ssize_t r = ::pread(item.fd, out + at + done, n - done, static_cast<off_t>(inFile + done));
            if (r < 0 && errno == EINTR)
                continue;
            // Reaching the end of a short file (r of 0) fails the read.
            if (r <= 0)
                return false;
            done += static_cast<size_t>(r);
        }
        return true;
    });
}

bool TFileStore::CloseAll() {
    // Flushing a large file takes long and concerns that file alone: other tasks keep
    // writing meanwhile.
    for (Item& item : items_)
        if (item.fd >= 0 && item.writable)
            (void)::fdatasync(item.fd);
    // Closing runs under the lock. The result says whether any item was written since the last
    // CloseAll, and the marks are cleared for the next one.
    QScopedLock disk(DiskLock());
    bool written = false;
    for (Item& item : items_) {
        written = written || item.written;
        item.written = false;
        CloseItem(item);
    }
    return written;
}

// Renames only items under a temporary name that are not excluded and that the callback reports
// complete; when the rename fails the item keeps its temporary path and is tried again on a later
// call.
void TFileStore::RenameFinished(const std::function<bool(const Item&)>& complete) {
    QScopedLock disk(DiskLock());
    for (Item& item : items_) {
        if (!item.temporaryName || item.Excluded() || !complete(item))
            continue;
        CloseItem(item);
        if (!FileExists(item.path) && item.size == 0) {
            // An empty file is never written; create it so it exists under its name.
            const int fd = ::open(item.path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
        if (::rename(item.path.c_str(), item.finalPath.c_str()) == 0) {
            item.path = item.finalPath;
            item.finalPath.clear();
            item.temporaryName = false;
        }
    }
}

// Compares the size at each item's current path, temporary or final, with its expected size; a
// missing file or any mismatch gives false, and an empty store gives true.
bool TFileStore::AllFilesPresentWithFullSize() const {
    for (const Item& item : items_) {
        struct stat st {};
        if (::stat(item.path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != item.size)
            return false;
    }
    return true;
}

// Allocated bytes of the file under its name or, when that query fails, under the temporary name,
// whose result then decides: 0 when not found, -1 for any other failure.
int64_t TFileStore::AllocatedSize(const std::string& path) {
    uint64_t bytes = 0;
    platform::FileQuery q = platform::AllocatedBytes(path, bytes);
    if (q != platform::FileQuery::Ok)
        q = platform::AllocatedBytes(path + kTemporarySuffix, bytes);
    switch (q) {
    case platform::FileQuery::Ok:
        return static_cast<int64_t>(bytes);
    case platform::FileQuery::NotFound:
        return 0;
    default:
        return -1;
    }
}
