# The model loop reading a long streamed answer, against curl reading the same stream.
add_executable(llm_bench llm_bench.cpp)
target_link_libraries(llm_bench PRIVATE kw_modelloop kw_llm_testing)
kw_warnings(llm_bench)
set_target_properties(llm_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
