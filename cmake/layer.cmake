# ravlo_layer(<target> <folder> [FOLDERS <subfolders>...] [DEPENDS <layers>...] [USES <layers>...])
#   One layer of the library: a static library of the .cpp files of <folder> (and of the FOLDERS below
#   it). Its headers are reachable as "<folder>/X.h" only by the targets that link it: each layer has an
#   include folder of its own in the build tree holding nothing but a link to its source folder, so an
#   include across the arrows of docs/architecture.md does not compile.
#   DEPENDS: the layers its headers include (whoever links it sees them too).
#   USES: the layers only its sources include.
function(ravlo_layer target folder)
  cmake_parse_arguments(L "" "" "FOLDERS;DEPENDS;USES" ${ARGN})
  set(sources)
  foreach(dir ${folder} ${L_FOLDERS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  set(stage ${CMAKE_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${stage})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${folder} ${stage}/${folder} SYMBOLIC)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${stage}>)
  # Assertions in its headers print the path below the source root, as everywhere else.
  target_compile_options(${target} PUBLIC $<BUILD_INTERFACE:-fmacro-prefix-map=${stage}/=>)
  target_link_libraries(${target} PUBLIC ${L_DEPENDS} ravlo_platform PRIVATE ${L_USES})
endfunction()
