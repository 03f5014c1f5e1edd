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
# Qt's "slots", "signals" and "emit" stay plain words (our code has no
# meta-object sources), so a member named slots compiles beside a Qt header.
add_compile_definitions(QT_NO_KEYWORDS)

if(VRN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VRN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Every source includes by path from the top of the tree: "common/base/config.h".
# A layer's library sees only the folders of its own layer and those beneath
# it (vrn_layer_includes), so an include upwards does not compile; tests,
# benchmarks and tools see the whole tree (vrn_tree_includes).
include(${CMAKE_CURRENT_LIST_DIR}/VrnLayers.cmake)

# Add each listed folder that has a CMakeLists.txt; later work adds folders
# without touching this file.
function(vrn_add_optional_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
    endif()
  endforeach()
endfunction()

# One static library of a layer from every .cpp of its folders (modules are
# one file each): vrn_layer_library(<name> <layer> <folder>... [EXCLUDE <file>...]).
# It compiles against its layer's folders only.
function(vrn_layer_library name layer)
  cmake_parse_arguments(L "" "" "EXCLUDE" ${ARGN})
  set(srcs)
  foreach(dir IN LISTS L_UNPARSED_ARGUMENTS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND srcs ${found})
  endforeach()
  foreach(ex IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM srcs ${ex})
  endforeach()
  add_library(${name} STATIC ${srcs})
  vrn_layer_includes(${name} ${layer})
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

# Writes a deliverable's version record into <folder>/version.txt, to be
# embedded with the folder: the project's version, a description and the
# file name it is built as, which the update step holds against the name it
# would install it under.
function(vrn_version_record folder file_name description)
  set(VRN_ORIGINAL_FILENAME ${file_name})
  set(VRN_FILE_DESCRIPTION ${description})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.txt.in ${folder}/version.txt @ONLY)
endfunction()
# The product's logo, bitmap 133 (tools/make_logo.py draws it): a resource
# folder that the main library and the host program embed, and the tests
# that show the product's pictures. Drawn when the build is configured, so
# the folder's file is there for vrn_embed_resources; a change of the
# script (or of the icon's card it draws) configures again.
set(VRN_LOGO_RESOURCES ${PROJECT_BINARY_DIR}/logo)
execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/make_logo.py ${VRN_LOGO_RESOURCES}
                RESULT_VARIABLE logo_result)
if(NOT logo_result EQUAL 0)
  message(FATAL_ERROR "tools/make_logo.py failed (${logo_result})")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/tools/make_logo.py ${PROJECT_SOURCE_DIR}/tools/make_desktop_icons.py)

include(${CMAKE_CURRENT_LIST_DIR}/VrnSigning.cmake)
