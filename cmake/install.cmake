# What `cmake --install` lays out: the header, the library with TeleDescFile.bin beside it, the
# tools, a CMake package (find_package(ZentrelSignal), target ZentrelSignal::ZentrelSignal) and
# a pkg-config file (zentrel-signal). Shipped binaries are stripped; their symbols stay in
# .debug/NAME.debug beside them. `cpack` packs the same tree (a zip on Windows; on Linux a
# tarball, or with `cpack -G DEB` the Debian package).
include(${CMAKE_CURRENT_LIST_DIR}/install_dirs.cmake)
include(CMakePackageConfigHelpers)

# On Windows the DLL, its description file and the tools share one folder, as hosts expect.
if(WIN32)
  set(ZS_INSTALL_LIBRARY_DIR ${CMAKE_INSTALL_BINDIR})
else()
  set(ZS_INSTALL_LIBRARY_DIR ${CMAKE_INSTALL_LIBDIR})
endif()

target_include_directories(ZentrelSignal INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS ZentrelSignal EXPORT ZentrelSignalTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/zentrel_signal.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${ZS_OUT}/TeleDescFile.bin DESTINATION ${ZS_INSTALL_LIBRARY_DIR})
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/src/ZentrelSignal.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(ZS_MSVC_IMPORT_LIB)
    install(FILES ${ZS_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endif()

# Linux: the udev rule that lets users reach the USB instruments without root.
if(NOT WIN32)
  set(ZS_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
      "Where `cmake --install` puts the udev rule (relative: under the prefix)")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/60-zentrel-signal.rules DESTINATION ${ZS_UDEV_RULES_DIR})
  # The documentation where Debian keeps it, under the package's name, with the changelog a
  # Debian package must have.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zentrel-signal)
  set(ZS_DEB_MAINTAINER "ZentrelSignal maintainers <maintainers@zentrel-signal.example>"
      CACHE STRING "The maintainer the Debian package names")
  find_program(ZS_GZIP gzip)
  if(ZS_GZIP)
    string(TIMESTAMP zs_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
                   ${CMAKE_BINARY_DIR}/package/debian/changelog @ONLY)
    execute_process(COMMAND ${ZS_GZIP} -9nf ${CMAKE_BINARY_DIR}/package/debian/changelog
                    COMMAND_ERROR_IS_FATAL ANY)
    install(FILES ${CMAKE_BINARY_DIR}/package/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zentrel-signal)
  endif()
endif()

# The fleet page and a Mosquitto configuration that serves it.
if(TARGET fleet_page)
  install(DIRECTORY ${ZS_OUT}/web/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zentrel-signal/web)
  # Its http_dir names the page where this installation puts it: the prefix is known only as
  # the files are installed (/usr in the Debian package, /usr/local by default).
  install(CODE "
    set(zs_share \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zentrel-signal\")
    file(READ \"${PROJECT_SOURCE_DIR}/packaging/mosquitto-fleet.conf\" zs_conf)
    string(REGEX REPLACE \"\nhttp_dir [^\n]*\" \"\nhttp_dir \${zs_share}/web\" zs_conf \"\${zs_conf}\")
    file(WRITE \"\$ENV{DESTDIR}\${zs_share}/mosquitto-fleet.conf\" \"\${zs_conf}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${zs_share}/mosquitto-fleet.conf\")")
endif()

set(zs_shipped ZentrelSignal)
if(ZS_BUILD_TOOLS)
  install(TARGETS zsig zsdesc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # zsig loads the library by name: from bin/ the installed one is in ../lib.
  set_target_properties(zsig PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  list(APPEND zs_shipped zsig zsdesc)
endif()

install(EXPORT ZentrelSignalTargets NAMESPACE ZentrelSignal::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZentrelSignal)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/package/ZentrelSignalConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/ZentrelSignalConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZentrelSignal)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/ZentrelSignalConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/ZentrelSignalConfig.cmake
              ${CMAKE_BINARY_DIR}/package/ZentrelSignalConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZentrelSignal)
# The prefix as seen from the .pc file's own folder: the tree can be moved as a whole.
file(RELATIVE_PATH ZS_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZS_PC_TO_PREFIX "${ZS_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/package/zentrel-signal.pc.in
               ${CMAKE_BINARY_DIR}/package/zentrel-signal.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/zentrel-signal.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

if(CMAKE_OBJCOPY AND CMAKE_STRIP)
  foreach(target ${zs_shipped})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" AND NOT WIN32)
      set(dir ${CMAKE_INSTALL_LIBDIR})
    else()
      set(dir ${CMAKE_INSTALL_BINDIR})
    endif()
    set(symbols_option "")
    if(WIN32)
      # Windows users get the symbols in a zip of their own, the `symbols` component: both
      # components take them from the built binary, whichever is installed first.
      set(symbols ${CMAKE_BINARY_DIR}/symbols/$<TARGET_FILE_NAME:${target}>.debug)
      set(symbols_option -DSYMBOLS=${symbols} -DUNSTRIPPED=$<TARGET_FILE:${target}>)
      install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\"
        -DUNSTRIPPED=$<TARGET_FILE:${target}> -DOBJCOPY=${CMAKE_OBJCOPY}
        -DSYMBOLS=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/.debug/$<TARGET_FILE_NAME:${target}>.debug
        -P ${PROJECT_SOURCE_DIR}/cmake/strip_with_symbols.cmake COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT symbols)
    endif()
    install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\"
      -DBINARY=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>
      -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${CMAKE_STRIP} ${symbols_option}
      -P ${PROJECT_SOURCE_DIR}/cmake/strip_with_symbols.cmake COMMAND_ERROR_IS_FATAL ANY)")
  endforeach()
endif()

set(CPACK_PACKAGE_NAME ZentrelSignal)
set(CPACK_PACKAGE_VENDOR ZentrelSignal)
if(WIN32)
  math(EXPR zs_width "${CMAKE_SIZEOF_VOID_P} * 8")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ZentrelSignal-${PROJECT_VERSION}-win${zs_width})
  # Two zips: what a user installs, and the debug symbols apart from it.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified symbols)
  set(CPACK_ARCHIVE_UNSPECIFIED_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  set(CPACK_ARCHIVE_SYMBOLS_FILE_NAME ${CPACK_PACKAGE_FILE_NAME}-symbols)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME ZentrelSignal-${PROJECT_VERSION}-linux-x86_64)
  # `cpack -G DEB`: zentrel-signal_VERSION_ARCH.deb, the same tree under /usr.
  set(CPACK_DEBIAN_PACKAGE_NAME zentrel-signal)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZS_DEB_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "driver library for sound and vibration analysers")
  # CPack puts the summary above it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[ZentrelSignal reaches portable sound and vibration analysers over USB,
Wi-Fi and Ethernet, reads the measurement files they record and drives
signal generators, through a flat C interface (zentrel_signal.h,
libZentrelSignal.so.2).
.
The package holds the library with its instrument description file, the
header, the CMake package and the pkg-config file, the zsig and zsdesc
tools and a udev rule that gives the user at the seat access to the
instruments' USB chips.]=])
  # zsig's libmosquitto1 and the C++ run-time come from dpkg-shlibdeps; the USB driver libraries
  # are loaded by name when an instrument is looked for, so they are recommended only.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libftdi1-2, libusb-1.0-0")
  # A shlibs file for packages built against the library, and the ldconfig trigger that Debian
  # wants (CPack's postinst and postrm call ldconfig as well, which does no harm).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_tree.cmake)
endif()
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
