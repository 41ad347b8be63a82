# Answer chunks from the scripted ACP agent (interop/acp_agent.mjs) through the session client.
add_executable(acp_bench acp_bench.cpp)
target_link_libraries(acp_bench PRIVATE kw_acp)
kw_warnings(acp_bench)
set_target_properties(acp_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
