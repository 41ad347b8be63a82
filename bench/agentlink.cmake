# The agent link's two measured paths: Statuses with the real agent programs, and an install of
# the companion tool from a loopback release; bench/agentlink.sh times them beside shell
# references (the four `mcp get` calls one after another; curl + sha256sum + tar -xzf).
add_executable(agentlink_bench agentlink_bench.cpp)
target_link_libraries(agentlink_bench PRIVATE kw_agentlink)
kw_warnings(agentlink_bench)
set_target_properties(agentlink_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
