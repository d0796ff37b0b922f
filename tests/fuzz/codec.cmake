# The weight decoders' fuzz target, included by this folder's CMakeLists.txt when present:
#   ninja codec_fuzz && ninja fuzz_codec   (one minute)
add_library(pelk_codec_fuzzed STATIC ${PROJECT_SOURCE_DIR}/engine/packer/pack.cpp
                                     ${PROJECT_SOURCE_DIR}/engine/packer/codebook.cpp)
target_compile_options(pelk_codec_fuzzed PRIVATE ${fuzz_flags})
target_link_libraries(pelk_codec_fuzzed PUBLIC pelk_base)

add_executable(codec_fuzz ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp)
target_compile_options(codec_fuzz PRIVATE ${fuzz_flags})
target_link_options(codec_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(codec_fuzz PRIVATE pelk_codec_fuzzed)

add_custom_target(fuzz_codec
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/corpus/codec
  COMMAND codec_fuzz -max_total_time=${fuzz_seconds} -max_len=8192 ${CMAKE_CURRENT_BINARY_DIR}/corpus/codec
  DEPENDS codec_fuzz
  USES_TERMINAL)
