# Checks a linked program (the write program or the loader) and writes its
# size and stack report. Every address comes from the ELF's symbols, which
# the linker script takes from protocol/program_layout.h:
#   __load_address  where the boot firmware puts the image (the ELF's entry)
#   __run_address   where the image runs (the loader moves itself there)
#   __image_end     the end of the image where it runs
#   __bss_start, __bss_end  the zero-initialised area
#   __stack_top     the stack grows down from here ...
#   __stack_limit   ... and may reach down to here at most
# Fails when the entry is not ENTRY_SYMBOL at the load address, when the
# program carries initialised data, when it calls anything whose stack use is
# unknown, or when its deepest stack use passes the stack limit.
#
# -D NAME="write program" OBJDUMP=... ELF=... BIN=... REPORT=... CALLGRAPHS=a.ci,b.ci
#    ENTRY_SYMBOL=startUp MAIN=targetMain ASSEMBLY_FRAMES=crcBlock:0
cmake_minimum_required(VERSION 3.16)

# The entry routine's own stack use: it calls MAIN with jsr and keeps the
# return address in PR, pushing nothing.
set(entry_stack_use 0)
# Routines written in assembly with their stack use, as name:bytes (gcc knows
# only the C routines).
string(REPLACE "," ";" assembly_frames "${ASSEMBLY_FRAMES}")

function(fail text)
  message(FATAL_ERROR "${NAME} check: ${text}")
endfunction()

function(hex_to_number hex out)
  math(EXPR value "0x${hex}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

function(to_hex number out)
  math(EXPR hex "${number}" OUTPUT_FORMAT HEXADECIMAL)
  string(TOUPPER "${hex}" hex)
  string(REPLACE "0X" "0x" hex "${hex}")
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

# Entry, sections and the layout's symbols.
execute_process(COMMAND ${OBJDUMP} -f -h -t ${ELF} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  fail("objdump failed on ${ELF}")
endif()
foreach(symbol __load_address __run_address __image_end __bss_start __bss_end __stack_top __stack_limit)
  if(NOT dump MATCHES "\n([0-9a-fA-F]+) [^\n]* ${symbol}\n")
    fail("the linker script did not define ${symbol}")
  endif()
  hex_to_number(${CMAKE_MATCH_1} ${symbol})
endforeach()
to_hex(${__load_address} load_hex)
to_hex(${__run_address} run_hex)
to_hex(${__stack_top} stack_top_hex)
to_hex(${__stack_limit} stack_limit_hex)

if(NOT dump MATCHES "start address 0x([0-9a-fA-F]+)")
  fail("no start address in the ELF header")
endif()
hex_to_number(${CMAKE_MATCH_1} entry)
if(NOT entry EQUAL __load_address)
  fail("the entry point is not the load address ${load_hex}")
endif()
if(NOT dump MATCHES "\n([0-9a-fA-F]+) g +F [^\n]* ${ENTRY_SYMBOL}\n")
  fail("${ENTRY_SYMBOL} is not in the symbol table")
endif()
hex_to_number(${CMAKE_MATCH_1} entry_routine)
if(NOT entry_routine EQUAL __run_address)
  fail("${ENTRY_SYMBOL} is not the first instruction of the image")
endif()

set(section_sizes "")
foreach(section text data bss)
  if(dump MATCHES "\n +[0-9]+ \\.${section} +([0-9a-fA-F]+) +([0-9a-fA-F]+)")
    hex_to_number(${CMAKE_MATCH_1} size_${section})
  else()
    set(size_${section} 0)
  endif()
endforeach()
if(NOT size_data EQUAL 0)
  fail(".data holds ${size_data} bytes: all working data must live on the stack")
endif()

file(SIZE ${BIN} image_size)
math(EXPR image_end "${__run_address} + ${image_size}")
if(NOT image_end EQUAL __image_end)
  fail("the raw image (${image_size} bytes) does not end at __image_end")
endif()
to_hex(${image_end} image_end_hex)

# The call graph with each routine's frame size, from gcc's -fcallgraph-info=su.
set(routines "")
string(REPLACE "," ";" callgraphs "${CALLGRAPHS}")
foreach(graph ${callgraphs})
  file(STRINGS ${graph} lines)
  foreach(line ${lines})
    if(line MATCHES "^node: { title: \"([^\"]+)\" label: \"[^\"]*\\\\n([0-9]+) bytes \\(([a-z,]+)\\)\"")
      set(name ${CMAKE_MATCH_1})
      if(NOT CMAKE_MATCH_3 STREQUAL "static")
        fail("${name} has a stack use that is not static (${CMAKE_MATCH_3})")
      endif()
      set(frame_${name} ${CMAKE_MATCH_2})
      list(APPEND routines ${name})
    elseif(line MATCHES "^edge: { sourcename: \"([^\"]+)\" targetname: \"([^\"]+)\"")
      list(APPEND calls_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    endif()
  endforeach()
endforeach()

foreach(entry ${assembly_frames})
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 bytes)
  set(frame_${name} ${bytes})
  list(APPEND routines ${name})
endforeach()

# Deepest stack use of a routine and everything it calls; the graph has no cycles.
function(deepest name level)
  if(DEFINED deepest_${name})
    return()
  endif()
  if(NOT DEFINED frame_${name})
    fail("the program calls ${name}, whose stack use is unknown (a library helper or an indirect call)")
  endif()
  if(level GREATER 30)
    fail("the call graph is recursive at ${name}")
  endif()
  math(EXPR next_level "${level} + 1")
  set(best 0)
  set(best_chain "")
  if(DEFINED calls_${name})
    list(REMOVE_DUPLICATES calls_${name})
    foreach(callee ${calls_${name}})
      deepest(${callee} ${next_level})
      if(deepest_${callee} GREATER best)
        set(best ${deepest_${callee}})
        set(best_chain " -> ${chain_${callee}}")
      endif()
    endforeach()
  endif()
  math(EXPR total "${frame_${name}} + ${best}")
  set(deepest_${name} ${total} PARENT_SCOPE)
  set(chain_${name} "${name}${best_chain}" PARENT_SCOPE)
  # Memoised results of the callees are passed up too.
  foreach(routine ${routines})
    if(DEFINED deepest_${routine})
      set(deepest_${routine} ${deepest_${routine}} PARENT_SCOPE)
      set(chain_${routine} "${chain_${routine}}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

deepest(${MAIN} 0)
math(EXPR stack_use "${entry_stack_use} + ${deepest_${MAIN}}")
# The stack may reach down to its limit, and never into the image or its
# zero-initialised area when they lie below the stack top.
set(floor ${__stack_limit})
foreach(end ${image_end} ${__bss_end})
  if(end GREATER floor AND NOT end GREATER __stack_top)
    set(floor ${end})
  endif()
endforeach()
math(EXPR room "${__stack_top} - ${floor}")
math(EXPR lowest_stack "${__stack_top} - ${stack_use}")
math(EXPR spare "${room} - ${stack_use}")
to_hex(${lowest_stack} lowest_hex)

set(frames "")
list(SORT routines)
foreach(routine ${routines})
  string(APPEND frames "  ${routine}: ${frame_${routine}}\n")
endforeach()

if(__run_address EQUAL __load_address)
  set(place "from ${run_hex} to ${image_end_hex} (exclusive)")
else()
  set(place "loaded at ${load_hex}, run from ${run_hex} to ${image_end_hex} (exclusive)")
endif()
if(MAIN STREQUAL ENTRY_SYMBOL)
  set(chain "${chain_${MAIN}}")
else()
  set(chain "${ENTRY_SYMBOL} -> ${chain_${MAIN}}")
endif()
set(text "${NAME}: ${image_size} bytes ${place}
.text ${size_text} bytes, .data ${size_data} bytes, .bss ${size_bss} bytes
deepest stack: ${chain}: ${stack_use} bytes
stack from ${stack_top_hex} down to ${lowest_hex}; ${room} bytes for it, ${spare} spare
frame sizes in bytes:
${frames}")
file(WRITE ${REPORT} "${text}")
message(STATUS "${text}")

if(spare LESS 0)
  fail("the deepest stack use (${stack_use} bytes) passes the ${room} bytes below ${stack_top_hex}")
endif()
