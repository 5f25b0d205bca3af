# Desktop integration, installation and the Debian packages. Included at the end of the top-level
# CMakeLists.txt, so every target it refers to (ark, arkctl when it exists, the manual) is defined.
#
# Two install components, one Debian package each, so that a server installs no toolkit:
#   cli  -> hoardwell-cli: arkctl, ark-notify, their man pages, shell completions, the systemd units
#   gui  -> hoardwell:     the window program (installed as hoardwell), its man page, the manual, the
#                          desktop entry, icons and AppStream metainfo; depends on hoardwell-cli
# Debian 12 has its own package "ark" with /usr/bin/ark: no installed name may be one that a Debian
# package ships (scripts/package.sh checks it). The build tree keeps the names ark and arkctl.
include(GNUInstallDirs)
set(ARK_GUI_PACKAGE hoardwell)
set(ARK_CLI_PACKAGE hoardwell-cli)
set(ARK_GUI_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${ARK_GUI_PACKAGE})
set(ARK_CLI_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${ARK_CLI_PACKAGE})

# Desktop notifications go over the session bus through sd-bus (libsystemd, present on every
# systemd machine), so the engine, arkctl and the units' failure hook can all use them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(ark_platform PUBLIC PkgConfig::SYSTEMD)

# The failure hook of the scheduled units.
add_executable(ark-notify ${CMAKE_SOURCE_DIR}/src/notify_tool/main.cpp)
target_link_libraries(ark-notify PRIVATE ark_platform)
install(TARGETS ark-notify RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/hoardwell COMPONENT cli)
set(ARK_NOTIFY_PATH ${CMAKE_INSTALL_FULL_LIBEXECDIR}/hoardwell/ark-notify)

# ---- icons ----
# One drawing, packaging/com.corvan.ark.svg; the fixed sizes desktops look for are rendered from it
# at build time, so they never drift apart.
set(ARK_DESKTOP_ID com.corvan.ark)
set(ARK_ICON_SVG ${CMAKE_SOURCE_DIR}/packaging/${ARK_DESKTOP_ID}.svg)
set(ARK_ICON_SIZES 16 22 24 32 48 64 128 256)
find_program(ARK_RSVG_CONVERT rsvg-convert)
if(NOT ARK_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert (Debian package librsvg2-bin) renders the icons; scripts/setup.sh installs it")
endif()
set(ARK_ICON_PNGS)
foreach(size IN LISTS ARK_ICON_SIZES)
  set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${ARK_DESKTOP_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${ARK_RSVG_CONVERT} -w ${size} -h ${size} -o ${png}.part ${ARK_ICON_SVG}
    COMMAND ${CMAKE_COMMAND} -E rename ${png}.part ${png}
    DEPENDS ${ARK_ICON_SVG}
    COMMENT "Rendering the ${size}px icon"
    VERBATIM)
  list(APPEND ARK_ICON_PNGS ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT gui)
endforeach()
add_custom_target(ark_icons ALL DEPENDS ${ARK_ICON_PNGS})
install(FILES ${ARK_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)

# ---- desktop entry, AppStream metainfo, man pages, manual ----
configure_file(${CMAKE_SOURCE_DIR}/packaging/${ARK_DESKTOP_ID}.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/${ARK_DESKTOP_ID}.desktop @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/${ARK_DESKTOP_ID}.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/${ARK_DESKTOP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${ARK_DESKTOP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${ARK_DESKTOP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)

# Man pages and the changelog are installed compressed (gzip -n: no name or time in the header, so
# the same sources give the same package), as Debian's policy asks.
find_program(ARK_GZIP gzip REQUIRED)
function(ark_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${ARK_GZIP} -9nc ${source} > ${output}.part
    COMMAND ${CMAKE_COMMAND} -E rename ${output}.part ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${output}"
    VERBATIM)
endfunction()
set(ARK_COMPRESSED)
foreach(page hoardwell arkctl)
  ark_gzip(${CMAKE_SOURCE_DIR}/docs/${page}.1 ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  list(APPEND ARK_COMPRESSED ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
endforeach()
ark_gzip(${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
list(APPEND ARK_COMPRESSED ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_target(ark_compressed ALL DEPENDS ${ARK_COMPRESSED})
install(FILES ${CMAKE_BINARY_DIR}/man/hoardwell.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gui)
install(FILES ${CMAKE_BINARY_DIR}/man/arkctl.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
# Each package carries its copyright and changelog in its own documentation folder.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${ARK_GUI_DOCDIR} COMPONENT gui)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${ARK_CLI_DOCDIR} COMPONENT cli)
install(FILES "${ARK_MANUAL_PDF}" DESTINATION ${ARK_GUI_DOCDIR} COMPONENT gui)
# Help > Manual looks beside the program first, then here, relative to the program's folder.
file(RELATIVE_PATH ark_doc_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${ARK_GUI_DOCDIR})
target_compile_definitions(ark_ui PRIVATE ARK_DOC_FROM_BIN="${ark_doc_from_bin}")

# ---- shell completions for arkctl, where each shell looks for a package's own ----
install(FILES ${CMAKE_SOURCE_DIR}/packaging/completion/arkctl.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME arkctl COMPONENT cli)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/completion/_arkctl
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT cli)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/completion/arkctl.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d COMPONENT cli)

# ---- programs ----
# The window program is installed as hoardwell: the build tree keeps ark. A target of its own (the
# same main, linked again) lets the install strip it like every other program.
add_executable(hoardwell ${CMAKE_SOURCE_DIR}/src/ui/main.cpp)
target_link_libraries(hoardwell PRIVATE ark_ui)
add_dependencies(hoardwell ark_manual)
install(TARGETS hoardwell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
if(TARGET arkctl)
  install(TARGETS arkctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
endif()

# ---- systemd user units: daily backup, weekly check, both caught up after the machine was off ----
set(ARK_USER_UNIT_DIR lib/systemd/user)
foreach(unit ark-backup.service ark-check.service ark-compact.service ark-notify-failure@.service)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/${unit}.in ${CMAKE_BINARY_DIR}/packaging/systemd/${unit} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/systemd/${unit} DESTINATION ${ARK_USER_UNIT_DIR} COMPONENT cli)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/systemd/ark-backup.timer ${CMAKE_SOURCE_DIR}/packaging/systemd/ark-check.timer
              ${CMAKE_SOURCE_DIR}/packaging/systemd/ark-compact.timer
        DESTINATION ${ARK_USER_UNIT_DIR} COMPONENT cli)

# ---- the install layout, checked in a temporary DESTDIR ----
if(ARK_BUILD_TESTS)
  add_test(NAME install_layout COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check_install.sh ${CMAKE_BINARY_DIR}
                                       ${CMAKE_INSTALL_PREFIX} $<TARGET_EXISTS:arkctl>)
  set_tests_properties(install_layout PROPERTIES LABELS packaging ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()

# ---- Debian packages: cpack -G DEB in the build folder (scripts/package.sh) ----
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli gui)
set(CPACK_PACKAGE_NAME ${ARK_GUI_PACKAGE})
set(CPACK_PACKAGE_VENDOR Corvan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${ARK_CLI_PACKAGE})
set(CPACK_DEBIAN_GUI_PACKAGE_NAME ${ARK_GUI_PACKAGE})
# The window package depends on the command-line one of the same version (its units, its arkctl).
set(CPACK_COMPONENT_GUI_DEPENDS cli)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# Each description is one text: its first line is the synopsis, the rest the extended description
# (a CMake list here would put ";" between its lines in the control file).
set(CPACK_DEBIAN_CLI_DESCRIPTION "Backup into a store that keeps each content once (command line)
ARK (Hoardwell) copies every file of the listed source folders into a backup
store, usually on an external disk, where each distinct content is kept once
under the name of its MD5 digest, and an SQLite catalogue records every run.
.
This package holds arkctl, which creates stores, backs up, restores, checks
and maintains them from a terminal, a script or a server without a display,
with its manual page, shell completions and systemd user timers for
scheduled backups and store checks, and shows the runs as read-only folders
for any file manager (arkctl mount). It needs no graphical toolkit.")
set(CPACK_DEBIAN_GUI_DESCRIPTION "Backup into a store that keeps each content once (window)
ARK (Hoardwell) copies every file of the listed source folders into a backup
store, usually on an external disk, where each distinct content is kept once
under the name of its MD5 digest, and an SQLite catalogue records every run.
.
This package holds the window program hoardwell, where sources are listed,
backups made and files restored, with its manual, desktop entry and icons.")
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The packages install where the build was configured to (the units name the programs' full
# paths); scripts/package.sh configures it for /usr.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Corvan <support@example.invalid>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link, found by dpkg-shlibdeps, make the runtime dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "xdg-utils, qt6-wayland")
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "dbus-user-session")
# arkctl mount links libfuse 3 (a Depends through shlibdeps); a user other than root mounts through
# fusermount3, which only the fuse3 package brings.
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "fuse3")
set(CPACK_STRIP_FILES ON)
include(CPack)

# ---- the manual's pictures ----
# Taken from the real windows on the offscreen platform before the manual is rendered, into the
# folder beside the PDF where the manual's image links point. A sanitized build's windows run here
# too; the toolkit's own leaks at exit are not the program's, so leak reports are off for this step.
add_executable(make_screenshots ${CMAKE_SOURCE_DIR}/src/ui/tools/make_screenshots.cpp)
target_link_libraries(make_screenshots PRIVATE ark_ui)
set(ARK_SCREENSHOT_DIR ${ark_program_dir}/manual-images)
set(ARK_SCREENSHOTS)
foreach(name tab_backup tab_restore tab_configure restore_dialog)
  list(APPEND ARK_SCREENSHOTS ${ARK_SCREENSHOT_DIR}/${name}.png)
endforeach()
add_custom_command(
  OUTPUT ${ARK_SCREENSHOTS}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:make_screenshots> ${ARK_SCREENSHOT_DIR}
  DEPENDS make_screenshots
  COMMENT "Taking the manual's screenshots"
  VERBATIM)
add_custom_command(OUTPUT "${ARK_MANUAL_PDF}" APPEND DEPENDS ${ARK_SCREENSHOTS})
