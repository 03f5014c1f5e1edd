// Registry helpers of setup and the registration code: set, read and delete
// values, and import a registry text file. Results are Windows error numbers,
// 0 for success (platform/registry.h names them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry.h"

using platform::RegistryRoot;

inline constexpr RegistryRoot HKEY_CLASSES_ROOT = RegistryRoot::ClassesRoot;
inline constexpr RegistryRoot HKEY_CURRENT_USER = RegistryRoot::CurrentUser;
inline constexpr RegistryRoot HKEY_LOCAL_MACHINE = RegistryRoot::LocalMachine;
inline constexpr RegistryRoot HKEY_USERS = RegistryRoot::Users;

// Creates or opens the key and sets a REG_DWORD value. A null value name is
// the key's default value, here and below.
int32_t RegistrySetDword(RegistryRoot root, const char* keyPath, const char* valueName, uint32_t number);
// Creates or opens the key and sets a REG_SZ value with its NUL.
int32_t RegistrySetString(RegistryRoot root, const char* keyPath, const char* valueName, const char* text);
// Reads the value into buffer; *size holds the buffer's size and receives
// the length read (or needed, with kRegistryMoreData, or when buffer is
// null). A REG_EXPAND_SZ value comes back with %VARIABLE%s expanded from the
// environment, unless the expanded text does not fit the buffer. Texts are
// always NUL-terminated.
int32_t RegistryQueryValue(RegistryRoot root, const char* keyPath, const char* valueName, void* buffer,
                           size_t* size);
// With a value name deletes that value; without one deletes the last key of
// the path from its parent, so a path without '\' deletes nothing. A key
// with subkeys is not deleted (5, access denied). A path of more than 255
// characters deletes nothing either, and a missing key is never created.
int32_t RegistryDelete(RegistryRoot root, const char* keyPath, const char* valueName);
// The root a key path begins with; anything unknown is HKEY_LOCAL_MACHINE.
RegistryRoot RegistryRootFromName(const char* name);
// Imports a registry editor file (REGEDIT4 text, or the UTF-16 files of
// version 5.00): "name"="text" and @="text" are written as REG_SZ texts, and
// dword: and hex: entries as their text; [-key] deletes the key with its
// subkeys and "name"=- the value (a header alone creates nothing). A file it
// cannot read whole is refused and nothing of it written: a line of more
// than 164,095 characters, a header without ']', a quote not closed, a
// section name of more than 255 characters or a value name of more than
// 63. 1 when every entry was written, else 0.
int RegistryImportFile(const char* path);
