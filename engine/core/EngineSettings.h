#pragma once
// The process-wide switches the flat interface sets and connection code reads: the
// peer-to-peer switch, the HTTP disguise of BitTorrent connections, the listen port,
// the data folder and whether the engine is initialised. Each is read and written
// whole, without a lock.
#include <string>

namespace EngineSettings {

bool P2PEnabled();
void SetP2PEnabled(bool on);

bool HttpDisguise();
void SetHttpDisguise(bool on);

// Peers at 127.x are refused, since there they are almost always this engine itself;
// tests and demos that run every peer on one machine allow them. Off by default.
bool LoopbackPeers();
void SetLoopbackPeers(bool on);
// 0 until set; the listener then takes its default port.
int ListenPort();
void SetListenPort(int port);

// Process-wide speed limits in KiB/s, shared among the running torrent tasks by what
// each moves; 0 means none (then only the per-task limits apply).
static constexpr int kMaxGlobalLimitKiB = 1024000;
int GlobalDownloadLimit();
int GlobalUploadLimit();
// Values outside 0..kMaxGlobalLimitKiB become 0.
void SetGlobalLimits(int downloadKiB, int uploadKiB);

bool Initialized();
void SetInitialized(bool on);

// The data folder given at initialisation; empty until then.
std::string DataPath();
void SetDataPath(const std::string& path);

} // namespace EngineSettings
