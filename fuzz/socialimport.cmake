# libFuzzer target for the findings import of socialimport. Included from fuzz/CMakeLists.txt
# (clang only, KELPWING_FUZZ=ON); uses its kw_fuzz_target helper when there is one.
if(COMMAND kw_fuzz_target)
  kw_fuzz_target(fuzz_socialimport ${CMAKE_CURRENT_LIST_DIR}/socialimport_fuzz.cpp)
else()
  add_executable(fuzz_socialimport ${CMAKE_CURRENT_LIST_DIR}/socialimport_fuzz.cpp)
  target_compile_options(fuzz_socialimport PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_socialimport PRIVATE -fsanitize=fuzzer,address,undefined)
  kw_warnings(fuzz_socialimport)
endif()
target_link_libraries(fuzz_socialimport PRIVATE kw_socialimport)
# Coverage for the code under test.
foreach(lib kw_socialimport grelkin_names grelkin_record grelkin_tg grelkin_ig grelkin_vk
            kw_localstore)
  target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endforeach()
set_target_properties(fuzz_socialimport PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
