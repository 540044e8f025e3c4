# Hardening for builds whose flags do not already decide it: the executable runs as root under
# pkexec. A distribution's own flags (CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS) always win; a default is
# added only where they say nothing of that feature, so nothing is redefined and nothing lowered.
include(CheckCXXSourceCompiles)

string(TOUPPER "${CMAKE_BUILD_TYPE}" korvane_build_type)
set(korvane_compile_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${korvane_build_type}} ${KORVANE_CPPFLAGS}")
set(korvane_link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS}")

if(NOT korvane_compile_flags MATCHES "stack-protector")
  add_compile_options(-fstack-protector-strong)
endif()
if(NOT korvane_compile_flags MATCHES "stack-clash-protection")
  add_compile_options(-fstack-clash-protection)
endif()
if(NOT korvane_compile_flags MATCHES "format-security")
  add_compile_options(-Wformat -Werror=format-security)
endif()

# Some compilers (Ubuntu's) define _FORTIFY_SOURCE themselves in optimised builds.
if(NOT korvane_compile_flags MATCHES "_FORTIFY_SOURCE")
  set(CMAKE_REQUIRED_FLAGS "-O2 ${KORVANE_CPPFLAGS}")
  check_cxx_source_compiles("#ifdef _FORTIFY_SOURCE\n#error defined\n#endif\nint main() {}"
                            KORVANE_COMPILER_LEAVES_FORTIFY_UNSET)
  unset(CMAKE_REQUIRED_FLAGS)
  if(KORVANE_COMPILER_LEAVES_FORTIFY_UNSET)
    # Fortified calls need an optimised build.
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
endif()

if(NOT korvane_link_flags MATCHES "-z,(no)?relro|-z (no)?relro")
  add_link_options(-Wl,-z,relro)
endif()
if(NOT korvane_link_flags MATCHES "-z,(now|lazy)|-z (now|lazy)")
  add_link_options(-Wl,-z,now)
endif()
