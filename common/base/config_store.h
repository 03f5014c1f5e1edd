// How the INI engine reads its files: a whole file read with its mode and
// owner, and decoded into the engine's text. Locking and replacing are
// platform/files.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/files.h"

namespace configstore {

// The engine's text from a file's bytes: UTF-16LE (byte-order mark, or NULs
// at nearly every odd offset) becomes UTF-8 without its NUL characters;
// any other text keeps its bytes without stray NULs. CR LF and lone CRs
// become LF.
std::string DecodeText(std::string_view bytes);

// Reads the whole of an open file with its mode and owner; false when it
// cannot be read or is larger than 64 MiB.
bool ReadDescriptor(int fd, std::string* bytes, platform::FileState* state);

// Reads the whole file; false when it exists but cannot be read (for
// writable, also when it cannot be written), is not a regular file (opened
// without blocking, so a FIFO never hangs the reader) or is larger than
// 64 MiB.
bool ReadWhole(const std::string& path, bool writable, std::string* bytes, platform::FileState* state);

// A read-only file's decoded text; inside a read-once scope on this thread
// the first read of a path is kept and handed out again until the scope
// ends or a file is written.
bool ReadText(const std::string& path, std::string* text, platform::FileState* state);
void BeginReadOnce();
void EndReadOnce();
// Called after a write: every kept text of every thread is read anew.
void Forget();

}  // namespace configstore
