// Tracing: one line per call into the configured trace file, off until a
// trace file is set. Each deliverable links its own copy, with its own file
// setting and time base. Never format a secret into a trace line.
#pragma once

#include <cstddef>

// Sets the trace file; null or empty turns tracing off.
void TraceSetFile(const char* path);
bool TraceIsOn();
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the bytes into a file of that name in the trace file's folder.
void TraceDump(const char* name, const void* data, size_t length);
// Back to the state at load (no time base, size check due at the next line),
// so each test starts as a fresh process would.
void TraceResetForTest();

// Sets the trace file from [Trace] <key>, else [Trace] File; leaves the
// current setting when neither is set. A null key reads File only.
void HelperInitTrace(const char* key);
