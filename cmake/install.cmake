# Installs libravlo, the host layer it runs on and the headers an embedder includes, with a CMake package
# (find_package(ravlo): the target ravlo::ravlo) and a pkg-config file (ravlo.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RAVLO_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/ravlo)
set_target_properties(ravlo_platform PROPERTIES VERSION 1 SOVERSION 1)
set_target_properties(ravlo PROPERTIES VERSION 1 SOVERSION 1)
install(TARGETS ravlo ravlo_platform EXPORT ravloTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES interface/RavloTypes.h interface/RavloWrapper.h interface/RavloWrapperListener.h
  DESTINATION ${RAVLO_INCLUDE_DIR}/interface)
install(FILES base/PipelineTypes.h DESTINATION ${RAVLO_INCLUDE_DIR}/base)
# The facade's signatures use the host layer's types (sp, Parcel, Surface, AudioPlaybackRate).
install(DIRECTORY platform/ DESTINATION ${RAVLO_INCLUDE_DIR}/platform FILES_MATCHING PATTERN "*.h")

set(RAVLO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ravlo)
install(EXPORT ravloTargets NAMESPACE ravlo:: DESTINATION ${RAVLO_CMAKE_DIR})
configure_package_config_file(cmake/ravloConfig.cmake.in ${CMAKE_BINARY_DIR}/ravloConfig.cmake
  INSTALL_DESTINATION ${RAVLO_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ravloConfigVersion.cmake VERSION 1.0
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ravloConfig.cmake ${CMAKE_BINARY_DIR}/ravloConfigVersion.cmake
  DESTINATION ${RAVLO_CMAKE_DIR})

file(RELATIVE_PATH RAVLO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/ravlo.pc.in ${CMAKE_BINARY_DIR}/ravlo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/ravlo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
