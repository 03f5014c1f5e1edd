# Include roots by layer. Each library of the suite gets a folder of its own
# under <build>/layers/ holding links to the source folders it may include;
# a folder it may use only in part (p11/ without the card layer, say) is
# made real there and its allowed entries linked one by one. The layers and
# what each may include are in tools/layers.txt, which the CI check
# (tools/check_layers.py) reads too. So are the texts of each layer: the
# text-id headers made from their folders, and what a deliverable embeds.

set(VRN_LAYERS_FILE ${PROJECT_SOURCE_DIR}/tools/layers.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VRN_LAYERS_FILE})

# VRN_LAYER_OWN_<layer>, VRN_LAYER_USES_<layer> and VRN_LAYER_TEXTS_<layer>
# from tools/layers.txt; VRN_TEXT_FOLDERS, every text folder of a layer.
function(vrn_read_layers)
  file(STRINGS ${VRN_LAYERS_FILE} lines REGEX "^[a-z0-9_]+:")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([a-z0-9_]+):([^|]*)\\|?(.*)$" _ "${line}")
    set(layer ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" own)
    string(STRIP "${CMAKE_MATCH_3}" uses)
    string(REGEX REPLACE "[ \t]+" ";" own "${own}")
    string(REGEX REPLACE "[ \t]+" ";" uses "${uses}")
    set(VRN_LAYER_OWN_${layer} ${own} PARENT_SCOPE)
    set(VRN_LAYER_USES_${layer} ${uses} PARENT_SCOPE)
  endforeach()
  set(all)
  file(STRINGS ${VRN_LAYERS_FILE} lines REGEX "^texts[ \t]+[a-z0-9_]+:")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^texts[ \t]+([a-z0-9_]+):(.*)$" _ "${line}")
    set(layer ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" texts)
    string(REGEX REPLACE "[ \t]+" ";" texts "${texts}")
    set(VRN_LAYER_TEXTS_${layer} ${texts} PARENT_SCOPE)
    list(APPEND all ${texts})
  endforeach()
  list(REMOVE_DUPLICATES all)
  set(VRN_TEXT_FOLDERS ${all} PARENT_SCOPE)
endfunction()
vrn_read_layers()

# The text ids of each text folder with string tables:
# <build>/generated/<folder>/text_ids.h from the folder's ids.txt, made by
# tools/text_ids.py, which fails the build when the names and the English
# table disagree. Every library of a layer builds after them (vrntextids).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
function(vrn_text_id_headers)
  set(stamps)
  foreach(folder IN LISTS VRN_TEXT_FOLDERS)
    set(source ${PROJECT_SOURCE_DIR}/${folder})
    if(NOT IS_DIRECTORY ${source}/strings)
      continue()
    endif()
    if(NOT EXISTS ${source}/ids.txt)
      message(FATAL_ERROR "${folder} has string tables but no ids.txt naming its texts")
    endif()
    set(header ${PROJECT_BINARY_DIR}/generated/${folder}/text_ids.h)
    # The header is rewritten only when a name changes, so a new wording
    # recompiles nothing; the stamp tells the build it is up to date.
    add_custom_command(OUTPUT ${header}.stamp BYPRODUCTS ${header}
                       COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/text_ids.py ${PROJECT_SOURCE_DIR}
                               ${folder} ${header}
                       COMMAND ${CMAKE_COMMAND} -E touch ${header}.stamp
                       DEPENDS ${PROJECT_SOURCE_DIR}/tools/text_ids.py ${source}/ids.txt ${source}/strings/0409.txt
                       COMMENT "Text ids of ${folder}" VERBATIM)
    list(APPEND stamps ${header}.stamp)
  endforeach()
  add_custom_target(vrntextids DEPENDS ${stamps})
endfunction()
vrn_text_id_headers()

# Links src/<rel> into root/<rel>; when an excluded folder lies inside it,
# makes root/<rel> a folder and links its entries but the excluded ones.
function(vrn_link_tree root rel excluded)
  # Already there through a link of a folder above it.
  set(up ${rel})
  while(up MATCHES "/")
    get_filename_component(up ${up} DIRECTORY)
    if(IS_SYMLINK ${root}/${up})
      return()
    endif()
  endwhile()
  if(IS_SYMLINK ${root}/${rel})
    return()
  endif()
  set(inside FALSE)
  foreach(ex IN LISTS excluded)
    if(ex STREQUAL rel)
      return()
    endif()
    string(FIND "${ex}" "${rel}/" at)
    if(at EQUAL 0)
      set(inside TRUE)
    endif()
  endforeach()
  if(NOT inside AND NOT IS_DIRECTORY ${root}/${rel})
    get_filename_component(parent ${root}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${rel} ${root}/${rel} SYMBOLIC)
    return()
  endif()
  file(MAKE_DIRECTORY ${root}/${rel})
  # A new entry of the folder makes the build configure again.
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/${rel}
       ${PROJECT_SOURCE_DIR}/${rel}/*)
  foreach(child IN LISTS children)
    vrn_link_tree(${root} ${rel}/${child} "${excluded}")
  endforeach()
endfunction()

# Links the own folders of a layer into root.
function(vrn_link_layer root layer)
  if(NOT DEFINED VRN_LAYER_OWN_${layer})
    message(FATAL_ERROR "No layer '${layer}' in ${VRN_LAYERS_FILE}")
  endif()
  set(folders)
  set(excluded)
  foreach(entry IN LISTS VRN_LAYER_OWN_${layer})
    if(entry MATCHES "^-(.*)$")
      list(APPEND excluded ${CMAKE_MATCH_1})
    else()
      list(APPEND folders ${entry})
    endif()
  endforeach()
  foreach(folder IN LISTS folders)
    vrn_link_tree(${root} ${folder} "${excluded}")
  endforeach()
endfunction()

# The target compiles against the folders of its layer and of the layers
# that layer uses, and nothing else of the tree.
function(vrn_layer_includes target layer)
  set(root ${PROJECT_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  vrn_link_layer(${root} ${layer})
  foreach(used IN LISTS VRN_LAYER_USES_${layer})
    vrn_link_layer(${root} ${used})
  endforeach()
  target_include_directories(${target} PRIVATE ${root} ${PROJECT_BINARY_DIR}/generated)
  add_dependencies(${target} vrntextids)
endfunction()

# Embeds the texts of a layer into the target: the layer's text folders of
# tools/layers.txt, the same whose ids its code may name, then the given
# generated folders (version records, scripting files), which hold no texts.
function(vrn_embed_layer_texts target layer)
  if(NOT DEFINED VRN_LAYER_OWN_${layer})
    message(FATAL_ERROR "No layer '${layer}' in ${VRN_LAYERS_FILE}")
  endif()
  set(folders)
  foreach(folder IN LISTS VRN_LAYER_TEXTS_${layer})
    list(APPEND folders ${PROJECT_SOURCE_DIR}/${folder})
  endforeach()
  foreach(extra IN LISTS ARGN)
    if(IS_DIRECTORY ${extra}/strings)
      message(FATAL_ERROR "${extra} holds texts: name it among the texts of layer '${layer}' in ${VRN_LAYERS_FILE}")
    endif()
  endforeach()
  if(NOT folders AND NOT ARGN)
    message(FATAL_ERROR "Layer '${layer}' has no texts to embed into ${target}")
  endif()
  vrn_embed_resources(${target} ${folders} ${ARGN})
endfunction()

# Tests, benchmarks and tools see the whole tree.
macro(vrn_tree_includes)
  include_directories(${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
endmacro()
