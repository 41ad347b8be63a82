# Telegram collector and private column filler against the stand-in Telegram Web page in a real
# headless Chromium: a 10 000-member group (members per second, bridge calls per page, against
# the bare page calls), and the filler's own cost per row beside the collector's.
if(TARGET kw_social)
  add_executable(collectors_bench collectors_bench.cpp)
  target_link_libraries(collectors_bench PRIVATE kw_social grelkin_standin)
  kw_warnings(collectors_bench)
  set_target_properties(collectors_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                    ${PROJECT_BINARY_DIR}/bench)
endif()
