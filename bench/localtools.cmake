# Exports a large board through the local tools' table export; bench/localtools.sh times it and
# its peak memory against Python's csv module writing the same rows.
if(TARGET kw_localtools)
  add_executable(localtools_export localtools_export.cpp)
  target_link_libraries(localtools_export PRIVATE kw_localtools kw_net_httplib)
  kw_warnings(localtools_export)
  set_target_properties(localtools_export PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
