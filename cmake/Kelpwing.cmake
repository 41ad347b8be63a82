# kw_package(<target>
#   SOURCES <files...>          library sources (headers may be listed too)
#   DEPS <targets...>           public link dependencies
#   TESTS <files...>            GoogleTest sources, built into <target>_test
#   TEST_DEPS <targets...>      extra libraries for the test binary
#   LABEL <name>)               CTest label; defaults to the folder name
#
# One folder is one package, one namespace and one static library. Tests live beside the code
# and are registered with CTest under the package's label (ctest -L <label>).
function(kw_package target)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  if(NOT A_LABEL)
    get_filename_component(A_LABEL ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  endif()
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${A_DEPS})
  kw_warnings(${target})
  if(A_TESTS)
    add_executable(${target}_test ${A_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${A_TEST_DEPS} GTest::gmock_main)
    kw_warnings(${target}_test)
    set(props LABELS ${A_LABEL})
    if(KELPWING_SANITIZE MATCHES "thread")
      # Races inside uninstrumented system libraries are not reported (cmake/tsan.supp); the
      # options of the run (TSAN_OPTIONS) are kept.
      list(APPEND props ENVIRONMENT_MODIFICATION
        "TSAN_OPTIONS=string_append::suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
    endif()
    gtest_discover_tests(${target}_test
      PROPERTIES ${props}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

function(kw_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
  if(KELPWING_SANITIZE)
    # g++ 12 reports uninitialised reads inside the standard library (std::function in
    # std::regex) that only the sanitizer instrumentation makes it see.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(KELPWING_SANITIZE MATCHES "thread")
    # Boost.Asio uses std::atomic_thread_fence, which ThreadSanitizer does not model; g++ warns
    # about it in every file that includes Asio.
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()

# kw_position_independent(<target>): builds the target and every package library it links,
# directly or not, as position-independent code, so they can go into a shared module (the window
# module of src/app). Runs when the whole project is read (the packages are defined by then).
function(kw_position_independent target)
  # A deferred call reads its arguments when it runs: EVAL puts the target's name in now.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _kw_position_independent [[${target}]])")
endfunction()

function(_kw_position_independent target)
  get_target_property(done ${target} _KW_PIC_DONE)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES _KW_PIC_DONE ON)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  get_target_property(deps ${target} LINK_LIBRARIES)
  foreach(dep IN LISTS deps)
    if(TARGET ${dep})
      get_target_property(imported ${dep} IMPORTED)
      if(NOT imported)
        _kw_position_independent(${dep})
      endif()
    endif()
  endforeach()
endfunction()

# kw_module(<target> <output name> <entry source> <package library>): a shared module the
# executable opens with dlopen when it first needs it (platform/module.h), built beside the
# executable. Only the module's entry is exported; the packages linked in stay private to it.
function(kw_module target output_name source package)
  kw_position_independent(${package})
  add_library(${target} MODULE ${source})
  target_link_libraries(${target} PRIVATE ${package})
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  # A fuzz build's sanitizer runtime is linked into the fuzz target that loads the module.
  if(NOT KELPWING_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  kw_warnings(${target})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${output_name}
    CXX_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
