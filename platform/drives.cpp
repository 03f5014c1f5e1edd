/*
 * Reports drive letters in use as a bit mask with A in bit 0, read from a state file in the
 * private temporary folder.
 */
#include "platform/drives.h"

#include <fstream>

#include "platform/folders.h"

namespace platform {

namespace {

constexpr uint32_t kSystemLetters = 0x7;  // A, B and C
constexpr int kLetters = 26;

}  // namespace

std::string DriveStateFile(std::string_view prefix) {
  const std::string folder = PrivateTempFolder(prefix);
  return folder.empty() ? std::string() : WithSeparator(folder) + "crypt-drives";
}

uint32_t DriveLettersInUse(std::string_view prefix) {
  uint32_t used = kSystemLetters;
  const std::string path = DriveStateFile(prefix);
  if (path.empty()) return used;
  std::ifstream file(path);
  // An unopenable file yields no lines, leaving the system letters. A line starting with "d" or
  // "D" gives 3, so 0x7 becomes 0xF.
  for (std::string line; std::getline(file, line);) {
    if (line.empty()) continue;
    const char c = line[0];
    const int letter = c >= 'a' && c <= 'z' ? c - 'a' : c >= 'A' && c <= 'Z' ? c - 'A' : -1;
    if (letter >= 0 && letter < kLetters) used |= 1u << letter;
  }
  return used;
}

}  // namespace platform
