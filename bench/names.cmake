# Person names: Confidence over a million (person, account) pairs, and the other hot calls.
add_executable(names_bench names_bench.cpp)
target_link_libraries(names_bench PRIVATE grelkin_names benchmark::benchmark)
kw_warnings(names_bench)
set_target_properties(names_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
