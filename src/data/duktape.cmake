# Duktape, compiled from the source the system's duktape-dev package ships,
# with our changes (duktape.patch, which says what they are and why) applied
# at build time to a copy in the build folder. The three files are copied
# together because duktape.c and duktape.h include their neighbours by
# quoted name, which would pick up the unpatched configuration next to the
# originals.
set(LUMBRIN_DUKTAPE_SOURCE_DIR "/usr/share/duktape" CACHE PATH "Folder holding duktape.c, duktape.h and duk_config.h")
find_program(LUMBRIN_PATCH_EXECUTABLE patch REQUIRED)
set(_duk_in "${LUMBRIN_DUKTAPE_SOURCE_DIR}")
set(_duk_out "${CMAKE_CURRENT_BINARY_DIR}/duktape")
set(_duk_patch "${CMAKE_CURRENT_SOURCE_DIR}/duktape.patch")
set(_duk_files duktape.c duktape.h duk_config.h)
set(_duk_inputs)
set(_duk_outputs)
foreach(_f IN LISTS _duk_files)
  if(NOT EXISTS "${_duk_in}/${_f}")
    message(FATAL_ERROR "Duktape source ${_duk_in}/${_f} not found (install duktape-dev)")
  endif()
  list(APPEND _duk_inputs "${_duk_in}/${_f}")
  list(APPEND _duk_outputs "${_duk_out}/${_f}")
endforeach()

# A fresh copy each time, so a changed patch never lands on a patched file.
# No fuzz: a Duktape whose text differs fails here and needs a look first.
add_custom_command(
  OUTPUT ${_duk_outputs}
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_duk_out}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${_duk_out}"
  COMMAND "${CMAKE_COMMAND}" -E copy ${_duk_inputs} "${_duk_out}"
  COMMAND "${LUMBRIN_PATCH_EXECUTABLE}" --batch --quiet --no-backup-if-mismatch -F0 -p1 -d "${_duk_out}"
          -i "${_duk_patch}"
  DEPENDS ${_duk_inputs} "${_duk_patch}"
  COMMENT "Patching Duktape sources"
  VERBATIM)
# The engine's own files include the patched duktape.h: they wait for it too.
add_custom_target(lumbrin_duktape_sources DEPENDS ${_duk_outputs})

# The hooks the patched source calls (script_hooks.cc) go into the same
# archive: a linker takes them from there whenever it takes the engine, while
# from lumbrin_data, which comes first on the link line and never calls them
# itself, it would not. Built with the project's warnings.
add_library(lumbrin_script_hooks OBJECT script_hooks.cc)
target_include_directories(lumbrin_script_hooks PRIVATE "${PROJECT_SOURCE_DIR}/src")
target_include_directories(lumbrin_script_hooks SYSTEM PRIVATE "${_duk_out}")
target_link_libraries(lumbrin_script_hooks PRIVATE lumbrin_warnings)
add_dependencies(lumbrin_script_hooks lumbrin_duktape_sources)

# Third-party code: built with its own flags, without the project's warnings.
add_library(lumbrin_duktape STATIC "${_duk_out}/duktape.c" $<TARGET_OBJECTS:lumbrin_script_hooks>)
add_dependencies(lumbrin_duktape lumbrin_duktape_sources)
target_include_directories(lumbrin_duktape SYSTEM PUBLIC "${_duk_out}")
set_target_properties(lumbrin_duktape PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
# Duktape does arithmetic on null pointers (offset zero) by design; that is
# no finding of ours, and it would stop every sanitized run at once.
target_compile_options(lumbrin_duktape PRIVATE -w -fno-sanitize=pointer-overflow)
target_link_libraries(lumbrin_duktape PUBLIC m)
