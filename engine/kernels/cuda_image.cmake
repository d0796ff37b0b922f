# Building CUDA sources into an embedded kernel image (nvcc) and into the simulator's CPU build (g++).
# Included by sim/ (so that every directory after it, gpulib/ too, can call pelk_cuda_image) and by
# engine/kernels/.
include_guard(GLOBAL)

# The compiler: the NVCC setting (cache or environment), else CUDA_HOME, else the PATH.
if(NOT PELK_NVCC)
  if(DEFINED NVCC)
    set(nvcc_hint ${NVCC})
  elseif(DEFINED ENV{NVCC})
    set(nvcc_hint $ENV{NVCC})
  elseif(DEFINED ENV{CUDA_HOME})
    set(nvcc_hint $ENV{CUDA_HOME}/bin/nvcc)
  endif()
  if(nvcc_hint AND EXISTS ${nvcc_hint})
    set(PELK_NVCC ${nvcc_hint} CACHE FILEPATH "the CUDA compiler of the kernel image")
  else()
    find_program(PELK_NVCC nvcc PATHS /usr/local/cuda/bin)
  endif()
endif()
if(NOT PELK_KERNEL_IMAGE)
  set(PELK_NVCC_USABLE OFF CACHE INTERNAL "")
elseif(PELK_NVCC)
  set(PELK_NVCC_USABLE ON CACHE INTERNAL "")
else()
  set(PELK_NVCC_USABLE OFF CACHE INTERNAL "")
  message(STATUS "nvcc not found: this build has no CUDA kernels (set NVCC or CUDA_HOME to build them)")
endif()

# pelk_cuda_image(NAME SYMBOL sym SOURCES ...): the fat binary ${NAME}.fatbin in this build folder,
# the object library NAME that embeds it as `sym` .. `sym_end`, and the CPU build NAME_sim.
function(pelk_cuda_image name)
  cmake_parse_arguments(ARG "" "SYMBOL" "SOURCES" ${ARGN})
  if(TARGET pelk_sim_cuda)
    pelk_sim_kernels(${name}_sim ${ARG_SOURCES})
    target_include_directories(${name}_sim PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/engine/kernels)
  endif()
  if(NOT PELK_NVCC_USABLE)
    return()
  endif()
  set(gencode)
  foreach(arch ${PELK_CUDA_ARCHS})
    list(APPEND gencode -gencode arch=compute_${arch},code=sm_${arch})
  endforeach()
  set(flags -std=c++17 -O3 -ccbin ${CMAKE_CXX_COMPILER} --threads 2 -Xcompiler -fPIC
      -I${CMAKE_CURRENT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/engine/kernels)
  set(objects)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir/${stem}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${PELK_NVCC} -dc ${gencode} ${flags} -MD -MF ${obj}.d -o ${obj} ${abs}
      DEPENDS ${abs} DEPFILE ${obj}.d
      COMMENT "nvcc ${stem}.cu for sm ${PELK_CUDA_ARCHS}" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(fatbin ${CMAKE_CURRENT_BINARY_DIR}/${name}.fatbin)
  add_custom_command(OUTPUT ${fatbin}
    COMMAND ${PELK_NVCC} -dlink -fatbin ${gencode} -compress-mode=size -o ${fatbin} ${objects}
    DEPENDS ${objects} COMMENT "kernel image ${name}.fatbin" VERBATIM)
  set(embed ${CMAKE_CURRENT_BINARY_DIR}/${name}_embed.cpp)
  file(GENERATE OUTPUT ${embed} CONTENT
"// The kernel image, embedded at build time.
__asm__(\".section .rodata.${ARG_SYMBOL},\\\"a\\\"\\n\"
        \".balign 64\\n\"
        \".globl ${ARG_SYMBOL}\\n${ARG_SYMBOL}:\\n\"
        \".incbin \\\"${fatbin}\\\"\\n\"
        \".globl ${ARG_SYMBOL}_end\\n${ARG_SYMBOL}_end:\\n\"
        \".previous\\n\");
")
  set_source_files_properties(${embed} PROPERTIES OBJECT_DEPENDS ${fatbin})
  add_library(${name} OBJECT ${embed})
  add_custom_target(${name}_fatbin DEPENDS ${fatbin})
  add_dependencies(${name} ${name}_fatbin)
endfunction()
