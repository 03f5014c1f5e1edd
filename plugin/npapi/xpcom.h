// The XPCOM shapes the scriptable peer speaks: interface ids, result
// codes, nsISupports and the two interfaces the peer offers. The binary
// layout is COM's (one table pointer per interface, no virtual destructor).
#pragma once

#include <cstdint>

using nsresult = uint32_t;
using nsrefcnt = uint32_t;

inline constexpr nsresult NS_OK = 0;
inline constexpr nsresult NS_NOINTERFACE = 0x80004002;
inline constexpr nsresult NS_ERROR_NULL_POINTER = 0x80004003;
inline constexpr nsresult NS_ERROR_OUT_OF_MEMORY = 0x8007000E;

struct nsID {
  uint32_t m0;
  uint16_t m1;
  uint16_t m2;
  uint8_t m3[8];
  friend bool operator==(const nsID&, const nsID&) = default;
};
using nsIID = nsID;

class nsISupports {
 public:
  virtual nsresult QueryInterface(const nsIID& iid, void** result) = 0;
  virtual nsrefcnt AddRef() = 0;
  virtual nsrefcnt Release() = 0;

 protected:
  ~nsISupports() = default;
};

// The peer's scriptable interface. Returned texts come from NPN_MemAlloc.
class nsvrnplg : public nsISupports {
 public:
  virtual nsresult GetProperty(const char* name, char** value) = 0;
  virtual nsresult SetProperty(const char* name, const char* value) = 0;
  virtual nsresult EnumProperty(const char* name, const char* index, char** value) = 0;
  virtual nsresult Invoke(const char* name, int32_t* result) = 0;
  virtual nsresult SetBuffer(const char* data) = 0;
  virtual nsresult Sign(int32_t* result) = 0;

 protected:
  ~nsvrnplg() = default;
};

class nsISecurityCheckedComponent : public nsISupports {
 public:
  virtual nsresult CanCreateWrapper(const nsIID* iid, char** policy) = 0;
  virtual nsresult CanCallMethod(const nsIID* iid, const char16_t* methodName, char** policy) = 0;
  virtual nsresult CanGetProperty(const nsIID* iid, const char16_t* propertyName, char** policy) = 0;
  virtual nsresult CanSetProperty(const nsIID* iid, const char16_t* propertyName, char** policy) = 0;

 protected:
  ~nsISecurityCheckedComponent() = default;
};

inline constexpr nsIID kNsISupportsIID = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr nsIID kNsvrnplgIID = {
    0xE4B19D27, 0x3C60, 0x4F1A, {0x8D, 0x92, 0xA6, 0xF0, 0x7E, 0x31, 0xC9, 0x45}};
inline constexpr nsIID kNsISecurityCheckedComponentIID = {
    0x0DAD9E8C, 0xA12D, 0x4DCB, {0x9A, 0x6F, 0x7D, 0x09, 0x83, 0x93, 0x56, 0xE1}};
