/*
 * Gives page scripts two ways into a plug-in instance: a reference-counted XPCOM object, and
 * native methods called on a Java object. The XPCOM calls use the instance pointer held by the
 * peer until Detach clears it, while the Java calls look the instance up afresh through getPeer
 * and the private data of the browser's handle. Both ways then end in the same property and
 * command operations of CPlugin. The Java way works once PluginBindJavaClasses has stored the
 * getPeer method id, and its class references and that id are shared by the whole process.
 */
#include "plugin/npapi/plugin_peer.h"

#include <cstring>
#include <string>

#include "plugin/npapi/plugin.h"

namespace {

// A text of the main library copied into browser memory; null for none.
char* BrowserCopy(const char* text) {
  // The size taken is the length plus one, so the terminator is copied too: "abc" takes 4 bytes. A
  // failed allocation also gives null, which the script sees as no value.
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(PluginMemAlloc(static_cast<uint32_t>(length + 1)));
  if (copy != nullptr) std::memcpy(copy, text, length + 1);
  return copy;
}

// Every page may create the peer and use all of its members: the main
// library's own guard decides what a page may do.
nsresult AllAccess(char** policy) {
  // The caller gets a fresh block on each call and owns it, so a pointer to the constant itself
  // must not be handed out. The copy is ten bytes, nine letters and the terminator, and fits the
  // block.
  if (policy == nullptr) return NS_ERROR_NULL_POINTER;
  static constexpr char kPolicy[] = "AllAccess";
  *policy = static_cast<char*>(PluginMemAlloc(11));
  if (*policy == nullptr) return NS_ERROR_OUT_OF_MEMORY;
  std::memcpy(*policy, kPolicy, sizeof kPolicy);
  return NS_OK;
}

}  // namespace

// The base interface is answered with the same pointer as nsvrnplg, and the checked part forwards
// its own QueryInterface here. So a caller gets one identity for the object whichever interface it
// starts from, as COM demands.
nsresult CPluginPeer::QueryInterface(const nsIID& iid, void** result) {
  if (result == nullptr) return NS_ERROR_NULL_POINTER;
  if (iid == kNsvrnplgIID || iid == kNsISupportsIID) {
    *result = static_cast<nsvrnplg*>(this);
  } else if (iid == kNsISecurityCheckedComponentIID) {
    *result = &checked_;
  } else {
    *result = nullptr;
    // No reference is added on this path, and the result is already null, so the caller has
    // nothing to release.
    return NS_NOINTERFACE;
  }
  // One count covers both interfaces, because the checked part passes AddRef and Release on to the
  // peer. It may therefore be held alone without the peer going away under it.
  AddRef();
  return NS_OK;
}

// The count starts at 0, so the creator must call AddRef before handing the peer out. The new
// count is kept in a local because the member no longer exists after the delete.
nsrefcnt CPluginPeer::Release() {
  const nsrefcnt left = --references_;
  if (left == 0) delete this;
  return left;
}

// After Detach the answer is still NS_OK with a null text, so a script that outlives its instance
// gets an empty result, not an error.
nsresult CPluginPeer::GetProperty(const char* name, char** value) {
  if (value == nullptr) return NS_ERROR_NULL_POINTER;
  *value = plugin_ != nullptr ? BrowserCopy(plugin_->GetProperty(name)) : nullptr;
  return NS_OK;
}

nsresult CPluginPeer::SetProperty(const char* name, const char* value) {
  // The name comes from the page, so it goes through SetPageProperty, which drops "Server". A
  // direct SetProperty would let a script replace the page address the instance was given.
  if (plugin_ != nullptr) plugin_->SetPageProperty(name, value);
  return NS_OK;
}

nsresult CPluginPeer::EnumProperty(const char* name, const char* index, char** value) {
  if (value == nullptr) return NS_ERROR_NULL_POINTER;
  *value = plugin_ != nullptr ? BrowserCopy(plugin_->EnumProperty(name, index)) : nullptr;
  return NS_OK;
}

// A null result pointer means the command is not run at all. After Detach the caller's variable is
// left as it was, still with NS_OK.
nsresult CPluginPeer::Invoke(const char* name, int32_t* result) {
  if (plugin_ != nullptr && result != nullptr) *result = plugin_->Invoke(name);
  return NS_OK;
}

nsresult CPluginPeer::SetBuffer(const char* data) {
  // The property name is fixed here and not chosen by the page, so the filter of SetPageProperty
  // is not needed.
  if (plugin_ != nullptr) plugin_->SetProperty("DataToBeSigned", data);
  return NS_OK;
}

nsresult CPluginPeer::Sign(int32_t* result) {
  if (plugin_ != nullptr && result != nullptr) *result = plugin_->Invoke("Sign");
  return NS_OK;
}

nsresult CPluginPeer::CChecked::CanCreateWrapper(const nsIID*, char** policy) { return AllAccess(policy); }
nsresult CPluginPeer::CChecked::CanCallMethod(const nsIID*, const char16_t*, char** policy) {
  return AllAccess(policy);
}
nsresult CPluginPeer::CChecked::CanGetProperty(const nsIID*, const char16_t*, char** policy) {
  return AllAccess(policy);
}
nsresult CPluginPeer::CChecked::CanSetProperty(const nsIID*, const char16_t*, char** policy) {
  return AllAccess(policy);
}

// ---- the LiveConnect class ----

namespace {

// The reference is null until Use has bound the class, and null again after Unuse.
struct JavaClass {
  const char* name;
  jref reference;
};

// The order matters: the functions below pick entries by index, 0 for the plug-in's own class, 1
// for the browser's Plugin class and 2 for String.
JavaClass g_classes[] = {
    {"npvrnplg", nullptr}, {"netscape/plugin/Plugin", nullptr}, {"java/lang/String", nullptr}};
// A negative value means that getPeer has not been found, and PluginOf then gives no instance.
jint g_getPeer = -1;

// Binds a class once and answers later calls from the table. If the class is not found, a Java
// exception naming it is raised and the entry stays null, so the next call searches again.
jref Use(JRIEnv* env, JavaClass& java) {
  if (java.reference != nullptr) return java.reference;
  jref found = env->functions->FindClass(env, java.name);
  if (found == nullptr) {
    jref missing = env->functions->FindClass(env, "java/lang/ClassNotFoundException");
    env->functions->ThrowNew(env, missing, java.name);
    return nullptr;
  }
  // The reference from FindClass is not kept beyond the native call, so a global one is made for
  // the table.
  java.reference = env->functions->NewGlobalRef(env, found);
  return java.reference;
}

void Unuse(JRIEnv* env, JavaClass& java) {
  if (java.reference != nullptr) env->functions->DisposeGlobalRef(env, java.reference);
  // Cleared so that a second Unuse does nothing and a later Use binds the class anew.
  java.reference = nullptr;
}

// The instance behind the Java object: getPeer() gives the browser's
// instance handle, whose private data is the CPlugin.
CPlugin* PluginOf(JRIEnv* env, jref self) {
  // A null result here is what makes the natives below return null or 0, or do nothing.
  if (env == nullptr || self == nullptr || g_getPeer < 0) return nullptr;
  auto instance = reinterpret_cast<NPP>(env->functions->CallMethodInt(env, self, g_getPeer));
  return instance != nullptr ? static_cast<CPlugin*>(instance->pdata) : nullptr;
}

const char* Text(JRIEnv* env, jref string) {
  return string != nullptr ? env->functions->GetStringUTFChars(env, string) : nullptr;
}

jref JavaString(JRIEnv* env, const char* text) {
  if (text == nullptr) return nullptr;
  // The length is passed without the terminator: "abc" gives 3.
  return env->functions->NewStringUTF(env, text, static_cast<jsize>(std::strlen(text)));
}

}  // namespace

// Returns the reference of the plug-in's own class, or null if that class was not found, whatever
// became of the other two.
jref PluginBindJavaClasses(JRIEnv* env) {
  if (env == nullptr) return nullptr;
  Use(env, g_classes[1]);
  Use(env, g_classes[2]);
  jref own = Use(env, g_classes[0]);
  // getPeer is declared by the Plugin class, so it can be looked up once that entry is bound.
  if (g_classes[1].reference != nullptr)
    g_getPeer = env->functions->GetMethodID(env, g_classes[1].reference, "getPeer", "()I");
  return own;
}

// The method id is reset together with the class it was looked up in. Until the next bind the
// natives find no instance.
void PluginReleaseJavaClasses(JRIEnv* env) {
  if (env == nullptr) return;
  for (JavaClass& java : g_classes) Unuse(env, java);
  g_getPeer = -1;
}

// Exported under its plain C name, since the Java side finds natives by symbol name. The result is
// a new Java string, so no browser memory is allocated as on the XPCOM way.
extern "C" __attribute__((visibility("default"))) jref native_npvrnplg_GetProperty(JRIEnv* env, jref self,
                                                                                   jref name) {
  CPlugin* plugin = PluginOf(env, self);
  return plugin != nullptr ? JavaString(env, plugin->GetProperty(Text(env, name))) : nullptr;
}

extern "C" __attribute__((visibility("default"))) void native_npvrnplg_SetProperty(JRIEnv* env, jref self,
                                                                                   jref name, jref value) {
  CPlugin* plugin = PluginOf(env, self);
  // The page picks the name here as well, so the same filter applies as in the peer's SetProperty.
  if (plugin != nullptr) plugin->SetPageProperty(Text(env, name), Text(env, value));
}

extern "C" __attribute__((visibility("default"))) jref native_npvrnplg_EnumProperty(JRIEnv* env, jref self,
                                                                                    jref name, jref index) {
  CPlugin* plugin = PluginOf(env, self);
  return plugin != nullptr ? JavaString(env, plugin->EnumProperty(Text(env, name), Text(env, index)))
                           : nullptr;
}

extern "C" __attribute__((visibility("default"))) jint native_npvrnplg_Invoke(JRIEnv* env, jref self,
                                                                              jref name) {
  CPlugin* plugin = PluginOf(env, self);
  // Without an instance the script receives 0.
  return plugin != nullptr ? plugin->Invoke(Text(env, name)) : 0;
}

extern "C" __attribute__((visibility("default"))) jint native_npvrnplg_Sign(JRIEnv* env, jref self) {
  CPlugin* plugin = PluginOf(env, self);
  return plugin != nullptr ? plugin->Invoke("Sign") : 0;
}

extern "C" __attribute__((visibility("default"))) void native_npvrnplg_SetBuffer(JRIEnv* env, jref self,
                                                                                 jref data) {
  CPlugin* plugin = PluginOf(env, self);
  // Stores the text under the same property as the peer's SetBuffer, so a following Sign finds it
  // whichever way it was set.
  if (plugin != nullptr) plugin->SetProperty("DataToBeSigned", Text(env, data));
}

// The bridge's conventions: a use_ and unuse_ function for each class the
// natives rely on, and one entry stub per native method.
extern "C" __attribute__((visibility("default"))) jref use_npvrnplg(JRIEnv* env) {
  return env != nullptr ? Use(env, g_classes[0]) : nullptr;
}
extern "C" __attribute__((visibility("default"))) void unuse_npvrnplg(JRIEnv* env) {
  if (env != nullptr) Unuse(env, g_classes[0]);
}
extern "C" __attribute__((visibility("default"))) jref use_netscape_plugin_Plugin(JRIEnv* env) {
  return env != nullptr ? Use(env, g_classes[1]) : nullptr;
}
extern "C" __attribute__((visibility("default"))) void unuse_netscape_plugin_Plugin(JRIEnv* env) {
  if (env != nullptr) Unuse(env, g_classes[1]);
}
extern "C" __attribute__((visibility("default"))) jref use_java_lang_String(JRIEnv* env) {
  return env != nullptr ? Use(env, g_classes[2]) : nullptr;
}
extern "C" __attribute__((visibility("default"))) void unuse_java_lang_String(JRIEnv* env) {
  if (env != nullptr) Unuse(env, g_classes[2]);
}

// The stubs pass their arguments on unchanged. A new parameter must be added to the stub, the
// native and its declaration in the header together.
extern "C" __attribute__((visibility("default"))) jref Java_npvrnplg_GetProperty_stub(JRIEnv* env, jref self,
                                                                                      jref name) {
  return native_npvrnplg_GetProperty(env, self, name);
}
extern "C" __attribute__((visibility("default"))) void Java_npvrnplg_SetProperty_stub(JRIEnv* env, jref self,
                                                                                      jref name, jref value) {
  native_npvrnplg_SetProperty(env, self, name, value);
}
extern "C" __attribute__((visibility("default"))) jref Java_npvrnplg_EnumProperty_stub(JRIEnv* env, jref self,
                                                                                       jref name,
                                                                                       jref index) {
  return native_npvrnplg_EnumProperty(env, self, name, index);
}
extern "C" __attribute__((visibility("default"))) jint Java_npvrnplg_Invoke_stub(JRIEnv* env, jref self,
                                                                                 jref name) {
  return native_npvrnplg_Invoke(env, self, name);
}
extern "C" __attribute__((visibility("default"))) jint Java_npvrnplg_Sign_stub(JRIEnv* env, jref self) {
  return native_npvrnplg_Sign(env, self);
}
extern "C" __attribute__((visibility("default"))) void Java_npvrnplg_SetBuffer_stub(JRIEnv* env, jref self,
                                                                                    jref data) {
  native_npvrnplg_SetBuffer(env, self, data);
}
