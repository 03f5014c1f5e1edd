// A stand-in for the main library (built as vrn.so in a folder of its own):
// the eight plug-in exports, each call written as one line to the file named
// by VRN_STUB_LOG, answers taken from the script named by VRN_STUB_SCRIPT.
// Built with STUB_NO_INVOKE it lacks PlgInvoke.
//
// Log lines (handles count from 1 for each log file):
//   PlgInitialize fetch=P fetchContext=P post=P postContext=P -> handle=N | -> FAILED
//   PlgFinalize handle=N          PlgClear handle=N
//   PlgSetParentWnd handle=N window=W
//   PlgSetProperty handle=N name='NAME' value='VALUE' length=L
//   PlgGetProperty handle=N name='NAME'
//   PlgEnumProperty handle=N name='NAME' index='INDEX'
//   PlgInvoke handle=N command='COMMAND'
//   OVERLAP in FUNCTION             two calls on one object at once
// Script lines, read again at every call (names without regard to case):
//   init FAIL                 PlgInitialize answers 0
//   get NAME@SLOT=VALUE       what PlgGetProperty answers while the value
//                             last set for ActiveSlot is SLOT
//   get NAME=VALUE            what PlgGetProperty answers (else the value
//                             last set, else "")
//   enum NAME INDEX=VALUE     what PlgEnumProperty answers (else "")
//   invoke COMMAND=RESULT     what PlgInvoke answers (else 0)
//   slow MS                   every call takes that long (overlap checks)
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "main/plg/plg_interface.h"

namespace {

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

struct Object {
  int number = 0;
  std::map<std::string, std::string, NoCase> properties;
  std::string result;  // the text last handed out
  std::atomic<int> calls{0};
};

std::mutex logLock;
std::atomic<int> objects{0};

void Log(const std::string& line) {
  const char* path = std::getenv("VRN_STUB_LOG");
  if (path == nullptr || *path == '\0') return;
  std::lock_guard<std::mutex> guard(logLock);
  if (FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

// The script's answer for a line that starts with head ("get Name"),
// compared without regard to case up to '='.
bool Answer(const std::string& head, std::string* value) {
  const char* path = std::getenv("VRN_STUB_SCRIPT");
  if (path == nullptr) return false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals != head.size()) continue;
    if (strncasecmp(line.c_str(), head.c_str(), head.size()) != 0) continue;
    *value = line.substr(equals + 1);
    return true;
  }
  return false;
}

bool ScriptHas(const std::string& wanted) {
  const char* path = std::getenv("VRN_STUB_SCRIPT");
  if (path == nullptr) return false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (strcasecmp(line.c_str(), wanted.c_str()) == 0) return true;
  return false;
}

void SlowDown() {
  const char* path = std::getenv("VRN_STUB_SCRIPT");
  if (path == nullptr) return;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("slow ", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 5)));
      return;
    }
  }
}

// Marks one call on the object; two at once are logged.
class CCall {
 public:
  CCall(Object* object, const char* function) : object_(object) {
    if (object_ != nullptr && object_->calls.fetch_add(1) != 0) Log(std::string("OVERLAP in ") + function);
    SlowDown();
  }
  ~CCall() {
    if (object_ != nullptr) object_->calls.fetch_sub(1);
  }

 private:
  Object* object_;
};

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

std::string Pointer(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

Object* Of(void* handle) { return static_cast<Object*>(handle); }

std::string Number(void* handle) { return handle != nullptr ? std::to_string(Of(handle)->number) : "0"; }

}  // namespace

int32_t PlgInitialize(PlgGetUrlDataProc fetch, void* fetchContext, PlgPostDataProc post, void* postContext,
                      PlgHandle* handle) {
  std::string line = "PlgInitialize fetch=" + Pointer(reinterpret_cast<void*>(fetch)) +
                     " fetchContext=" + Pointer(fetchContext) +
                     " post=" + Pointer(reinterpret_cast<void*>(post)) +
                     " postContext=" + Pointer(postContext);
  if (ScriptHas("init FAIL") || handle == nullptr) {
    Log(line + " -> FAILED");
    return 0;
  }
  auto* object = new Object;
  {
    // A new log is a new test: its handles count from 1 again.
    static std::string lastLog;
    const char* log = std::getenv("VRN_STUB_LOG");
    std::lock_guard<std::mutex> guard(logLock);
    if (log != nullptr && lastLog != log) {
      lastLog = log;
      objects = 0;
    }
  }
  object->number = ++objects;
  *handle = object;
  Log(line + " -> handle=" + std::to_string(object->number));
  return 1;
}

void PlgFinalize(PlgHandle handle) {
  Log("PlgFinalize handle=" + Number(handle));
  delete Of(handle);
}

void PlgClear(PlgHandle handle) {
  CCall call(Of(handle), "PlgClear");
  Log("PlgClear handle=" + Number(handle));
  if (handle != nullptr) Of(handle)->properties.clear();
}

void PlgSetParentWnd(PlgHandle handle, PlgWindow window) {
  CCall call(Of(handle), "PlgSetParentWnd");
  Log("PlgSetParentWnd handle=" + Number(handle) + " window=" + std::to_string(window));
}

void PlgSetProperty(PlgHandle handle, const char* name, const char* value) {
  CCall call(Of(handle), "PlgSetProperty");
  Log("PlgSetProperty handle=" + Number(handle) + " name='" + Text(name) + "' value='" + Text(value) +
      "' length=" + std::to_string(value != nullptr ? std::char_traits<char>::length(value) : 0));
  if (handle != nullptr && name != nullptr) Of(handle)->properties[name] = value != nullptr ? value : "";
}

const char* PlgGetProperty(PlgHandle handle, const char* name) {
  CCall call(Of(handle), "PlgGetProperty");
  Log("PlgGetProperty handle=" + Number(handle) + " name='" + Text(name) + "'");
  if (handle == nullptr || name == nullptr) return nullptr;
  Object* object = Of(handle);
  std::string value;
  auto active = object->properties.find("ActiveSlot");
  const std::string slot = active != object->properties.end() ? active->second : "";
  if (!Answer(std::string("get ") + name + "@" + slot, &value) && !Answer(std::string("get ") + name, &value)) {
    auto found = object->properties.find(name);
    value = found != object->properties.end() ? found->second : "";
  }
  object->result = value;
  return object->result.c_str();
}

const char* PlgEnumProperty(PlgHandle handle, const char* name, const char* index) {
  CCall call(Of(handle), "PlgEnumProperty");
  Log("PlgEnumProperty handle=" + Number(handle) + " name='" + Text(name) + "' index='" + Text(index) + "'");
  if (handle == nullptr || name == nullptr || index == nullptr) return nullptr;
  std::string value;
  if (!Answer(std::string("enum ") + name + " " + index, &value)) value.clear();
  Of(handle)->result = value;
  return Of(handle)->result.c_str();
}

#ifndef STUB_NO_INVOKE
int32_t PlgInvoke(PlgHandle handle, const char* command) {
  CCall call(Of(handle), "PlgInvoke");
  Log("PlgInvoke handle=" + Number(handle) + " command='" + Text(command) + "'");
  std::string value;
  if (command != nullptr && Answer(std::string("invoke ") + command, &value)) return std::atoi(value.c_str());
  return 0;
}
#endif
