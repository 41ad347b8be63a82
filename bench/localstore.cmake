# Fills a store with N cells through the store API; bench/localstore.sh times it and the read-back
# through the headless command against the sqlite3 command-line tool doing the same work.
add_executable(localstore_fill localstore_fill.cpp)
target_link_libraries(localstore_fill PRIVATE kw_localstore)
kw_warnings(localstore_fill)
set_target_properties(localstore_fill PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
