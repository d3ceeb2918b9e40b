# The version every program prints: the project version and the commit it was
# built from. The commit is read at build time (a commit made after configuring
# still shows), and the header is rewritten only when its text changes, so an
# unchanged commit recompiles nothing.
# Outside a git checkout the commit is "unknown".
find_package(Git QUIET)
set(_version_header ${PROJECT_BINARY_DIR}/generated/lumbrin_version.h)
add_custom_target(lumbrin_version_header
  COMMAND ${CMAKE_COMMAND} -DGIT=${GIT_EXECUTABLE} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DVERSION=${PROJECT_VERSION} -DOUTPUT=${_version_header}
          -P ${PROJECT_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${_version_header}
  COMMENT "Reading the commit for --version"
  VERBATIM)

# Header-only: #include "lumbrin_version.h" gives LUMBRIN_VERSION and LUMBRIN_COMMIT.
add_library(lumbrin_version INTERFACE)
target_include_directories(lumbrin_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
add_dependencies(lumbrin_version lumbrin_version_header)
