// The Java bridge the LiveConnect class's natives are called through: the
// environment's function table, reduced to what the natives and the class
// binding use. A browser's bridge (or a test's) fills it.
#pragma once

#include <cstdint>

#include "plugin/npapi/npapi.h"

using jint = int32_t;
using jsize = int32_t;
using jbool = uint8_t;

struct JRIEnvInterface {
  // The class of that name, or null (then with an exception pending).
  jref (*FindClass)(JRIEnv* env, const char* name);
  void (*ThrowNew)(JRIEnv* env, jref clazz, const char* message);
  jref (*NewGlobalRef)(JRIEnv* env, jref object);
  void (*DisposeGlobalRef)(JRIEnv* env, jref object);
  // -1 when the class has no such method.
  jint (*GetMethodID)(JRIEnv* env, jref clazz, const char* name, const char* signature);
  // A method with a pointer-wide integer result (getPeer's instance).
  intptr_t (*CallMethodInt)(JRIEnv* env, jref object, jint method);
  jref (*NewStringUTF)(JRIEnv* env, const char* bytes, jsize length);
  // The text of a string in the bridge's UTF form, valid while the call
  // lasts; null for a null string.
  const char* (*GetStringUTFChars)(JRIEnv* env, jref string);
};

struct JRIEnv {
  const JRIEnvInterface* functions;
};
