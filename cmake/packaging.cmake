# Install rules, packages and release builds; included at the end of
# CMakeLists.txt.
#
# Every build gets the install rules (the tool, its manual page, the
# license and the changelog) and the package metadata. A package build
# (RGBX2BMP_PACKAGE=ON: the `package` preset, or `cmake --preset package
# --toolchain cmake/toolchain-TARGET.cmake` for another target) adds to a
# plain release build exactly what the blocks under `if(RGBX2BMP_PACKAGE)`
# below say, and nothing else is set for it anywhere:
#   - the packaged binary hardened as Debian's dpkg-buildflags
#     (hardening=+all) does it, the C library shared and the C++ runtime and
#     libgcc linked in, its Depends/Requires computed;
#   - the static build beside it as rgbx2bmp-VERSION-linux-ARCH.tar.gz;
#   - no build path in any binary, and SOURCE_DATE_EPOCH (the last commit's
#     time) for every time stamp, so that two builds give the same bytes.
# `cpack` in the build directory then writes the .deb, the .rpm and the
# tarball (the zip on Windows).

include(${CMAKE_CURRENT_LIST_DIR}/changelog.cmake)

# Who built the packages and where the project lives are the builder's to
# say, as cache variables (the README's "Packages"). The default maintainer
# says that nobody did: a local build, at an address that cannot exist (the
# reserved .invalid domain); the default home page is none (no Homepage
# field, no URL tag).
set(RGBX2BMP_MAINTAINER "Local build <nobody@local.invalid>" CACHE STRING
    "The packages' Maintainer (.deb), Packager (.rpm) and changelog signature, as \"Name <address>\"")
set(RGBX2BMP_HOMEPAGE "" CACHE STRING
    "The packages' Homepage (.deb) and URL (.rpm), an https:// or http:// address; empty: none")
if(NOT RGBX2BMP_MAINTAINER MATCHES "^[^<>@\n]*[^<>@ \n] <[^<>@ \n]+@[^<>@ \n]+\\.[^<>@ \n]+>$")
    message(FATAL_ERROR "RGBX2BMP_MAINTAINER is \"${RGBX2BMP_MAINTAINER}\": it must be a name and an address, as \"Name <user@example.org>\"")
endif()
if(NOT RGBX2BMP_HOMEPAGE STREQUAL "" AND NOT RGBX2BMP_HOMEPAGE MATCHES "^https?://[^ \n]+$")
    message(FATAL_ERROR "RGBX2BMP_HOMEPAGE is \"${RGBX2BMP_HOMEPAGE}\": it must be an https:// or http:// address, or empty")
endif()
set(rgbx2bmp_maintainer "${RGBX2BMP_MAINTAINER}")
set(rgbx2bmp_homepage "${RGBX2BMP_HOMEPAGE}")
set(rgbx2bmp_summary "Convert raw 32-bit RGBX images to 24-bit BMP files")
# One paragraph, lines of at most 72 characters: both formats show it as it is.
set(rgbx2bmp_description "rgbx2bmp converts a raw image with no header, of 4-byte pixels (red,
green, blue, one ignored byte; top row first), into an uncompressed
24-bit BMP file beside it, exact to the byte. It is made for scripts
and pipelines over camera, frame buffer and render dumps: one frame per
run, nothing printed on success, quick to start; a failed run leaves no
partial output and an earlier one as it was.")

# ---- the time of every time stamp ------------------------------------------------

# The changelog, in both packages' formats; its newest release's date is
# the last resort for the time stamps.
set(rgbx2bmp_deb_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog)
set(rgbx2bmp_rpm_changelog ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog)
rgbx2bmp_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${rgbx2bmp_deb_changelog} ${rgbx2bmp_rpm_changelog}
    "${rgbx2bmp_maintainer}" ${PROJECT_VERSION} rgbx2bmp_changelog_epoch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)

# SOURCE_DATE_EPOCH as given, else the last commit's time, else the newest
# release's date. Taken when configuring; cpack gets it too.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(RGBX2BMP_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
    find_package(Git QUIET)
    if(GIT_FOUND)
        execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE RGBX2BMP_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE git_failed ERROR_QUIET)
        if(git_failed)
            set(RGBX2BMP_SOURCE_DATE_EPOCH "")
        endif()
    endif()
    if(NOT RGBX2BMP_SOURCE_DATE_EPOCH)
        set(RGBX2BMP_SOURCE_DATE_EPOCH ${rgbx2bmp_changelog_epoch})
    endif()
endif()

# ---- what a package build adds ---------------------------------------------------

if(RGBX2BMP_PACKAGE)
    # CI checks each object's flags against Debian's set (compile_commands.json).
    set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
    set_target_properties(rgbx2bmp_core rgbx2bmp PROPERTIES EXPORT_COMPILE_COMMANDS ON)
    # No build path in any object: sources and generated files by relative names.
    set(rgbx2bmp_reproducible
        -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
        -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
    if(WIN32)
        # The PE header's link time stamp.
        target_link_options(rgbx2bmp PRIVATE -Wl,--no-insert-timestamp)
    else()
        # Debian's hardening, dpkg-buildflags with hardening=+all: bookworm's
        # dpkg 1.21 lists the first line; 1.22 adds stack-clash protection
        # and, on amd64 and arm64, the control-flow protection below (here
        # on i686 too, which has it).
        set(rgbx2bmp_hardening
            -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security
            -fstack-clash-protection)
        if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
            list(APPEND rgbx2bmp_hardening -fcf-protection)          # Intel CET
        elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
            list(APPEND rgbx2bmp_hardening -mbranch-protection=standard)  # BTI and PAC
        endif()
        # PIE, everything relocated at start-up and then read-only.
        set(rgbx2bmp_hardening_link -pie -Wl,-z,relro -Wl,-z,now
            # The C library shared, so that its security updates reach the
            # tool; the C++ runtime and libgcc linked in, for start-up time.
            -static-libstdc++ -static-libgcc)
        set_target_properties(rgbx2bmp_core rgbx2bmp PROPERTIES POSITION_INDEPENDENT_CODE ON)
        foreach(target rgbx2bmp_core rgbx2bmp)
            target_compile_options(${target} PRIVATE ${rgbx2bmp_hardening})
        endforeach()
        target_link_options(rgbx2bmp PRIVATE ${rgbx2bmp_hardening_link})
        # A toolchain's -static for its test programs (the i686 one) is not
        # for the packaged binary; a package build has no tests.
        string(REGEX REPLACE "(^| )-static( |$)" " " CMAKE_EXE_LINKER_FLAGS "${CMAKE_EXE_LINKER_FLAGS}")

        # The portable binary: the same objects, linked statically.
        add_executable(rgbx2bmp_portable src/main.cpp)
        target_link_libraries(rgbx2bmp_portable PRIVATE rgbx2bmp_core)
        target_compile_options(rgbx2bmp_portable PRIVATE ${rgbx2bmp_hardening})
        target_link_options(rgbx2bmp_portable PRIVATE -static)
        set_target_properties(rgbx2bmp_portable PROPERTIES
            OUTPUT_NAME rgbx2bmp RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/portable)
    endif()
    foreach(target rgbx2bmp_core rgbx2bmp rgbx2bmp_portable)
        if(TARGET ${target})
            target_compile_options(${target} PRIVATE ${rgbx2bmp_reproducible})
        endif()
    endforeach()
endif()

# ---- what every package says ------------------------------------------------------

# Modes of installed directories as for files: not the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Read by cpack for each generator: the time stamps, and which parts go
# into which package (cmake/CPackOptions.cmake.in, its generator
# expressions evaluated at generation time).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackOptions.cmake)
function(rgbx2bmp_cpack_options)
    set(project_dir "${CMAKE_CURRENT_BINARY_DIR};${PROJECT_NAME}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackOptions.cmake.in CPackOptions.cmake.in @ONLY)
    file(GENERATE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
        INPUT ${CMAKE_CURRENT_BINARY_DIR}/CPackOptions.cmake.in)
endfunction()
set(CPACK_PACKAGE_NAME rgbx2bmp)
set(CPACK_PACKAGE_VENDOR "The rgbx2bmp developers")
set(CPACK_PACKAGE_CONTACT "${rgbx2bmp_maintainer}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${rgbx2bmp_homepage}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${rgbx2bmp_summary}")
set(CPACK_PACKAGE_DESCRIPTION "${rgbx2bmp_description}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

# The notes the README links to (doc/), shipped beside it in the zip and the
# tarball.
set(rgbx2bmp_notes doc/saving.md doc/windows.md doc/development.md)

# Windows: the zip (cpack -G ZIP): the program, the README, its notes and the
# license.
if(WIN32)
    install(TARGETS rgbx2bmp RUNTIME DESTINATION .)
    install(FILES README.md LICENSE DESTINATION .)
    install(FILES ${rgbx2bmp_notes} DESTINATION doc)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86_64)
    rgbx2bmp_cpack_options()
    include(CPack)
    return()
endif()

# ---- Linux and other POSIX systems: the install rules ---------------------------

# The tools each build needs besides the compiler, each named with the
# Debian package that has it (the README's "Packages" lists them): gzip for
# the manual page and the changelog; for a package build dpkg-shlibdeps for
# the .deb's Depends, and rpmbuild and file for the .rpm, which is left out
# without rpmbuild.
find_program(GZIP_PROGRAM gzip)
if(NOT GZIP_PROGRAM)
    message(FATAL_ERROR "the manual page and the changelog need gzip (Debian: apt-get install gzip)")
endif()
set(rgbx2bmp_rpm OFF)
if(RGBX2BMP_PACKAGE)
    find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
    if(NOT DPKG_SHLIBDEPS_PROGRAM)
        message(FATAL_ERROR "a package build needs dpkg-shlibdeps for the .deb's Depends (Debian: apt-get install dpkg-dev)")
    endif()
    find_program(RPMBUILD_PROGRAM rpmbuild)
    find_program(FILE_PROGRAM file)
    if(NOT RPMBUILD_PROGRAM)
        message(WARNING "no rpmbuild (Debian: apt-get install rpm): this package build makes the .deb and the tarball, no .rpm")
    elseif(NOT FILE_PROGRAM)
        # rpmbuild's own scripts (brp-strip and the dependency generators)
        # run file(1) on every packaged file.
        message(FATAL_ERROR "the .rpm needs file, which rpmbuild runs on every packaged file (Debian: apt-get install file)")
    else()
        set(rgbx2bmp_rpm ON)
    endif()
endif()

# The license's holder, for the manual page and the copyright file.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" license_holder "${license_text}")
set(license_holder "${CMAKE_MATCH_1}")

# The manual page: its REPORTING BUGS names the home page when the builder
# gave one.
set(rgbx2bmp_man_homepage ".\\\" No home page given (RGBX2BMP_HOMEPAGE).")
if(rgbx2bmp_homepage)
    set(rgbx2bmp_man_homepage ".PP\nThe project's home page:\n.UR ${rgbx2bmp_homepage}\n.UE .")
endif()
configure_file(doc/rgbx2bmp.1.in rgbx2bmp.1 @ONLY)

# The DEP-5 copyright file Debian's policy asks for, the license's text in it.
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" license_body "${license_text}")
string(REGEX REPLACE "\n+$" "" license_body "${license_body}")
string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REGEX REPLACE "\n" "\n " license_body "${license_body}")
# Source only when the builder named a home page.
set(copyright_source "")
if(rgbx2bmp_homepage)
    set(copyright_source "Source: ${rgbx2bmp_homepage}\n")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: rgbx2bmp
${copyright_source}
Files: *
Copyright: ${license_holder}
License: Expat

License: Expat
 ${license_body}
")

# Compressed with gzip, as both formats expect today (rpmbuild 4.20 and
# later recompress any manual page with gzip, brp-compress); -n keeps no
# name nor time stamp.
set(man_gz ${CMAKE_CURRENT_BINARY_DIR}/rgbx2bmp.1.gz)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
set(compressed ${man_gz} ${changelog_gz})
add_custom_command(OUTPUT ${man_gz}
    COMMAND ${GZIP_PROGRAM} -9 -n -c rgbx2bmp.1 > ${man_gz}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/rgbx2bmp.1
    COMMENT "Compressing the manual page")
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${GZIP_PROGRAM} -9 -n -c changelog > ${changelog_gz}
    DEPENDS ${rgbx2bmp_deb_changelog}
    COMMENT "Compressing the changelog")
add_custom_target(man_page ALL DEPENDS ${compressed})

# Components: `tool`, `manual` and `doc` are what `cmake --install` puts in
# place and the .deb holds; the .rpm has `tool` and `rpm` (the manual page
# and the license in RPM's place), the tarball `portable`.
install(TARGETS rgbx2bmp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
if(rgbx2bmp_rpm)
    install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT rpm EXCLUDE_FROM_ALL)
    install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/rgbx2bmp COMPONENT rpm EXCLUDE_FROM_ALL)
    # rpmbuild clamps file times later than SOURCE_DATE_EPOCH to it but
    # keeps earlier ones (a checkout's, an earlier build's): every file of
    # the RPM is made new first.
    install(CODE [[
        file(GLOB_RECURSE staged "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/*")
        file(TOUCH_NOCREATE ${staged})
        ]] COMPONENT rpm EXCLUDE_FROM_ALL)
endif()
# cmake --install ends by writing install_manifest.txt into the build
# directory; one left by an install as root (sudo cmake --install) would
# fail a later install by its user (--prefix "$HOME/.local"), so the old
# list goes first, as the directory's owner may remove it.
install(CODE "file(REMOVE \"${CMAKE_CURRENT_BINARY_DIR}/install_manifest.txt\")")
if(RGBX2BMP_PACKAGE)
    install(TARGETS rgbx2bmp_portable RUNTIME DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/rgbx2bmp.1 README.md LICENSE
        DESTINATION . COMPONENT portable EXCLUDE_FROM_ALL)
    install(FILES ${rgbx2bmp_notes} DESTINATION doc COMPONENT portable EXCLUDE_FROM_ALL)
endif()

# ---- packages: cpack writes the .deb, the .rpm and the tarball -------------------

# The target's names: a cross build's line in cmake/targets.txt gives them
# (through its toolchain file), a native build asks dpkg and rpmbuild.
if(RGBX2BMP_TARBALL_ARCHITECTURE)
    set(rgbx2bmp_arch ${RGBX2BMP_TARBALL_ARCHITECTURE})
else()
    set(rgbx2bmp_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
if(RGBX2BMP_DEB_ARCHITECTURE)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RGBX2BMP_DEB_ARCHITECTURE})
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${RGBX2BMP_RPM_ARCHITECTURE})
endif()

set(CPACK_GENERATOR DEB)
if(rgbx2bmp_rpm)
    set(CPACK_GENERATOR DEB RPM TGZ)
elseif(RGBX2BMP_PACKAGE)
    set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${rgbx2bmp_homepage}")
# The static binary needs no shared library; a dynamic one gets its Depends
# from dpkg-shlibdeps (a package build: see CPackOptions.cmake below).
if(NOT RGBX2BMP_STATIC AND NOT RGBX2BMP_PACKAGE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# A cross build's libraries are the cross compiler's (libc6-arm64-cross
# and so on, in /usr/TRIPLE/lib): their shlibs name the target's package,
# arch-qualified (libc6:arm64), which the target's own package states
# without the qualifier. Needs no foreign libc6 installed.
# The directory is the one the compiler links from: for i686 that is
# /usr/i686-linux-gnu/lib, where a search by the multiarch name
# (i386-linux-gnu) finds amd64's libc6-i386 instead.
set(rgbx2bmp_shlibdeps_dirs "")
if(CMAKE_CROSSCOMPILING AND NOT WIN32)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.so.6
        OUTPUT_VARIABLE libc OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(libc_dir "${libc}" DIRECTORY)
    get_filename_component(libc_dir "${libc_dir}" REALPATH)
    set(rgbx2bmp_shlibdeps_dirs -l${libc_dir})
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_SUMMARY "${rgbx2bmp_summary}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${rgbx2bmp_description}")
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Multimedia")
set(CPACK_RPM_PACKAGE_URL "${rgbx2bmp_homepage}")
set(CPACK_RPM_CHANGELOG_FILE ${rgbx2bmp_rpm_changelog})
# The manual page by a pattern: rpmbuild recompresses manual pages as the
# system it runs on says (brp-compress; 4.20 and later do, with gzip, and
# a .bz2 would become a .gz), older ones keep it as it is.
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/rgbx2bmp/LICENSE"
    "%doc /usr/share/man/man1/rgbx2bmp.1*")
# The packager, and no build host nor build time in the header.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${rgbx2bmp_maintainer}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none")
# Directories that belong to the system, not to this package; and the
# manual page's own name, which the pattern above stands for.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/doc /usr/share/licenses
    /usr/share/man/man1/rgbx2bmp.1.gz)

rgbx2bmp_cpack_options()
include(CPack)
