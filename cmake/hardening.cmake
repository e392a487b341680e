# Debian's hardening, as dpkg-buildflags gives it with hardening=+all: libc
# calls checked against their buffers, a stack protector, the relocation
# table read-only and bound at start, position-independent executables.
# Only those flags are taken; the optimisation level stays the build type's,
# and an unoptimised build has no fortified calls to check (glibc refuses
# _FORTIFY_SOURCE without optimisation).
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

function(quorvel_buildflags var kind)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                          ${DPKG_BUILDFLAGS} --get ${kind}
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${var} ${flags} PARENT_SCOPE)
endfunction()

quorvel_buildflags(QUORVEL_DEB_CPPFLAGS CPPFLAGS)
quorvel_buildflags(QUORVEL_DEB_CXXFLAGS CXXFLAGS)
quorvel_buildflags(QUORVEL_DEB_LDFLAGS LDFLAGS)

set(QUORVEL_HARDENING_COMPILE)
foreach(flag IN LISTS QUORVEL_DEB_CPPFLAGS)
  if(flag MATCHES "^-D_FORTIFY_SOURCE=")
    list(APPEND QUORVEL_HARDENING_COMPILE "$<$<NOT:$<CONFIG:Debug>>:${flag}>")
  endif()
endforeach()
foreach(flag IN LISTS QUORVEL_DEB_CXXFLAGS)
  if(flag MATCHES "^-f(stack-protector|stack-clash-protection|cf-protection)")
    list(APPEND QUORVEL_HARDENING_COMPILE ${flag})
  endif()
endforeach()
set(QUORVEL_HARDENING_LINK)
foreach(flag IN LISTS QUORVEL_DEB_LDFLAGS)
  if(flag MATCHES "^-Wl,-z,(relro|now)$")
    list(APPEND QUORVEL_HARDENING_LINK ${flag})
  endif()
endforeach()
if(NOT QUORVEL_HARDENING_LINK MATCHES "relro" OR NOT QUORVEL_HARDENING_LINK MATCHES "now")
  message(FATAL_ERROR "dpkg-buildflags gave no RELRO with bind-now: ${QUORVEL_DEB_LDFLAGS}")
endif()

# Every library here is static and ends in an executable, so all code is
# built as for one (-fPIE, not -fPIC, whose interposable calls would cost
# inlining); Debian's compiler does so by default, this says it for any other.
add_compile_options(${QUORVEL_HARDENING_COMPILE} -fPIE)
add_link_options(${QUORVEL_HARDENING_LINK} -pie)
