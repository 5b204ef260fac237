# What `cmake --install` puts where, one component per package
# (cmake/MorvikPackaging.cmake):
#
#   manager       sbin/morvikmanager, morvikmanager(8)
#   pcapwarden    sbin/pcapwarden, pcapwarden(8)
#   platform      the platform stand-ins pcapwarden and libril_qlog load,
#                 in the private folder MORVIK_PRIVATE_LIBDIR
#   qlog          libril_qlog.so.MAJOR (the runtime library)
#   qlog-dev      its headers, the libril_qlog.so link, ril_qlog.pc, the CMake
#                 package ril_qlog (target ril_qlog::ril_qlog), libril_qlog(3)
#   tools         morvikctl and morvik-agent, the bash completion, morvikctl(1),
#                 morvik-agent(1)
#   sim           morvik-sim with the sample service program, morvik-sim(1)
#
# Every installed path is relative to the prefix, so a staged install
# (DESTDIR, or --prefix at install time) works anywhere. The target
# morvik_installed builds just what is installed (the packages need no tests).
include(CMakePackageConfigHelpers)

add_custom_target(morvik_installed)

set(MORVIK_MAN_DIR ${CMAKE_CURRENT_LIST_DIR}/../doc/man)

# morvik_gzip(SOURCE OUTPUT): OUTPUT is made as a gzip -9n copy of SOURCE
# (the form Debian keeps manual pages and changelogs in).
function(morvik_gzip source output)
  get_filename_component(dir ${output} DIRECTORY)
  get_filename_component(name ${output} NAME)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source}
    VERBATIM)
  string(MAKE_C_IDENTIFIER "gzip_${name}" target)
  add_custom_target(${target} ALL DEPENDS ${output})
  add_dependencies(morvik_installed ${target})
endfunction()

function(morvik_install_man page component)
  get_filename_component(section ${page} LAST_EXT)
  string(SUBSTRING ${section} 1 -1 section)
  morvik_gzip(${MORVIK_MAN_DIR}/${page} ${CMAKE_BINARY_DIR}/man/${page}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT ${component})
endfunction()

# The daemon and the capture tool.
install(TARGETS morvikmanager RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT manager)
morvik_install_man(morvikmanager.8 manager)
install(TARGETS pcapwarden RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT pcapwarden)
morvik_install_man(pcapwarden.8 pcapwarden)

# The radio log library: runtime, then what its users build against.
install(TARGETS ril_qlog EXPORT ril_qlogTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qlog NAMELINK_COMPONENT qlog-dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/qlog/include/qlog
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT qlog-dev)
install(EXPORT ril_qlogTargets NAMESPACE ril_qlog::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ril_qlog COMPONENT qlog-dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/templates/ril_qlogConfig.cmake.in
  ${CMAKE_BINARY_DIR}/ril_qlog/ril_qlogConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ril_qlog)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ril_qlog/ril_qlogConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ril_qlog/ril_qlogConfig.cmake
              ${CMAKE_BINARY_DIR}/ril_qlog/ril_qlogConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ril_qlog COMPONENT qlog-dev)
# pkg-config finds the prefix from the file's own place.
file(RELATIVE_PATH MORVIK_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" MORVIK_PC_TO_PREFIX "${MORVIK_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/ril_qlog.pc.in
  ${CMAKE_BINARY_DIR}/ril_qlog/ril_qlog.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ril_qlog/ril_qlog.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT qlog-dev)
morvik_install_man(libril_qlog.3 qlog-dev)

# The application processor's tools.
install(TARGETS morvikctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
if(TARGET morvik-agent)
  install(TARGETS morvik-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
install(FILES ${MORVIK_COMPLETION_FILE}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME morvikctl
  COMPONENT tools)
morvik_install_man(morvikctl.1 tools)
morvik_install_man(morvik-agent.1 tools)

# The simulated device. Installed, it finds the sample service program in
# $MORVIK_SAMPLE_SERVICE (see morvik-sim(1)).
# The installed runner carries the version (morvik-sim --version).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/morvik-sim)
file(READ ${PROJECT_SOURCE_DIR}/sim/morvik-sim runner)
string(REPLACE "readonly INSTALLED_VERSION=\"\"" "readonly INSTALLED_VERSION=\"${PROJECT_VERSION}\""
  runner "${runner}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/install/morvik-sim CONTENT "${runner}" @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/install/morvik-sim DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT sim)
install(TARGETS sample-service RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/morvik
  COMPONENT sim)
morvik_install_man(morvik-sim.1 sim)

add_dependencies(morvik_installed morvikmanager pcapwarden ril_qlog morvikctl
  morvikctl_completion sample-service nimbari_base_shared nimbari_log_shared nimbari_util_shared)
if(TARGET morvik-agent)
  add_dependencies(morvik_installed morvik-agent)
endif()
