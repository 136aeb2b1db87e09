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
