# The version every program prints with --version: one header generated from
# project(VERSION), used through the interface target Veld::Version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/veld_version.h.in
               ${PROJECT_BINARY_DIR}/generated/veld_version.h @ONLY)
add_library(veld_version_header INTERFACE)
target_include_directories(veld_version_header INTERFACE ${PROJECT_BINARY_DIR}/generated)
add_library(Veld::Version ALIAS veld_version_header)
