// Dynamic loading. Libraries load only by an absolute path or from an open
// descriptor (so what was checked is what gets mapped); never by a bare
// name that the loader would look up along its search path.
#pragma once

#include <string>

namespace platform {

// null for a relative path or a failed load.
void* LibraryLoad(const std::string& absolutePath);
// Loads the file open on the descriptor (through /proc/self/fd/N, the same
// inode); the descriptor may be closed afterwards. A descriptor of each file
// loaded this way stays open for the process's life.
void* LibraryLoadDescriptor(int fd);
void* LibrarySymbol(void* library, const char* name);
void LibraryFree(void* library);

// Why LibraryOpenFile gave no descriptor.
enum class LibraryRefusal { kNone, kUnopened, kNotRegular, kWritableByOthers };

// Opens an absolute path for reading (close-on-exec) to check it and load
// it from the descriptor; -1 unless it is a regular file of root or of the
// user that neither group nor others may write (another user could change
// the bytes between the check and the load). Links are followed: a module
// folder may link to the file.
int LibraryOpenFile(const std::string& absolutePath, LibraryRefusal* refusal = nullptr);

}  // namespace platform
