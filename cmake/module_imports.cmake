# Writes OUTPUT, a linker script that names (EXTERN) every symbol of ours MODULE leaves
# undefined, so that the program linked with it carries each of them.
execute_process(COMMAND ${NM} -D --undefined-only --format=just-symbols ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the symbols ${MODULE} needs failed")
endif()
string(REGEX MATCHALL "[^\n]+" symbols "${symbols}")
set(text "/* The program's symbols ${MODULE} binds to. */\n")
foreach(s ${symbols})
  if(s MATCHES "3qov")
    string(APPEND text "EXTERN(${s})\n")
  endif()
endforeach()
# Rewritten only when it changes, so that a rebuilt module relinks nothing needlessly.
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
