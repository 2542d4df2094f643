# SPDX-License-Identifier: MIT
# The Windows release: a .zip that cpack builds, with the four programs at
# its top, so that unpacking it and adding the folder to PATH installs them.
# The manual pages come as plain text, which any editor shows.
install(TARGETS raw2zel zel-nhdr zel-mhd zel-info RUNTIME DESTINATION .)
install(FILES tools/open-zel.ijm README.md CONTRIBUTING.md LICENSE CHANGELOG.md DESTINATION .)
install(FILES ${documentation} DESTINATION docs)

find_program(GROFF groff REQUIRED)
# zel-batch is a POSIX shell script, not shipped for Windows.
set(windows_pages ${manual_pages})
list(REMOVE_ITEM windows_pages zel-batch)
foreach(page ${windows_pages})
  # No overstriking nor escape sequences: plain text.
  add_custom_command(OUTPUT man/${page}.txt
                     COMMAND ${CMAKE_COMMAND} -E make_directory man
                     COMMAND ${GROFF} -t -man -Tutf8 -P-cbou ${PROJECT_SOURCE_DIR}/man/${page}.1
                             > man/${page}.txt
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1)
  list(APPEND text_pages ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.txt)
endforeach()
add_custom_target(text_manual_pages ALL DEPENDS ${text_pages})
install(FILES ${text_pages} DESTINATION man)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME raw2zel)
set(CPACK_PACKAGE_VENDOR "The raw2zel developers")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
