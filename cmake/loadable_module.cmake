# qov_loadable_module(TARGET FILE name LOADER lib SOURCES ... [LIBS ...]): a module of the
# program (see src/base/module.h), written as FILE beside the program. It links only LIBS
# (what it wraps, such as gRPC or libcurl), never our own libraries: it binds at load time
# to the program's symbols. So that those are there, every executable linking LOADER (the
# library whose code opens the module) exports them (and only them) and is linked with a script
# naming every program symbol the module needs, which pulls their objects out of the
# static libraries even where the executable itself never calls them. LOADER's users
# build the module too.
function(qov_loadable_module target)
  cmake_parse_arguments(M "" "FILE;LOADER" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${M_SOURCES})
  target_link_libraries(${target} PRIVATE ${M_LIBS})
  get_filename_component(stem ${M_FILE} NAME_WLE)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${stem} SUFFIX ".so"
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  set(imports ${CMAKE_CURRENT_BINARY_DIR}/${stem}.imports.ld)
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${stem}.exports.list)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:${target}> -DOUTPUT=${imports}
            -DEXPORTS=${exports} -P ${CMAKE_SOURCE_DIR}/cmake/module_imports.cmake
    BYPRODUCTS ${imports} ${exports}
    VERBATIM)
  target_link_options(${M_LOADER} INTERFACE LINKER:--dynamic-list=${exports} ${imports})
  set_property(TARGET ${M_LOADER} APPEND PROPERTY INTERFACE_LINK_DEPENDS ${imports} ${exports})
  add_dependencies(${M_LOADER} ${target})
endfunction()
