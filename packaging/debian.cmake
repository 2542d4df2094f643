# SPDX-License-Identifier: MIT
# The Debian package, built by cpack: files Debian requires beside the
# program, and the control fields.

# The package's own revision of the upstream version; Debian's changelog
# must start with the two.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog debian_changelog_top LIMIT_COUNT 1)
set(debian_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
if(NOT debian_changelog_top MATCHES "^raw2zel \\(${debian_version}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${debian_changelog_top}', "
                      "not with version ${debian_version}")
endif()
add_custom_command(OUTPUT changelog.Debian.gz
                   COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
                           > changelog.Debian.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
# The upstream changelog goes beside it under the name Debian gives it.
add_custom_command(OUTPUT changelog.gz
                   COMMAND ${GZIP} -9n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md > changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
add_custom_target(changelogs ALL DEPENDS changelog.Debian.gz changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/changelog.Debian.gz ${PROJECT_BINARY_DIR}/changelog.gz
              packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME raw2zel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME raw2zel)
set(CPACK_PACKAGE_VENDOR "The raw2zel developers")
set(CPACK_PACKAGE_CONTACT "raw2zel maintainers <maintainers@raw2zel.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack raw volume files into containers with a 6-byte header")
set(CPACK_PACKAGE_DESCRIPTION
    "raw2zel moves the dimensions and sample type of a headerless 3-D volume from
its file name (NAME_WxHxZxTYPE) into a 6-byte header in front of the samples,
and back, byte for byte. Outputs are whole or absent.
.
zel-nhdr and zel-mhd write NRRD and MetaImage headers through which ITK,
VTK, ParaView and unu open a container in place; an ImageJ macro opens it
in ImageJ and Fiji. zel-info tells what raw2zel makes of a container or of
a raw-volume file's name before converting.
.
The Python package zel and the functions zelread, zelwrite and their
companions for GNU Octave and MATLAB (in /usr/share/octave/site/m/raw2zel,
where Octave finds them) read and write containers and raw volumes as
arrays.")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The header writers link the C++ library dynamically; dpkg-shlibdeps
# (Debian's dpkg-dev) names the packages they need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The Python package needs numpy; the programs do not.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy")
# The .m functions need Octave, or MATLAB, which Debian does not ship.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "octave")
include(CPack)
