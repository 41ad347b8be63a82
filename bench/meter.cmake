# A streamed turn through the model loop with and without the usage meter under its client.
add_executable(meter_bench meter_bench.cpp)
target_link_libraries(meter_bench PRIVATE kw_turn kw_llm_testing)
kw_warnings(meter_bench)
set_target_properties(meter_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
