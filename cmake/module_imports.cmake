# Writes OUTPUT, a linker script that names (EXTERN) every symbol of ours MODULE leaves
# undefined, so that the program linked with it carries each of them, and EXPORTS, the
# dynamic list of what the program must offer the module: those symbols and the ones of
# ours that both define (inline functions, typeinfo, vtables, templates), so that the
# module binds to the program's copy of each as it would to any shared library's. The
# program exports nothing else: a symbol table of every function it has would be read,
# and kept resident, by every library lookup the dynamic loader makes.
execute_process(COMMAND ${NM} -D --undefined-only --format=just-symbols ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the symbols ${MODULE} needs failed")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "listing the symbols ${MODULE} defines failed")
endif()
string(REGEX MATCHALL "[^\n]+" symbols "${symbols}")
string(REGEX MATCHALL "[^\n]+" defined "${defined}")
set(text "/* The program's symbols ${MODULE} binds to. */\n")
set(exports "/* The program's symbols ${MODULE} binds to or shares. */\n{\n")
foreach(s ${symbols})
  if(s MATCHES "3qov")
    string(APPEND text "EXTERN(${s})\n")
    string(APPEND exports "  ${s};\n")
  endif()
endforeach()
# Vague linkage: weak (W, V) and unique (u) definitions.
foreach(line ${defined})
  if(line MATCHES "^[0-9a-f]* [WVu] (.*3qov.*)$")
    string(APPEND exports "  ${CMAKE_MATCH_1};\n")
  endif()
endforeach()
string(APPEND exports "};\n")
# Rewritten only when they change, so that a rebuilt module relinks nothing needlessly.
foreach(pair "${OUTPUT}|text" "${EXPORTS}|exports")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 var)
  file(WRITE ${file}.new "${${var}}")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endforeach()
