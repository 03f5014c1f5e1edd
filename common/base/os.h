// The special folders of the suite on this system, and who runs it.
#pragma once

#include <cstddef>
#include <cstdint>

// Special-folder ids the suite asks for; flag bits above the low byte (such
// as the create flag) are accepted and ignored.
inline constexpr int32_t CSIDL_PROGRAMS = 0x0002;
inline constexpr int32_t CSIDL_PERSONAL = 0x0005;
inline constexpr int32_t CSIDL_STARTUP = 0x0007;
inline constexpr int32_t CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int32_t CSIDL_COMMON_PROGRAMS = 0x0017;
inline constexpr int32_t CSIDL_COMMON_STARTUP = 0x0018;
inline constexpr int32_t CSIDL_APPDATA = 0x001a;
inline constexpr int32_t CSIDL_LOCAL_APPDATA = 0x001c;
inline constexpr int32_t CSIDL_WINDOWS = 0x0024;
inline constexpr int32_t CSIDL_SYSTEM = 0x0025;
inline constexpr int32_t CSIDL_FLAG_CREATE = 0x8000;

inline constexpr size_t kOSPathSize = 260;

// The folder's path (without a trailing separator) into a buffer of
// kOSPathSize bytes: 0 when found, -1 for an unknown id or a path that does
// not fit. The window, token and flags have no meaning here.
int32_t OSGetFolderPath(void* window, int32_t folder, void* token, uint32_t flags, char* buffer);

// The user's configuration folder (created when missing) or the machine's,
// ending with '/'; false when it cannot be given.
bool OSGetConfigDirectory(bool user, char* buffer, size_t size);

// The install folder: [Install] Directory of the machine file when that is
// an absolute path, else the folder the deliverables were installed to;
// ending with '/'. Always 1; a folder that does not fit leaves the buffer
// empty.
int32_t OSGetInstallDirectory(char* buffer, size_t size);

// The folder of the calling deliverable's own file, else the current
// folder; ending with '/'. Always 1; a folder that does not fit leaves the
// buffer empty.
int32_t OSGetModuleDirectory(char* buffer, size_t size);

// True for the system account, which is root here.
bool OSIsSystemUser();
