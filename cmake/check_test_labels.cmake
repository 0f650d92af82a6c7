# Fails when a test of the build tree in BUILD_DIR carries none of the layer
# labels in LAYERS (a ;-list): such a test would drop out of every run that
# picks layers. Run by ctest as `test_labels`.
string(REPLACE ";" "|" layers "${LAYERS}")
execute_process(COMMAND ${CTEST} -N -LE "^(${layers})$" WORKING_DIRECTORY ${BUILD_DIR}
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "ctest -N failed:\n${listing}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]*" unlabelled "${listing}")
if(unlabelled)
  string(REPLACE ";" "\n" unlabelled "${unlabelled}")
  message(FATAL_ERROR "tests without a layer label (one of ${LAYERS}; see cmake/test_labels.cmake):\n${unlabelled}")
endif()
if(NOT listing MATCHES "Total Tests: 0")
  message(FATAL_ERROR "unexpected listing from ctest -N:\n${listing}")
endif()
message(STATUS "every test carries one of the layer labels ${LAYERS}")
