# Library signatures. The signing key is a build setting; without one the
# build makes development key pairs in the build folder (never in the
# source tree) and signs with the first. The public halves of the
# verification keys are built into the verifier.
set(VRN_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM, RSA 1024) that signs the libraries; empty: a development key")
set(VRN_VERIFY_KEYS "" CACHE STRING "Up to three key files (PEM) whose public halves verify libraries; empty: the development keys")

set(VRN_DEV_KEY_DIR ${PROJECT_BINARY_DIR}/signing)
set(VRN_DEV_KEYS)
foreach(n 1 2 3)
  set(key ${VRN_DEV_KEY_DIR}/dev-key-${n}.pem)
  if(NOT EXISTS ${key})
    file(MAKE_DIRECTORY ${VRN_DEV_KEY_DIR})
    execute_process(COMMAND openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out ${key}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Cannot make the development signing key ${key}")
    endif()
    file(CHMOD ${key} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  list(APPEND VRN_DEV_KEYS ${key})
endforeach()

if(VRN_SIGNING_KEY)
  set(VRN_SIGNING_KEY_FILE ${VRN_SIGNING_KEY})
else()
  list(GET VRN_DEV_KEYS 0 VRN_SIGNING_KEY_FILE)
endif()
if(VRN_VERIFY_KEYS)
  set(verify_keys ${VRN_VERIFY_KEYS})
else()
  set(verify_keys ${VRN_DEV_KEYS})
endif()
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/generated)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/signing_keys.py
                        ${PROJECT_BINARY_DIR}/generated/signature_keys.inc ${verify_keys}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Cannot read the verification keys")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${verify_keys}
             ${PROJECT_SOURCE_DIR}/cmake/signing_keys.py)

# Signs the target's file after each link. Call it after
# vrn_embed_resources: the signature covers the whole file, so nothing may
# change the file after this step.
function(vrn_sign_library target)
  add_dependencies(${target} signlib)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND signlib sign $<TARGET_FILE:${target}> ${VRN_SIGNING_KEY_FILE}
                     COMMENT "Signing ${target}" VERBATIM)
endfunction()

# Signs the CryptoAPI provider like a library and then writes its 136-byte
# signature file beside it (<name>.sig): the signature of the whole signed
# file and the file's length, which setup hands to the provider's
# registration.
function(vrn_sign_provider target)
  vrn_sign_library(${target})
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND signlib provider $<TARGET_FILE:${target}> ${VRN_SIGNING_KEY_FILE}
                             $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.sig
                     COMMENT "Writing the signature file of ${target}" VERBATIM)
endfunction()
