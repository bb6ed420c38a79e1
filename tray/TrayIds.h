#pragma once
// Command and icon numbers of the tray program. Menu actions carry their
// command number as object name, so tests and the frame find them by it.
#include <cstdint>

namespace tray {

// Commands of the icon's popup menu.
inline constexpr uint32_t ID_TRAY_CAPTION = 32777;  // "Wexa FTP Server:", never chosen
inline constexpr uint32_t ID_START = 32773;
inline constexpr uint32_t ID_STOP = 32774;
inline constexpr uint32_t ID_EXIT = 32779;
inline constexpr uint32_t ID_CONFIGURE = 32782;

// The icon itself and its popup menu.
inline constexpr uint32_t kTrayIconId = 129;
// Pictures.
inline constexpr int IDR_MAINFRAME = 128;    // program icon
inline constexpr int IDI_RUNNING = 131;      // green
inline constexpr int IDI_STOPPED = 132;      // grey
inline constexpr int IDI_QUERY_FAILED = 133;  // yellow

// Balloon kinds.
inline constexpr uint32_t NIIF_INFO = 1;
inline constexpr uint32_t NIIF_WARNING = 2;
inline constexpr uint32_t NIIF_ERROR = 3;

// Parts of the icon record a change carries.
inline constexpr uint32_t NIF_MESSAGE = 0x1;
inline constexpr uint32_t NIF_ICON = 0x2;
inline constexpr uint32_t NIF_TIP = 0x4;
inline constexpr uint32_t NIF_INFO = 0x10;

inline constexpr const char* kServiceStateTitle = "Wexa FTP Server";

}  // namespace tray
