# One MCP tool call straight to a loopback MCP server and through a chat's MCP host (both routes).
add_executable(mcphost_bench mcphost_bench.cpp)
target_link_libraries(mcphost_bench PRIVATE kw_chat_mcphost benchmark::benchmark)
kw_warnings(mcphost_bench)
set_target_properties(mcphost_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# An own-key turn's first token with every answer of the stand-in delayed (bench/firsttoken.sh).
if(TARGET kw_chat_localagent AND TARGET grelkin_standin)
  add_executable(firsttoken_bench firsttoken_bench.cpp)
  target_link_libraries(firsttoken_bench PRIVATE kw_chat_localagent grelkin_standin)
  target_compile_definitions(firsttoken_bench PRIVATE KW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  kw_warnings(firsttoken_bench)
  set_target_properties(firsttoken_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                    ${PROJECT_BINARY_DIR}/bench)
endif()

# The same call while local processes without the secret hold connections open (bench/mcphost_attack.sh).
add_executable(mcphost_attack mcphost_attack.cpp)
target_link_libraries(mcphost_attack PRIVATE kw_chat_mcphost)
kw_warnings(mcphost_attack)
set_target_properties(mcphost_attack PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
