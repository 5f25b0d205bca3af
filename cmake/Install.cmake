# Desktop integration, installation and the Debian package. Included at the end of the top-level
# CMakeLists.txt, so every target it refers to (ark, arkctl when it exists, the manual) is defined.
include(GNUInstallDirs)

# Desktop notifications go over the session bus through sd-bus (libsystemd, present on every
# systemd machine), so the engine, arkctl and the units' failure hook can all use them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(ark_platform PUBLIC PkgConfig::SYSTEMD)

# The failure hook of the scheduled units.
add_executable(ark-notify ${CMAKE_SOURCE_DIR}/src/notify_tool/main.cpp)
target_link_libraries(ark-notify PRIVATE ark_platform)
