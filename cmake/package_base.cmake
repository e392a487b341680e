# Writes what the packager needs to know of the program it packs: the
# architecture and the Depends of its executables, as dpkg-shlibdeps finds
# them on the building machine (never a list kept by hand).
#   cmake -DOUT=<file> -DWORK=<folder> -DEXES=<exe;exe> -P package_base.cmake
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps REQUIRED)
find_program(DPKG dpkg REQUIRED)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/debian)
# dpkg-shlibdeps reads the source package's control file; a minimal one will do.
file(WRITE ${WORK}/debian/control "Source: quorvel\n\nPackage: quorvel\nArchitecture: any\n")
set(args -O)
foreach(exe IN LISTS EXES)
  list(APPEND args -e${exe})
endforeach()
execute_process(COMMAND ${DPKG_SHLIBDEPS} ${args} WORKING_DIRECTORY ${WORK}
  OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${errors}")
endif()
string(REGEX MATCH "shlibs:Depends=([^\n]*)" _ "${found}")
set(depends "${CMAKE_MATCH_1}")
if(depends STREQUAL "")
  message(FATAL_ERROR "dpkg-shlibdeps found no dependencies: ${found}")
endif()
execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
file(WRITE ${OUT}.new "Architecture: ${arch}\nDepends: ${depends}\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE_RECURSE ${WORK} ${OUT}.new)
