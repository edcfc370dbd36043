# Fuzz targets (QOV_FUZZ=ON, made by scripts/build.sh fuzz, run by scripts/fuzz.sh).
#
# The code is C++23 and needs libstdc++'s std::expected, which the packaged clang 14
# cannot compile, so -fsanitize=fuzzer is out of reach. g++ instruments instead: every
# basic block calls __sanitizer_cov_trace_pc and every comparison the trace-cmp hooks,
# which libFuzzer's driver (the packaged libFuzzer.a) already answers. libFuzzer refuses
# trace-pc itself, so its definition is weakened in a copy of the archive and ours
# (cmake/fuzz/coverage.cpp) turns each block into a hashed edge counter that libFuzzer
# reads as an inline 8-bit counter region.

find_file(QOV_LIBFUZZER_ARCHIVE libFuzzer.a
          PATHS /usr/lib/llvm-14/lib /usr/lib/llvm-15/lib /usr/lib/llvm-16/lib
          NO_DEFAULT_PATH)
if(NOT QOV_LIBFUZZER_ARCHIVE)
  message(FATAL_ERROR "QOV_FUZZ needs libFuzzer.a (Debian package libfuzzer-14-dev)")
endif()
find_program(QOV_OBJCOPY objcopy REQUIRED)

# Optimised a little, line tables only: the fuzzers are run, not debugged.
add_compile_options(-O1 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined
                    -fno-sanitize-recover=undefined -fsanitize-coverage=trace-pc,trace-cmp)
add_link_options(-fsanitize=address,undefined)

set(QOV_FUZZ_DRIVER ${CMAKE_BINARY_DIR}/libFuzzer-driver.a)
add_custom_command(
  OUTPUT ${QOV_FUZZ_DRIVER}
  COMMAND ${QOV_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${QOV_LIBFUZZER_ARCHIVE}
          ${QOV_FUZZ_DRIVER}
  DEPENDS ${QOV_LIBFUZZER_ARCHIVE}
  COMMENT "libFuzzer's driver without its trace-pc refusal")
add_custom_target(qov_fuzz_driver_archive DEPENDS ${QOV_FUZZ_DRIVER})

add_library(qov_fuzz_coverage STATIC ${CMAKE_SOURCE_DIR}/cmake/fuzz/coverage.cpp)
add_dependencies(qov_fuzz_coverage qov_fuzz_driver_archive)
# The loadable modules (qov-curl.so ...) link it too.
set_target_properties(qov_fuzz_coverage PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Every target made after this one is instrumented, so every one links the counters, the
# build-time tools too.
link_libraries(qov_fuzz_coverage)

add_custom_target(qov_fuzzers)

# qov_add_fuzzer(SOURCE LIBRARY [DEPS...]): SOURCE (a *_fuzz.cpp) is the target named after
# its file, in build/fuzz/fuzzers/; the seeds are in tests/fuzz/<name>/.
function(qov_add_fuzzer source library)
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name} PRIVATE ${library} ${ARGN} qov_fuzz_coverage ${QOV_FUZZ_DRIVER})
  target_compile_definitions(${name} PRIVATE QOV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(qov_fuzzers ${name})
endfunction()
