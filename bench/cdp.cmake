# One page evaluation against a real headless Chromium (the DevTools round trip).
add_executable(cdp_bench cdp_bench.cpp)
target_link_libraries(cdp_bench PRIVATE grelkin_cdp_testing benchmark::benchmark)
kw_warnings(cdp_bench)
set_target_properties(cdp_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
