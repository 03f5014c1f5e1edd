# The install step: "cmake --install <build> [--prefix <folder>]" lays out
# the setup folder, the folder "vrn -install" installs the suite from (the
# default prefix is <build>/setup). Every file goes in as the build made
# it, byte for byte: the libraries and programs carry their signatures,
# which any change (such as a rewritten run path) would break.
# A build folder configured before there was an install step holds
# CMake's own default, /usr/local: it moves to the setup folder once, too.
if(NOT DEFINED CACHE{VRN_SETUP_PREFIX_CHOSEN})
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(CMAKE_INSTALL_PREFIX ${PROJECT_BINARY_DIR}/setup CACHE PATH "The setup folder cmake --install lays out"
        FORCE)
  endif()
  set(VRN_SETUP_PREFIX_CHOSEN ON CACHE INTERNAL "The install prefix was chosen")
endif()

# The product's icon at the icon theme's sizes, which setup puts into the
# theme's folders (tools/make_desktop_icons.py draws it).
set(VRN_ICON_SIZES 16 24 32 48 64 128 256)
set(icon_folder ${PROJECT_BINARY_DIR}/icons)
set(icon_files)
foreach(size IN LISTS VRN_ICON_SIZES)
  list(APPEND icon_files ${icon_folder}/vrnxicon${size}.png)
endforeach()
add_custom_command(OUTPUT ${icon_files}
                   COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/make_desktop_icons.py ${icon_folder}
                   DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_desktop_icons.py
                   COMMENT "Drawing the product's desktop icon" VERBATIM)
add_custom_target(vrnicons ALL DEPENDS ${icon_files})

if(TARGET vrnlib AND TARGET vrnp11 AND TARGET vrncsp AND TARGET vrnplglib AND TARGET vrnxadm)
  install(FILES $<TARGET_FILE:vrnlib> $<TARGET_FILE:vrnp11> $<TARGET_FILE:vrncsp>
                $<TARGET_FILE_DIR:vrncsp>/$<TARGET_FILE_BASE_NAME:vrncsp>.sig $<TARGET_FILE:vrnplglib>
          DESTINATION .)
  install(PROGRAMS $<TARGET_FILE:vrnhost> $<TARGET_FILE:vrnxadm> $<TARGET_FILE:vrnxregsvr> DESTINATION .)
  # Setup copies the prefix's "x" files into the install folder: the
  # user's guide the Help entry opens when no help is configured, and the
  # icons.
  install(FILES ${PROJECT_SOURCE_DIR}/doc/user-guide.md DESTINATION . RENAME vrnxreadme.md)
  install(FILES ${icon_files} DESTINATION .)
endif()
