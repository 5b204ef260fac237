# nimbari_library(NAME SOURCES src... [PUBLIC_LIBS lib...] [PRIVATE_LIBS lib...])
#
# One platform stand-in in two forms built from the same objects: NAME, a
# static library that the daemon, the tests and the simulator's programs carry
# inside themselves, and NAME_shared (file libNAME.so.MAJOR), the shared
# library that pcapwarden and libril_qlog load at run time, as they load the
# platform's own libraries on the device. LIBS name static stand-ins; the
# shared form links their shared forms.
#
# The shared forms are installed to the private folder MORVIK_PRIVATE_LIBDIR
# (component "platform"): they serve this system's programs only, which find
# them through a RUNPATH relative to themselves ($ORIGIN).
function(nimbari_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name}_objects OBJECT ${L_SOURCES})
  target_include_directories(${name}_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)

  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)

  add_library(${name}_shared SHARED $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name}_shared PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  set_target_properties(${name}_shared PROPERTIES
    OUTPUT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")

  foreach(lib IN LISTS L_PUBLIC_LIBS L_PRIVATE_LIBS)
    # The objects only need the headers (and usage requirements) of what they use.
    target_link_libraries(${name}_objects PRIVATE ${lib})
  endforeach()
  foreach(scope PUBLIC PRIVATE)
    foreach(lib IN LISTS L_${scope}_LIBS)
      target_link_libraries(${name} ${scope} ${lib})
      if(TARGET ${lib}_shared)
        target_link_libraries(${name}_shared ${scope} ${lib}_shared)
      else()
        target_link_libraries(${name}_shared ${scope} ${lib})
      endif()
    endforeach()
  endforeach()
  # In libril_qlog's export set: its CMake package names the libraries it
  # loads, though its users never link them.
  install(TARGETS ${name}_shared EXPORT ril_qlogTargets
    LIBRARY DESTINATION ${MORVIK_PRIVATE_LIBDIR} COMPONENT platform NAMELINK_SKIP)
endfunction()
