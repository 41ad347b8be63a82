# The chat service's opening and first token per turn mode against the stand-in server, each
# beside its reference; bench/chat_service.sh runs it.
if(TARGET kw_app_window)
  add_executable(chat_service_bench chat_service_bench.cpp)
  target_link_libraries(chat_service_bench PRIVATE kw_app_window grelkin_standin)
  target_compile_definitions(chat_service_bench PRIVATE KW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  kw_warnings(chat_service_bench)
  set_target_properties(chat_service_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
