# SPDX-License-Identifier: MIT
# The Windows release: a .zip that cpack builds, with the four programs and
# pack-all.bat at its top, so that unpacking it into a folder and adding
# that folder to PATH installs them. The manual pages come as plain text,
# which any editor shows; every text file has CR LF line ends.
install(TARGETS raw2zel zel-nhdr zel-mhd zel-info RUNTIME DESTINATION .)
install(PROGRAMS scripts/pack-all.bat DESTINATION .)

# Text files with CR LF line ends, as Windows editors expect them.
function(crlf_copy source output)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${output}
                             -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
                     DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake)
endfunction()
# packaging/copyright names the PNG writer compiled into zel-info.exe.
foreach(file README.md CONTRIBUTING.md LICENSE packaging/copyright CHANGELOG.md scripts/open-zel.ijm
             ${documentation})
  get_filename_component(name ${file} NAME)
  if(file MATCHES "^docs/")
    set(destination docs)
  else()
    set(destination .)
  endif()
  if(file MATCHES "\\.png$")
    install(FILES ${file} DESTINATION ${destination})
    continue()
  endif()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/crlf/${destination}/${name})
  crlf_copy(${PROJECT_SOURCE_DIR}/${file} ${output})
  list(APPEND crlf_files ${output})
  install(FILES ${output} DESTINATION ${destination})
endforeach()

find_program(GROFF groff REQUIRED)
# zel-batch is a POSIX shell script, not shipped for Windows.
set(windows_pages ${manual_pages})
list(REMOVE_ITEM windows_pages zel-batch)
foreach(page ${windows_pages})
  # No overstriking nor escape sequences: plain text.
  add_custom_command(OUTPUT man/${page}.txt
                     COMMAND ${CMAKE_COMMAND} -E make_directory man
                     COMMAND ${GROFF} -t -man -Tutf8 -P-cbou ${PROJECT_SOURCE_DIR}/man/${page}.1
                             > man/${page}.lf
                     COMMAND ${CMAKE_COMMAND} -DIN=man/${page}.lf -DOUT=man/${page}.txt
                             -P ${PROJECT_SOURCE_DIR}/cmake/crlf.cmake
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1)
  list(APPEND text_pages ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.txt)
endforeach()
add_custom_target(text_manual_pages ALL DEPENDS ${text_pages} ${crlf_files})
install(FILES ${text_pages} DESTINATION man)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME raw2zel)
set(CPACK_PACKAGE_VENDOR "The raw2zel developers")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_STRIP_FILES ON)
# The programs at the archive's top: unpacked into a folder on PATH, they run.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
