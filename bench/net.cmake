# Transport throughput and request cost against a loopback server.
add_executable(net_bench net_bench.cpp)
target_link_libraries(net_bench PRIVATE kw_net kw_net_httplib benchmark::benchmark)
kw_warnings(net_bench)
set_target_properties(net_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
