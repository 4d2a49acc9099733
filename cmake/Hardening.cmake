# The distribution's hardening flags, as Debian's own packages get them from
# dpkg-buildflags: _FORTIFY_SOURCE (checked string and memory functions),
# -fstack-protector-strong, -z relro and -z now (the relocations made read-only
# before the program runs), and the format-string checks. -g and -O2 are left
# out: the build type chooses the optimisation, and compile options come after
# it on the command line.
find_program(VELMORA_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

# The flags of one kind (CPPFLAGS, CFLAGS, CXXFLAGS, LDFLAGS) as a list.
function(velmora_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all "DEB_${kind}_MAINT_STRIP=-g -O2"
            ${VELMORA_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

velmora_buildflags(CPPFLAGS velmora_cppflags)
velmora_buildflags(CFLAGS velmora_cflags)
velmora_buildflags(CXXFLAGS velmora_cxxflags)
velmora_buildflags(LDFLAGS velmora_ldflags)
foreach(flag ${velmora_cppflags})
  add_compile_options(${flag})
endforeach()
foreach(flag ${velmora_cflags})
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag ${velmora_cxxflags})
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${velmora_ldflags})
