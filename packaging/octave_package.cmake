# SPDX-License-Identifier: MIT
# Makes the tarball that Octave's `pkg install` takes, from matlab/: the
# package's DESCRIPTION, INDEX and licence at its top, the functions under
# inst/. Run by the octave_package target:
#   cmake -DSOURCE=... -DOUTPUT=.../zel-VERSION.tar.gz -P octave_package.cmake
get_filename_component(work ${OUTPUT} DIRECTORY)
set(work ${work}/octave-package)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/zel/inst)
file(COPY ${SOURCE}/matlab/DESCRIPTION ${SOURCE}/matlab/INDEX DESTINATION ${work}/zel)
file(COPY ${SOURCE}/LICENSE DESTINATION ${work}/zel)
file(RENAME ${work}/zel/LICENSE ${work}/zel/COPYING)
file(COPY ${SOURCE}/matlab/ DESTINATION ${work}/zel/inst FILES_MATCHING PATTERN "*.m")
file(GLOB_RECURSE members RELATIVE ${work} ${work}/zel/*)
list(SORT members)
# A fixed time stamp: the same tree makes the same tarball.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUTPUT} --mtime=2000-01-01 -- ${members}
                WORKING_DIRECTORY ${work} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot make ${OUTPUT}")
endif()
