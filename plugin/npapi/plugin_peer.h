// The scripting peers of a plug-in instance: the XPCOM peer (nsvrnplg and
// nsISecurityCheckedComponent) and the LiveConnect class's natives, both
// ending in the instance's CWeb operations.
#pragma once

#include "plugin/npapi/jri.h"
#include "plugin/npapi/xpcom.h"

class CPlugin;

class CPluginPeer final : public nsvrnplg {
 public:
  explicit CPluginPeer(CPlugin* plugin) : plugin_(plugin), checked_(this) {}

  nsresult QueryInterface(const nsIID& iid, void** result) override;
  nsrefcnt AddRef() override { return ++references_; }
  nsrefcnt Release() override;
  nsresult GetProperty(const char* name, char** value) override;
  nsresult SetProperty(const char* name, const char* value) override;
  nsresult EnumProperty(const char* name, const char* index, char** value) override;
  nsresult Invoke(const char* name, int32_t* result) override;
  nsresult SetBuffer(const char* data) override;
  nsresult Sign(int32_t* result) override;

  // The instance goes: from now on every method does nothing.
  void Detach() { plugin_ = nullptr; }
  nsISecurityCheckedComponent* checked() { return &checked_; }

 private:
  class CChecked final : public nsISecurityCheckedComponent {
   public:
    explicit CChecked(CPluginPeer* peer) : peer_(peer) {}
    nsresult QueryInterface(const nsIID& iid, void** result) override {
      return peer_->QueryInterface(iid, result);
    }
    nsrefcnt AddRef() override { return peer_->AddRef(); }
    nsrefcnt Release() override { return peer_->Release(); }
    nsresult CanCreateWrapper(const nsIID* iid, char** policy) override;
    nsresult CanCallMethod(const nsIID* iid, const char16_t* methodName, char** policy) override;
    nsresult CanGetProperty(const nsIID* iid, const char16_t* propertyName, char** policy) override;
    nsresult CanSetProperty(const nsIID* iid, const char16_t* propertyName, char** policy) override;

   private:
    CPluginPeer* peer_;
  };

  ~CPluginPeer() = default;
  CPlugin* plugin_;
  CChecked checked_;
  nsrefcnt references_ = 0;
};

// The LiveConnect class: its references bound from the browser's Java
// environment, released again when an instance goes.
jref PluginBindJavaClasses(JRIEnv* env);
void PluginReleaseJavaClasses(JRIEnv* env);

extern "C" {
jref native_npvrnplg_GetProperty(JRIEnv* env, jref self, jref name);
void native_npvrnplg_SetProperty(JRIEnv* env, jref self, jref name, jref value);
jref native_npvrnplg_EnumProperty(JRIEnv* env, jref self, jref name, jref index);
jint native_npvrnplg_Invoke(JRIEnv* env, jref self, jref name);
jint native_npvrnplg_Sign(JRIEnv* env, jref self);
void native_npvrnplg_SetBuffer(JRIEnv* env, jref self, jref data);
}
