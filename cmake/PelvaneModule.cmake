# One static library per module folder: every .cpp below the folder is part of it, so adding a file needs
# no edit here. Public headers are included by their path below the module's include root.
function(pelvane_module name dir)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.qrc)
  set(root ${dir}/..)
  if(ARG_INCLUDE_ROOT)
    set(root ${ARG_INCLUDE_ROOT})
  endif()
  if(sources)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${dir}/*.h)
    add_library(${name} STATIC ${sources} ${headers})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARG_LINK})
  else()
    # A module with no code yet still stands in the dependency graph.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_LINK})
  endif()
endfunction()

# A GoogleTest executable for one module, registered with CTest test by test.
#   DISPLAY    the tests need the virtual X desktop (make test starts it) and run one at a time there;
#              otherwise Qt runs offscreen, in parallel
#   EXCLUSIVE  the tests touch shared desktop state (global grabs, clipboard) even without DISPLAY
#   TIMEOUT    seconds a test may take, where one runs many real programs in turn (300 otherwise)
#   SERIAL     GoogleTest name patterns (Suite.Test, * and ? as in --gtest_filter) of the tests whose assertions
#              are real-time bounds: they run alone (RUN_SERIAL), not beside the rest of the suite
function(pelvane_test name)
  cmake_parse_arguments(ARG "DISPLAY;EXCLUSIVE" "TIMEOUT" "SOURCES;LINK;SERIAL" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pelvane_test_main pelvane_test_support ${ARG_LINK})
  # One variable at most: gtest_discover_tests cannot pass a list of them. The sanitizers slow a test
  # several times over, and a test's own timeout wins over ctest's --timeout.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(PELVANE_SANITIZE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(NOT ARG_DISPLAY)
    list(APPEND props ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  # Tests on the desktop share one screen, pointer, keyboard and clipboard: they never run beside each other.
  if(ARG_DISPLAY OR ARG_EXCLUSIVE)
    list(APPEND props RESOURCE_LOCK desktop)
  endif()
  if(NOT ARG_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    return()
  endif()
  # The program is listed twice, through complementary filters: the SERIAL tests with RUN_SERIAL, every other
  # one as usual, so each test is registered once.
  list(JOIN ARG_SERIAL ":" serial)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${serial}"
    PROPERTIES ${props})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${serial}"
    TEST_LIST ${name}_SERIAL_TESTS PROPERTIES ${props} RUN_SERIAL TRUE)
  # A pattern that no longer names a test (one renamed) would let that test run beside the others again:
  # ctest stops on it.
  set(check "if(EXISTS [=[$<TARGET_FILE:${name}>]=])\n")
  foreach(pattern ${ARG_SERIAL})
    # As a regular expression; of the characters in a test's name only '.' is special there.
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" "[^;]*" regex "${regex}")
    string(REPLACE "?" "[^;]" regex "${regex}")
    string(APPEND check "  if(NOT \"\${${name}_SERIAL_TESTS}\" MATCHES [=[(^|;)${regex}(;|$)]=])\n"
      "    message(FATAL_ERROR [=[${name}: no test matches the SERIAL pattern ${pattern}]=])\n  endif()\n")
  endforeach()
  string(APPEND check "endif()\n")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_serial_check.cmake CONTENT "${check}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_serial_check.cmake)
endfunction()

# A benchmark program run by `make bench`; built with everything else, so `make test` compiles it too.
function(pelvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Benchmarks)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  set_property(GLOBAL APPEND PROPERTY PELVANE_BENCHMARK_TARGETS ${name})
endfunction()
