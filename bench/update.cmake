# The updater's download and verification of a large release; bench/update.sh times it beside
# curl + sha256sum + openssl pkeyutl -verify on the same files.
add_executable(update_bench update_bench.cpp)
target_link_libraries(update_bench PRIVATE kw_update)
kw_warnings(update_bench)
set_target_properties(update_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
