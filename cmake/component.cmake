# Adds every .cpp of the calling folder (not below) to libravlo.
file(GLOB _ravlo_component_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
if(_ravlo_component_sources)
  target_sources(ravlo PRIVATE ${_ravlo_component_sources})
endif()
