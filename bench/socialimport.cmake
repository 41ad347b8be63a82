# Generates a findings file and imports it into a generated board; bench/socialimport.sh times
# the import against jq reading the same file.
add_executable(socialimport_bench ${CMAKE_CURRENT_LIST_DIR}/socialimport_bench.cpp)
target_link_libraries(socialimport_bench PRIVATE kw_socialimport)
kw_warnings(socialimport_bench)
set_target_properties(socialimport_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
