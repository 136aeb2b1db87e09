# The install folders. On a multiarch system (Debian, Ubuntu) the library goes to the
# architecture's own folder, lib/x86_64-linux-gnu, under every prefix unless the builder names
# another: it is on the loader's, pkg-config's and CMake's search paths under /usr and
# /usr/local alike, and the Debian package is the install tree under /usr.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
