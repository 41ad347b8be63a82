# One MCP tool call straight to a loopback MCP server and through a chat's MCP host (both routes).
add_executable(mcphost_bench mcphost_bench.cpp)
target_link_libraries(mcphost_bench PRIVATE kw_chat_mcphost benchmark::benchmark)
kw_warnings(mcphost_bench)
set_target_properties(mcphost_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
