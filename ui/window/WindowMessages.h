#pragma once
// The messages the dialogs and the controller send to the main window. Each becomes a
// call on the window's thread: posted ones are queued, sent ones run at once.
namespace windowmsg {

inline constexpr int kUser = 0x0400;
inline constexpr int UM_CLOSE_SELECTION = kUser + 10;
inline constexpr int UM_SPEED_LIMIT = kUser + 100;
inline constexpr int UM_SHUTDOWN_WHEN_DONE = kUser + 101;
inline constexpr int UM_P2P_SWITCH = kUser + 102;
inline constexpr int UM_PRIMARY_ACTION = kUser + 104;
inline constexpr int UM_TRAY_NOTIFY = kUser + 1001;

} // namespace windowmsg
