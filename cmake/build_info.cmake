# Writes build_info.cpp with the program's build identity; rewritten only when the
# commit changes, so an unchanged tree does not relink.
if(NOT COMMIT)
  execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=7 HEAD
                  OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT COMMIT MATCHES "^[0-9a-f]+$")
  set(COMMIT "0000000")
endif()
string(SUBSTRING "${COMMIT}0000000" 0 7 COMMIT)
set(text "// Generated at build time.\n#include \"app/build_info.h\"\nnamespace qov::app {\nconst char* const kBuildVersion = \"${VERSION}\";\nconst char* const kBuildDistribution = \"${DISTRIBUTION}\";\nconst char* const kBuildCommit = \"${COMMIT}\";\n}  // namespace qov::app\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
