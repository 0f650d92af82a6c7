# The hardening that Debian's dpkg-buildflags gives a package, on by default
# in the optimised builds: buffer-overflow checks of the C library's
# functions, stack protector and stack clash protection, control-flow
# protection, read-only relocations bound at start-up. The Debian package
# itself is built with dpkg-buildflags (scripts/package, build type None).
# Left out of the sanitizer build, whose checks overlap them, and of the
# Windows build.
option(ZOLVANE_HARDENING "Build the optimised build types with the distribution's hardening flags" ON)

if(ZOLVANE_HARDENING AND NOT ZOLVANE_SANITIZE AND NOT WIN32)
  set(optimised $<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>)
  # The compiler may define its own _FORTIFY_SOURCE: one definition, this one.
  add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>"
                      "$<${optimised}:-fstack-protector-strong;-fstack-clash-protection>"
                      "$<${optimised}:-Wformat;-Werror=format-security>")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
    add_compile_options("$<${optimised}:-fcf-protection>")
  endif()
  add_link_options("$<${optimised}:LINKER:-z,relro;LINKER:-z,now>")
endif()

# zolvane_hardening_quiet_unused_result(): the checked C library marks
# system() and freopen() as results to be used; the tests and benchmarks call
# them for their effect, which the next check looks at.
function(zolvane_hardening_quiet_unused_result)
  if(ZOLVANE_HARDENING AND NOT ZOLVANE_SANITIZE AND NOT WIN32)
    add_compile_options("$<${optimised}:-Wno-unused-result>")
  endif()
endfunction()
