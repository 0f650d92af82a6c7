# Every test carries exactly one layer label, which says what it runs:
#   unit     a library's code inside the test process (the scripted chip, the
#            fake chip, the chip model through its bus)
#   chip     the real write program in the simulated chip, driven by a test
#            instead of the zolvane program (zolvane-sim's options, line and
#            terminal, the test client's frames, whole writes in simulated time)
#   e2e      the built zolvane as a program (alone, or into zolvane-sim unpaced)
#   paced    zolvane and zolvane-sim on a line paced in real time
#   windows  zolvane.exe under Wine
#   package  the installed tree, the Debian package, the manual pages
#   static   the sources and committed files (style, texts, images, labels)
#   fuzz     the fuzz targets (in the normal build, a replay of their corpora)
# A part label says whose code a test is about, where it is one part's:
# host (app/, srec/, channel/, writer/), target (the write program) or sim.
# `slow` marks every case that takes more than 5 s; it is given by name,
# after a look at ctest's timings (Testing/Temporary/CTestCostData.txt).
# The test `test_labels` fails when a test has no layer label.
set(ZOLVANE_TEST_LAYERS unit chip e2e paced windows package static fuzz)
set(ZOLVANE_TEST_PARTS host target sim)

function(zolvane_test_labels out layer part)
  if(NOT layer IN_LIST ZOLVANE_TEST_LAYERS)
    message(FATAL_ERROR "test layer '${layer}' is none of: ${ZOLVANE_TEST_LAYERS}")
  endif()
  if(part AND NOT part IN_LIST ZOLVANE_TEST_PARTS)
    message(FATAL_ERROR "test part '${part}' is none of: ${ZOLVANE_TEST_PARTS}")
  endif()
  set(${out} ${layer} ${part} ${ARGN} PARENT_SCOPE)
endfunction()

# zolvane_label_tests(LAYER <layer> [PART <part>] [LABELS <label>...]
#                     TESTS <test>... [SLOW <test>...])
# for tests made with add_test. A SLOW test is one of TESTS.
function(zolvane_label_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "LAYER;PART" "LABELS;TESTS;SLOW")
  zolvane_test_labels(labels "${arg_LAYER}" "${arg_PART}" ${arg_LABELS})
  foreach(test IN LISTS arg_TESTS)
    set_property(TEST ${test} APPEND PROPERTY LABELS ${labels})
  endforeach()
  foreach(test IN LISTS arg_SLOW)
    if(NOT test IN_LIST arg_TESTS)
      message(FATAL_ERROR "slow test '${test}' is not among: ${arg_TESTS}")
    endif()
    set_property(TEST ${test} APPEND PROPERTY LABELS slow)
  endforeach()
endfunction()

# zolvane_discover_tests(<target> LAYER <layer> [PART <part>] [LABELS <label>...]
#                        [SLOW <case>...] [PROPERTIES <name> <value>...]
#                        [DISCOVERY_TIMEOUT <seconds>])
# gtest_discover_tests with the labels set on every case the binary holds,
# so that a new case gets them without a word. A SLOW case is named as
# gtest names it (Suite.Case, Prefix/Suite.Case/Param); a name that the
# binary no longer holds makes a failing test of its own. PROPERTIES must
# not hold LABELS: gtest_discover_tests would split a list of them.
function(zolvane_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LAYER;PART;DISCOVERY_TIMEOUT" "LABELS;SLOW;PROPERTIES")
  zolvane_test_labels(labels "${arg_LAYER}" "${arg_PART}" ${arg_LABELS})
  if("LABELS" IN_LIST arg_PROPERTIES)
    message(FATAL_ERROR "zolvane_discover_tests(${target}): give the labels as LAYER, PART and LABELS")
  endif()
  set(discover_args TEST_LIST ${target}_TESTS)
  if(arg_PROPERTIES)
    list(APPEND discover_args PROPERTIES ${arg_PROPERTIES})
  endif()
  if(arg_DISCOVERY_TIMEOUT)
    list(APPEND discover_args DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
  endif()
  gtest_discover_tests(${target} ${discover_args})

  # Runs in ctest (old policies: no IN_LIST) after the discovered tests' own file (the include files
  # run in the order they were added), which leaves their names in
  # ${target}_TESTS.
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  string(JOIN "\n" slow_lines ${arg_SLOW})
  file(WRITE ${script} "set(labels [==[${labels}]==])
string(REPLACE \"\\n\" \";\" slow [==[${slow_lines}]==])
set(found \"\")
foreach(test IN LISTS ${target}_TESTS)
  # A parameterised case's name goes on with its parameter after \"  # \".
  string(REGEX REPLACE \"  # .*\" \"\" case \"\${test}\")
  set(test_labels \${labels})
  list(FIND slow \"\${case}\" at)
  if(at GREATER -1)
    list(APPEND test_labels slow)
    list(APPEND found \"\${case}\")
  endif()
  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${test_labels}\")
endforeach()
if(found)
  list(REMOVE_ITEM slow \${found})
endif()
if(slow)
  add_test(${target}_slow_cases_unknown \"${CMAKE_COMMAND}\" -E echo
           \"${target} holds no case named \${slow}: mend SLOW in ${CMAKE_CURRENT_LIST_FILE}\")
  set_tests_properties(${target}_slow_cases_unknown PROPERTIES LABELS static FAIL_REGULAR_EXPRESSION \"holds no case\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
