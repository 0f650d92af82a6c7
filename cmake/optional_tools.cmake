# Parts of the build that need a tool beyond the compiler, CMake and Boost.
# A plain build (the demo's) goes on without such a part and says which one
# it left out; with ZOLVANE_REQUIRE_ALL_TOOLS (scripts/test sets it) a missing
# tool stops the configuration instead, so the whole suite never runs with a
# part quietly left out.
option(ZOLVANE_REQUIRE_ALL_TOOLS "Stop when a tool that a part of the build or the tests needs is missing" OFF)

# zolvane_tool_missing(PART TOOLS STEP): PART is left out, TOOLS are missing,
# `scripts/setup --for=STEP` installs them.
function(zolvane_tool_missing part tools step)
  set(text "${part}: no ${tools} (scripts/setup --for=${step} installs it)")
  if(ZOLVANE_REQUIRE_ALL_TOOLS)
    message(FATAL_ERROR "${text}")
  endif()
  message(STATUS "Left out, ${text}")
endfunction()
