# Shared build settings and helpers for every target of the suite.

set(VRN_WARNINGS -Wall -Wextra -Wformat=2 -Wno-format-nonliteral -Wshadow=local -Wnon-virtual-dtor)
if(VRN_WERROR)
  list(APPEND VRN_WARNINGS -Werror)
endif()
# GCC 12 at -O3 reports memcpy ranges inside libstdc++'s own string code that
# no caller can reach (its known false positives); keep them out of release
# builds only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VRN_WARNINGS "$<$<CONFIG:Release>:-Wno-restrict;-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${VRN_WARNINGS}>" "$<$<COMPILE_LANGUAGE:C>:-Wall;-Wextra>")

if(VRN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VRN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Every source includes by path from the top of the tree: "common/config.h".
include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)

# Add each listed folder that has a CMakeLists.txt; later work adds folders
# without touching this file.
function(vrn_add_optional_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
    endif()
  endforeach()
endfunction()

# One static library from every .cpp of a folder (modules are one file each).
function(vrn_folder_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  add_library(${name} STATIC ${srcs})
endfunction()

# A shared deliverable: no "lib" prefix (the brand rule derives the file-name
# prefix from the own file name), hidden symbols, linked so that an unload
# never pulls code from under a running thread.
function(vrn_deliverable_library name)
  add_library(${name} SHARED ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden
                        C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${name} PRIVATE -Wl,-z,nodelete -Wl,-z,defs)
endfunction()

# Embeds the resources of the given source folders (later folders replace
# entries of earlier ones) into the target's binary after each link. A
# change in a folder relinks the target.
function(vrn_embed_resources target)
  set(files)
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*)
    list(APPEND files ${found})
  endforeach()
  add_dependencies(${target} rescomp)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${files})
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND rescomp embed $<TARGET_FILE:${target}> ${ARGN}
                     COMMENT "Embedding the resources of ${target}" VERBATIM)
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/VrnSigning.cmake)
