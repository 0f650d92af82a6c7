# Packs the Windows download: zolvane.exe, README.txt, LICENSE.txt and
# sample.mot, the texts with CR LF line ends so that Notepad shows them right.
#   cmake -DEXE=... [-DSTRIP=strip] -DREADME=... -DLICENSE=... -DSAMPLE=... -DSTAGE=dir -DOUTPUT=x.zip
#         -P make_windows_zip.cmake
foreach(var EXE README LICENSE SAMPLE STAGE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_windows_zip.cmake needs -D${var}=...")
  endif()
endforeach()

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY_FILE ${EXE} ${STAGE}/zolvane.exe)
if(STRIP)
  execute_process(COMMAND ${STRIP} ${STAGE}/zolvane.exe RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${STRIP} failed on zolvane.exe")
  endif()
endif()

function(copy_with_crlf from to)
  file(READ ${from} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${to} "${text}")
endfunction()
copy_with_crlf(${README} ${STAGE}/README.txt)
copy_with_crlf(${LICENSE} ${STAGE}/LICENSE.txt)
# The S-records as they are: zolvane reads LF and CR LF alike.
file(COPY_FILE ${SAMPLE} ${STAGE}/sample.mot)

file(REMOVE ${OUTPUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUTPUT} --format=zip zolvane.exe README.txt LICENSE.txt sample.mot
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not write ${OUTPUT}")
endif()
