# The HTTP request reader's and the reply text pipeline's fuzz targets, included by this folder's CMakeLists.txt when present:
#   ninja http_request_fuzz && ninja fuzz_http   (one minute)
set(engine ${PROJECT_SOURCE_DIR}/engine)
add_library(pelk_http_fuzzed STATIC ${engine}/server/http.cpp ${engine}/server/text.cpp ${engine}/server/page.cpp
                                    ${engine}/core/requests.cpp ${engine}/core/serve_stats.cpp
                                    ${engine}/server/monitor.cpp)
target_compile_options(pelk_http_fuzzed PRIVATE ${fuzz_flags})
target_link_libraries(pelk_http_fuzzed PUBLIC pelk_base pelk_tokenizer Threads::Threads)

add_executable(http_request_fuzz ${CMAKE_CURRENT_LIST_DIR}/http_request_fuzz.cpp)
target_compile_options(http_request_fuzz PRIVATE ${fuzz_flags})
target_link_options(http_request_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(http_request_fuzz PRIVATE pelk_http_fuzzed)

add_custom_target(fuzz_http
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_LIST_DIR}/corpus/http ${CMAKE_CURRENT_BINARY_DIR}/corpus/http
  COMMAND http_request_fuzz -max_total_time=${fuzz_seconds} -max_len=8192 -timeout=10 ${CMAKE_CURRENT_BINARY_DIR}/corpus/http
  DEPENDS http_request_fuzz
  USES_TERMINAL)

# The reply text pipeline (stop strings, thinking split):   ninja reply_text_fuzz && ninja fuzz_reply_text
add_library(pelk_conv_fuzzed STATIC ${engine}/chat/conv.cpp)
target_compile_options(pelk_conv_fuzzed PRIVATE ${fuzz_flags})
target_link_libraries(pelk_conv_fuzzed PUBLIC pelk_base pelk_tokenizer)
add_executable(reply_text_fuzz ${CMAKE_CURRENT_LIST_DIR}/reply_text_fuzz.cpp)
target_compile_options(reply_text_fuzz PRIVATE ${fuzz_flags})
target_link_options(reply_text_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(reply_text_fuzz PRIVATE pelk_conv_fuzzed)
add_custom_target(fuzz_reply_text
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/corpus/reply_text
  COMMAND reply_text_fuzz -max_total_time=${fuzz_seconds} -max_len=4096 ${CMAKE_CURRENT_BINARY_DIR}/corpus/reply_text
  DEPENDS reply_text_fuzz
  USES_TERMINAL)
