# Every test runs inside the sandbox (private mount and network namespaces,
# tmpfs over the gateway's fixed paths); see tests/harness/sandbox.
set(SUITE_SANDBOX ${CMAKE_SOURCE_DIR}/tests/harness/sandbox)
# Test programs run through the sandbox also when their tests are listed at
# build time; the build tree is named to it there too, so that it stays
# visible (with the shared libraries the programs load) wherever it lies,
# such as under /tmp, which the sandbox replaces.
set(SUITE_EMULATOR ${CMAKE_COMMAND} -E env SUITE_BINARY_DIR=${CMAKE_BINARY_DIR} ${SUITE_SANDBOX})

# suite_add_gtest(<target> LABELS <label>...)
function(suite_add_gtest target)
  cmake_parse_arguments(A "" "" "LABELS" ${ARGN})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${SUITE_EMULATOR}")
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT 300
      # One variable per property: a list would be split on its way to the
      # discovery script.
      ENVIRONMENT "SUITE_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "SUITE_BINARY_DIR=set:${CMAKE_BINARY_DIR}")
endfunction()

# suite_add_script_test(<name> <script> LABELS <label>...)
function(suite_add_script_test name script)
  cmake_parse_arguments(A "" "" "LABELS" ${ARGN})
  add_test(NAME ${name} COMMAND ${SUITE_SANDBOX} ${script})
  # Exit status 77: the script could not run here and said why.
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 300 SKIP_RETURN_CODE 77
    ENVIRONMENT "SUITE_SOURCE_DIR=${CMAKE_SOURCE_DIR};SUITE_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
