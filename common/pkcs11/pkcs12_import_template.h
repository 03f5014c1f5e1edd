// The C_CreateObject template that asks a token to import a PKCS #12 file
// instead of creating an object: the vendor class, CKA_TOKEN, the label for
// the imported objects, the file's password (UTF-8, no terminator) and the
// file's DER bytes, in this order. It points into the caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pkcs11/pkcs11_api.h"

class Pkcs12ImportTemplate {
 public:
  Pkcs12ImportTemplate(const char* label, size_t labelLength, const char* password, size_t passwordLength,
                       const uint8_t* pfx, size_t pfxLength)
      : attributes_{{CKA_CLASS, &class_, sizeof(class_)},
                    {CKA_TOKEN, &token_, sizeof(token_)},
                    {CKA_LABEL, const_cast<char*>(label), labelLength},
                    {CKA_X_PASSWORD, const_cast<char*>(password), passwordLength},
                    {CKA_VALUE, const_cast<uint8_t*>(pfx), pfxLength}} {}
  // The attributes point at the template's own members.
  Pkcs12ImportTemplate(const Pkcs12ImportTemplate&) = delete;
  Pkcs12ImportTemplate& operator=(const Pkcs12ImportTemplate&) = delete;

  CK_ATTRIBUTE* Attributes() { return attributes_; }
  static constexpr CK_ULONG Count() { return 5; }

 private:
  CK_OBJECT_CLASS class_ = CKO_X_PKCS12;
  CK_BBOOL token_ = CK_TRUE;
  CK_ATTRIBUTE attributes_[5];
};
