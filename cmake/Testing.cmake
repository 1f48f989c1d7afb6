# Registers the GoogleTest binary <target> with CTest:
#
#   morvane_add_tests(<target> LABELS unit|e2e|slow
#                     [EACH_CASE] [SHARDS <n>] [SLOW <gtest filter>]
#                     [ARGS <argument>...] [TIMEOUT <seconds>] [RESOURCE_LOCK <name>]
#                     [COST <seconds>] [SLOW_COST <seconds>] [APART <source>...])
#
# A binary labelled unit runs as one CTest test (or as <n> tests that each run a share of the
# cases, GoogleTest's sharding), so CTest does not start a process per case; --gtest_brief
# keeps the output of a failure down to the failing cases. Any other binary gets one CTest test
# per case, listed when it is built, so cases that mostly wait on the simulator's ticks spread
# over the parallel jobs; EACH_CASE asks the same of a unit binary. A parameterised case is named
# by its parameter's name alone (NO_PRETTY_VALUES): the value's text that GoogleTest prints
# beside it has blanks, and CTest's file of measured times, which keeps a name up to its first
# blank, would not find the case again, so the case would always start as if it cost nothing.
#
# SLOW names the cases that wait out a real time limit: they leave the binary's own tests and
# become one test each, labelled slow. ARGS follow the GoogleTest flags on the command line (the
# built executables an end-to-end binary drives). TIMEOUT is per CTest test (defaults below).
# RESOURCE_LOCK keeps the tests that share a fixed resource (a fixed port, a fixed file) from
# running at the same time as each other.
#
# COST (for the binary's own tests) and SLOW_COST (for its SLOW cases) say about how long one
# test takes: CTest starts the costliest first, so that the few cases that run for minutes do
# not start last and hold up the end of a parallel run; after its first run CTest goes by the
# times it measured. By default a case labelled slow costs MORVANE_SLOW_COST, a unit binary (or
# one share of it) MORVANE_UNIT_COST and an end-to-end case nothing.
#
# The binary's sources compile in batches (MORVANE_UNITY_TESTS); APART names the sources whose
# file-local helpers share a name with another source's and so compile on their own.
set(MORVANE_UNIT_TIMEOUT 600 CACHE STRING "Seconds a unit test binary (or one share of it) may run")
set(MORVANE_CASE_TIMEOUT 600 CACHE STRING "Seconds one end-to-end case may run")
set(MORVANE_SLOW_TIMEOUT 1200 CACHE STRING "Seconds one case labelled slow may run")
# Every test takes one of CTest's -j slots, a unit binary too: CTest starts a test that fits in
# the free slots before one that does not, so a binary that asked for two waited while the
# end-to-end cases kept taking each slot freed, and the binaries all ran at the end, by
# themselves.
set(MORVANE_SLOW_COST 60 CACHE STRING "Cost of a case labelled slow, when COST does not give it")
set(MORVANE_UNIT_COST 20 CACHE STRING "Cost of a unit test binary, when COST does not give it")
option(MORVANE_UNITY_TESTS "Compile each test binary's sources in batches" ON)
set(MORVANE_UNITY_BATCH 8 CACHE STRING "Test sources per batch")

function(morvane_add_tests target)
  cmake_parse_arguments(T "EACH_CASE" "LABELS;SHARDS;SLOW;TIMEOUT;RESOURCE_LOCK;COST;SLOW_COST" "ARGS;APART"
    ${ARGN})
  if(T_UNPARSED_ARGUMENTS OR NOT T_LABELS)
    message(FATAL_ERROR "morvane_add_tests(${target}): LABELS is required; unknown: ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  set(each_case OFF)
  if(T_EACH_CASE OR NOT T_LABELS STREQUAL "unit")
    set(each_case ON)
  endif()
  if(each_case AND T_SHARDS GREATER 1)
    message(FATAL_ERROR "morvane_add_tests(${target}): SHARDS is for binaries run whole")
  endif()
  if(NOT T_TIMEOUT)
    if(T_LABELS STREQUAL "slow")
      set(T_TIMEOUT ${MORVANE_SLOW_TIMEOUT})
    elseif(each_case)
      set(T_TIMEOUT ${MORVANE_CASE_TIMEOUT})
    else()
      set(T_TIMEOUT ${MORVANE_UNIT_TIMEOUT})
    endif()
  endif()
  # The helpers every test shares (tests/support).
  target_link_libraries(${target} PRIVATE morvane_testing)
  # Test sources compile in batches: most of a test object's build is spent on the same
  # GoogleTest and library templates, which a batch instantiates once.
  if(MORVANE_UNITY_TESTS)
    # GoogleTest's headers open every batch: a source's `using namespace morvane;` would
    # otherwise make `testing` ambiguous inside the headers a later source includes.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${MORVANE_UNITY_BATCH}
      UNITY_BUILD_CODE_BEFORE_INCLUDE "#include <gmock/gmock.h>")
    if(T_APART)
      set_source_files_properties(${T_APART} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endif()

  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()

  set(slow_cost ${MORVANE_SLOW_COST})
  if(T_SLOW_COST)
    set(slow_cost ${T_SLOW_COST})
  endif()
  if(T_COST)
    set(cost ${T_COST})
  elseif(T_LABELS STREQUAL "slow")
    set(cost ${MORVANE_SLOW_COST})
  elseif(NOT each_case)
    set(cost ${MORVANE_UNIT_COST})
  else()
    set(cost 0)
  endif()

  set(filter "")
  if(T_SLOW)
    set(filter "-${T_SLOW}")
    gtest_discover_tests(${target}
      TEST_FILTER "${T_SLOW}"
      EXTRA_ARGS ${T_ARGS}
      NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS slow TIMEOUT ${MORVANE_SLOW_TIMEOUT} COST ${slow_cost} ${lock})
  endif()

  if(each_case)
    set(discover_filter)
    if(filter)
      set(discover_filter TEST_FILTER "${filter}")
    endif()
    gtest_discover_tests(${target}
      ${discover_filter}
      EXTRA_ARGS ${T_ARGS}
      NO_PRETTY_VALUES
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT} COST ${cost} ${lock})
    return()
  endif()

  set(command $<TARGET_FILE:${target}> --gtest_brief=1)
  if(filter)
    list(APPEND command "--gtest_filter=${filter}")
  endif()
  list(APPEND command ${T_ARGS})
  math(EXPR last "${T_SHARDS} - 1")
  foreach(index RANGE 0 ${last})
    set(name ${target})
    if(T_SHARDS GREATER 1)
      math(EXPR number "${index} + 1")
      set(name "${target}.${number}-of-${T_SHARDS}")
    endif()
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABELS} TIMEOUT ${T_TIMEOUT}
      COST ${cost} ${lock})
    if(T_SHARDS GREATER 1)
      set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
    endif()
  endforeach()
endfunction()
