# libFuzzer target for the findings reader of socialimport (clang only; see KELPWING_FUZZ).
add_executable(socialimport_fuzz ${CMAKE_CURRENT_LIST_DIR}/socialimport_fuzz.cpp)
target_link_libraries(socialimport_fuzz PRIVATE kw_socialimport)
target_compile_options(socialimport_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(socialimport_fuzz PRIVATE -fsanitize=fuzzer)
set_target_properties(socialimport_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
