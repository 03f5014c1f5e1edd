// Tracing for the fuzz targets: formats every line (so format faults still
// show) and writes nothing.
#include <cstdarg>
#include <cstdio>

#include "common/base/trace.h"

void TraceSetFile(const char*) {}
bool TraceIsOn() { return true; }
void Trace(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
}
void TraceDump(const char*, const void*, size_t) {}
void HelperInitTrace(const char*) {}
