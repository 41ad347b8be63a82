# The model loop reading a long streamed answer, against curl reading the same stream.
# The client links only what it uses (--as-needed): the server's libraries are llm_serve's.
add_executable(llm_bench llm_bench.cpp)
target_link_libraries(llm_bench PRIVATE kw_modelloop)
target_link_options(llm_bench PRIVATE -Wl,--as-needed)
kw_warnings(llm_bench)
add_executable(llm_serve llm_serve.cpp)
target_link_libraries(llm_serve PRIVATE kw_llm_testing)
kw_warnings(llm_serve)
set_target_properties(llm_bench llm_serve PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                     ${PROJECT_BINARY_DIR}/bench)
