// The own file of the running deliverable.
#pragma once

#include <string>

namespace platform {

// The full path of the binary this code is linked into: the shared library
// that holds this function (dladdr), or the program (/proc/self/exe).
std::string OwnFilePath();

// The running program's file (/proc/self/exe).
std::string ProgramFilePath();

}  // namespace platform
