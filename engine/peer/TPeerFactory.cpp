/*
 * Maps each peer kind to a function that builds its connection object, using a sixteen-slot table
 * that is filled with four built-in kinds on first use. Create looks up a slot under the table's
 * mutex and adopts the new object into a TRef. Register replaces a slot and returns the maker it
 * held before.
 */
#include "engine/peer/TPeerFactory.h"

#include "engine/peer/TBTPeer.h"
#include "engine/peer/TFtpPeer.h"
#include "engine/peer/THttpPeer.h"
#include "engine/peer/TPeerObject.h"
#include "engine/peer/TTrackerPeer.h"

#include <array>
#include <mutex>

namespace {

template <typename T> TPeerObject* Make(TPeerTask* task) {
    return new T(task);
}

// The protocols this engine speaks, one line each. Registration is spelled out here
// rather than left to static initialisers, which a static library may drop unseen.
struct Makers {
    std::mutex lock;
    std::array<TPeerFactory::Maker, 16> byKind{};
    Makers() {
        byKind[kPeerHttp] = &Make<THttpPeer>;
        byKind[kPeerBitTorrent] = &Make<TBTPeer>;
        byKind[kPeerTracker] = &Make<TTrackerPeer>;
        byKind[kPeerFtp] = &Make<TFtpPeer>;
    }
};

Makers& Table() {
    // The table is allocated once and never deleted, so it is still usable from code that runs
    // during static destruction.
    static Makers* table = new Makers;
    return *table;
}

// Refuses kinds at or below kPeerNone and kinds past the last slot, so neither Create nor Register
// indexes out of the table.
bool Valid(TPeerKind kind) {
    return kind > kPeerNone && static_cast<size_t>(kind) < Table().byKind.size();
}

} // namespace

TRef<TPeerObject> TPeerFactory::Create(TPeerKind kind, TPeerTask* task) {
    if (!Valid(kind))
        return {};
    Maker maker;
    {
        std::lock_guard<std::mutex> g(Table().lock);
        maker = Table().byKind[kind];
    }
    return maker ? TRef<TPeerObject>::Adopt(maker(task)) : TRef<TPeerObject>{};
}

TPeerFactory::Maker TPeerFactory::Register(TPeerKind kind, Maker maker) {
    if (!Valid(kind))
        return nullptr;
    std::lock_guard<std::mutex> g(Table().lock);
    Maker previous = Table().byKind[kind];
    Table().byKind[kind] = maker;
    return previous;
}
