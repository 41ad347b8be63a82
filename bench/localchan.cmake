# Per-call latency of a local tool through the local channel of the stand-in server, beside the
# same tool called in process; bench/localchan.sh prints the figures.
if(TARGET kw_chat)
  add_executable(localchan_latency localchan_latency.cpp)
  target_link_libraries(localchan_latency PRIVATE kw_chat)
  target_compile_definitions(localchan_latency PRIVATE KW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  kw_warnings(localchan_latency)
  set_target_properties(localchan_latency PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
