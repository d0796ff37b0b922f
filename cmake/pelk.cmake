# pelk_library(NAME DIR [LIBS ...]): a static library of every .cpp directly in DIR.
# Adding a source file needs no edit here; the glob is re-checked at build time.
function(pelk_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# pelk_gtests(DIR LIBS ...): one test program per *_test.cpp in DIR, each linked with LIBS.
function(pelk_gtests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem} ${src})
    target_link_libraries(${stem} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${stem} PRIVATE
      PELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${stem} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "PELK_SOURCE_DIR=${CMAKE_SOURCE_DIR};PELK_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
