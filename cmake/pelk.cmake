# pelk_reuse_pch(TARGET HOST): TARGET's sources take HOST's precompiled header.
function(pelk_reuse_pch target host)
  target_precompile_headers(${target} REUSE_FROM ${host})
  # GCC 12 takes libstdc++'s inlined string copies for overflows: false positives that its
  # system-header rule hides, except in headers that come precompiled.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                       -Wno-stringop-overread -Wno-restrict)
  endif()
endfunction()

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
    if(PELK_STD_PCH AND NOT name IN_LIST PELK_STD_PCH_SKIP)
      pelk_reuse_pch(${name} ${PELK_STD_PCH})
    endif()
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
    if(PELK_TEST_PCH)
      pelk_reuse_pch(${stem} ${PELK_TEST_PCH})
    endif()
    gtest_discover_tests(${stem} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "PELK_SOURCE_DIR=${CMAKE_SOURCE_DIR};PELK_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

# pelk_device_tool(NAME SOURCES...): a tool the end-to-end tests drive on the simulated device,
# linked with the engine and its kernel image, run against the simulator and its cuBLAS, with the
# GPU library and its kernels built before it.
function(pelk_device_tool name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE pelk_engine_lib)
  if(TARGET pelk_kernel_image)
    target_link_libraries(${name} PRIVATE pelk_kernel_image)
  endif()
  if(TARGET pelk_sim_cuda)
    set_target_properties(${name} PROPERTIES BUILD_RPATH ${PELK_SIM_DIR})
    add_dependencies(${name} pelk_sim_cuda)
    if(TARGET pelk_sim_cublas)
      add_dependencies(${name} pelk_sim_cublas)
    endif()
    if(TARGET pelk_kernel_image_sim)
      add_dependencies(${name} pelk_kernel_image_sim)
    endif()
  endif()
  if(TARGET pelk_gpu_cuda13)
    add_dependencies(${name} pelk_gpu_cuda13)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelk_model_tests_need_gpulib_kernels ${name})
  endif()
endfunction()
