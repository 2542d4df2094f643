# SPDX-License-Identifier: MIT
# Where the programs and their files go on Unix systems, and the Debian
# package that cpack builds of them.
include(GNUInstallDirs)
install(TARGETS raw2zel zel-nhdr zel-mhd zel-info zel-batch RUNTIME
        DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES scripts/open-zel.ijm DESTINATION ${CMAKE_INSTALL_DATADIR}/raw2zel)
# The sample generator the docs' examples use; not a command of its own.
install(PROGRAMS scripts/make-sample DESTINATION ${CMAKE_INSTALL_DATADIR}/raw2zel)

# The Python package goes where that prefix's python3 imports from: Debian's
# own directory under /usr (the package's prefix), the version's
# site-packages (dist-packages on Debian) under any other.
find_package(Python3 QUIET COMPONENTS Interpreter)
set(python_version_dir python3)
if(Python3_FOUND)
  set(python_version_dir python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
endif()
set(python_site site-packages)
if(EXISTS /usr/lib/python3/dist-packages)
  set(python_site dist-packages)
endif()
install(CODE "
  set(zel_python_dir \"\${CMAKE_INSTALL_PREFIX}/lib/${python_version_dir}/${python_site}\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(zel_python_dir /usr/lib/python3/dist-packages)
  endif()
  file(INSTALL ${PROJECT_SOURCE_DIR}/python/zel/__init__.py DESTINATION \"\${zel_python_dir}/zel\")
")

# The MATLAB and Octave functions go where Octave looks for .m files of the
# site, subdirectories included: /usr/share/octave/site/m on Debian. Under
# another prefix they land in the same place below it, which an Octave of
# that prefix searches and any other is given with addpath.
install(DIRECTORY matlab/ DESTINATION ${CMAKE_INSTALL_DATADIR}/octave/site/m/raw2zel
        FILES_MATCHING PATTERN "*.m")

# Manual pages are installed compressed, as Debian wants.
find_program(GZIP gzip REQUIRED)
foreach(page ${manual_pages})
  configure_file(man/${page}.1 man/${page}.1 COPYONLY)
  add_custom_command(OUTPUT man/${page}.1.gz
                     COMMAND ${GZIP} -9nf -k man/${page}.1
                     DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1)
  list(APPEND compressed_pages ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
endforeach()
add_custom_target(compressed_manual_pages ALL DEPENDS ${compressed_pages})
# zel-mhd shares zel-nhdr's page, through a link.
file(CREATE_LINK zel-nhdr.1.gz ${CMAKE_CURRENT_BINARY_DIR}/man/zel-mhd.1.gz SYMBOLIC)
install(FILES ${compressed_pages} ${CMAKE_CURRENT_BINARY_DIR}/man/zel-mhd.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The README links to docs/ by relative paths, which hold where it is installed.
install(FILES README.md CONTRIBUTING.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${documentation} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
include(packaging/debian.cmake)
