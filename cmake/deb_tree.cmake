# CPack runs this on the staged install tree before it makes the Debian package of it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
# Debian ships detached symbols in a package of their own: none in this one.
file(GLOB_RECURSE debug_dirs LIST_DIRECTORIES true ${root}/*)
list(FILTER debug_dirs INCLUDE REGEX "/\\.debug$")
if(debug_dirs)
  file(REMOVE_RECURSE ${debug_dirs})
endif()
# Bookworm's packages keep their udev rules in /lib/udev/rules.d.
if(IS_DIRECTORY ${root}/usr/lib/udev)
  file(MAKE_DIRECTORY ${root}/lib)
  file(RENAME ${root}/usr/lib/udev ${root}/lib/udev)
endif()
# The package's prefix is fixed: written out, pkg-config knows /usr/include and the multiarch
# folder for the system's own and leaves them out of the flags, as it would not from a path
# relative to the .pc file.
file(GLOB pc_files ${root}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/*/pkgconfig/*.pc
                   ${root}${CPACK_PACKAGING_INSTALL_PREFIX}/lib/pkgconfig/*.pc)
foreach(pc ${pc_files})
  file(READ ${pc} text)
  string(REGEX REPLACE "^prefix=[^\n]*" "prefix=${CPACK_PACKAGING_INSTALL_PREFIX}" text "${text}")
  file(WRITE ${pc} "${text}")
endforeach()
