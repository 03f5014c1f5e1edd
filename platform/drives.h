// Drive letters, as the encrypted-drive module hands them out: A to C are
// always taken (the system's own letters), the others are taken while the
// module lists them as mounted in its state file, a text file of one line
// per mounted drive whose first character is the letter (either case).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The module's state file: "crypt-drives" in the user's private temporary
// folder of the prefix.
std::string DriveStateFile(std::string_view prefix);
// Bit n set: letter 'A' + n is in use (n from 0 to 25).
uint32_t DriveLettersInUse(std::string_view prefix);

}  // namespace platform
