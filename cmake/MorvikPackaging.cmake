# Debian packages, one per install component (cmake/MorvikInstall.cmake):
#
#   cpack --config <build>/CPackConfig.cmake   (scripts/package.sh does it)
#
# writes morvik-manager, pcapwarden, libril-qlog1, libril-qlog-dev,
# morvik-tools, morvik-sim and morvik-platform for the architecture of the
# build tree (amd64, or arm64 from the aarch64 cross build). Dependencies on
# system libraries come from dpkg-shlibdeps, those between the packages from
# the component dependencies below.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has a synopsis of its own (morvik_package below). CPack puts
# the project's summary in front of it unless the summary is CPack's default.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VENDOR "The morvik developers")
set(CPACK_PACKAGE_CONTACT "morvik developers <morvik-dev@morvik.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL manager pcapwarden platform qlog qlog-dev tools sim)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# dpkg-shlibdeps must find the platform libraries that pcapwarden and
# libril_qlog load; it takes them from the build tree (the dependency on
# their package comes from the component dependencies).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CMAKE_BINARY_DIR}/platform/base ${CMAKE_BINARY_DIR}/platform/log ${CMAKE_BINARY_DIR}/platform/util)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()

# morvik_package(COMPONENT NAME SECTION SUMMARY DESCRIPTION [DEPENDS component...])
# SUMMARY is the package's one-line synopsis, DESCRIPTION its extended
# description (one paragraph).
function(morvik_package component name section summary description)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${name} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${section} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${summary}\n${description}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DEPENDS ${ARGN} PARENT_SCOPE)
  # Every package carries its copyright and changelog.
  install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
  install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${name} COMPONENT ${component})
endfunction()

morvik_gzip(${PROJECT_SOURCE_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)

morvik_package(manager morvik-manager admin
  "co-processor manager daemon"
  "morvikmanager runs on the image co-processor and serves the application\nprocessor over the message channel: it starts, stops and watches service\nprograms, receives pushed files, switches clock modes, suspends the\nco-processor and forwards its log entries.")
morvik_package(platform morvik-platform libs
  "platform libraries loaded by pcapwarden and libril_qlog"
  "The platform's base, log and utility libraries (stream logging, system\nproperties, the log library and local sockets), in a private folder for\nthe programs and libraries of this system.")
morvik_package(pcapwarden pcapwarden net
  "starts and stops tcpdump packet captures"
  "pcapwarden starts and stops the always-on and the on-demand packet\ncaptures of the platform's tcpdump, coordinated through lock files and\npid files under /data/vendor/pcapwarden."
  platform)
morvik_package(qlog libril-qlog1 libs
  "radio log library"
  "libril_qlog writes the log lines of radio-interface daemons into\ntime-stamped log files under /data/vendor/radio, rotated by size into one\nold generation, with file logging switched by a system property."
  platform)
morvik_package(qlog-dev libril-qlog-dev libdevel
  "radio log library - development files"
  "Headers, the pkg-config file (ril_qlog) and the CMake package (ril_qlog,\ntarget ril_qlog::ril_qlog) for building radio daemons against libril_qlog."
  qlog)
morvik_package(tools morvik-tools utils
  "application-processor tools for the co-processor manager"
  "morvikctl talks to the morvikmanager daemon over the link: it starts and\nstops services, pushes and deletes files, switches clock modes, suspends\nthe co-processor and prints forwarded log entries. Every morvikctl goes\nthrough morvik-agent, which it starts on first use: the one holder of the\nlink, serving any number of commands at once.")
morvik_package(sim morvik-sim devel
  "simulated co-processor device"
  "morvik-sim builds a device root with the co-processor's file tree and\nkernel files and runs programs inside it, so that the daemon, pcapwarden\nand radio daemons run on an ordinary machine.")
# The runtime library declares itself to dpkg-shlibdeps (shlibs) and has
# the library cache refreshed (ldconfig trigger).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_QLOG_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/templates/deb/triggers)
set(CPACK_DEBIAN_QLOG_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "bubblewrap, iproute2")

include(CPack)
