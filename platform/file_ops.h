// File chores that never follow a symbolic link they act on: delete, move,
// copy, whole-file reads and writes, and finding files by a Windows-style
// pattern.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Windows pattern rules: '*' any run, '?' one character, letters matched
// without regard to case, and a pattern ending in ".*" also matches names
// without a dot ("*.*" matches every name, "~vrn*.*" matches "~vrn4711").
bool PatternMatch(std::string_view pattern, std::string_view name);

// Names (not paths) in the folder that match, "." and ".." left out.
bool FindNames(const std::string& folder, std::string_view pattern, std::vector<std::string>& names);

// Removes a file or a link itself (never its target). True when the name is
// gone, also when it was missing.
bool RemoveFile(const std::string& path);
// Removes a folder with everything below it; links inside are removed, not
// followed. A path that is a link loses the link only.
bool RemoveTree(const std::string& path);
// Renames (a link is moved, not its target); across file systems it copies
// and removes. Without replace an existing destination makes it fail.
bool MoveFile(const std::string& source, const std::string& destination, bool replace);
// Copies the bytes and the permission bits. Neither name may be a link.
bool CopyFile(const std::string& source, const std::string& destination, bool replace);

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data);
// Creates or truncates the file (not through a link) and writes the bytes.
bool WriteWholeFile(const std::string& path, const void* data, size_t length);

// The owner of the name itself (lstat); false when it does not exist.
bool OwnerOf(const std::string& path, uid_t* owner);
bool IsSymbolicLink(const std::string& path);

}  // namespace platform
