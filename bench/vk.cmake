# VK client: SearchPeople for 10 people against a 100 000-member community served by the
# loopback stand-in of the VK method endpoint.
add_executable(vk_bench vk_bench.cpp)
target_link_libraries(vk_bench PRIVATE grelkin_vk benchmark::benchmark)
kw_warnings(vk_bench)
set_target_properties(vk_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
