# VK client: SearchPeople for 10 people against a 100 000-member community served by the
# loopback stand-in of the VK method endpoint.
add_executable(vk_bench vk_bench.cpp)
target_link_libraries(vk_bench PRIVATE grelkin_vk kw_net_httplib benchmark::benchmark)
kw_warnings(vk_bench)
set_target_properties(vk_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)

# Peak memory of the member search, page by page against the whole list (bench/vk.sh).
add_executable(vk_memory vk_memory.cpp)
target_link_libraries(vk_memory PRIVATE grelkin_vk kw_net_httplib)
kw_warnings(vk_memory)
set_target_properties(vk_memory PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
