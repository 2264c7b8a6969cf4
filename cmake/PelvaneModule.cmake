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
function(pelvane_test name)
  cmake_parse_arguments(ARG "DISPLAY;EXCLUSIVE" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE pelvane_test_main pelvane_test_support ${ARG_LINK})
  # One variable at most: gtest_discover_tests cannot pass a list of them.
  set(props TIMEOUT 300)
  if(NOT ARG_DISPLAY)
    list(APPEND props ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  # Tests on the desktop share one screen, pointer, keyboard and clipboard: they never run beside each other.
  if(ARG_DISPLAY OR ARG_EXCLUSIVE)
    list(APPEND props RESOURCE_LOCK desktop)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# A benchmark program run by `make bench`; built with everything else, so `make test` compiles it too.
function(pelvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/Benchmarks)
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  set_property(GLOBAL APPEND PROPERTY PELVANE_BENCHMARK_TARGETS ${name})
endfunction()
