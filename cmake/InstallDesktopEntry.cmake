# Writes and installs the desktop entry <identifier>.desktop; runs inside
# `cmake --install` and CPack, where CMAKE_INSTALL_PREFIX is the prefix that
# the install goes to. The install rule (cmake/Install.cmake) sets
# VELMORA_DESKTOP_TEMPLATE, VELMORA_DESKTOP_WORK_DIR, VELMORA_IDENTIFIER,
# VELMORA_PRODUCT_NAME, VELMORA_INSTALL_BINDIR and VELMORA_INSTALL_DATADIR.

foreach(kind BINDIR DATADIR)
  set(dir "${VELMORA_INSTALL_${kind}}")
  if(NOT IS_ABSOLUTE "${dir}")
    set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  set(${kind} "${dir}")
endforeach()

set(program "${BINDIR}/velmora")
if(program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "a desktop entry cannot name a program under a path with control characters: ${program}")
endif()
# The Exec key's quoting rule: a path with a reserved character goes in double
# quotes with `"`, backquote, `$` and backslash escaped; `%` is doubled (field
# codes); then the escapes of a string value. Plain paths stay bare, as tools
# that take the first word of Exec for the program expect.
set(exec "${program}")
string(REPLACE "%" "%%" exec "${exec}")
if(program MATCHES "[ \"'\\<>~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
# GLib looks for Exec's first word before it turns "%%" into "%", and would find
# no program under a path with "%": such a path is started through the shell,
# which runs its first argument ($0).
if(program MATCHES "%")
  string(CONCAT exec [=[/bin/sh "-c" "exec \"\$0\" \"\$@\"" ]=] "${exec}")
endif()
string(REPLACE "\\" "\\\\" VELMORA_DESKTOP_EXEC "${exec}")

file(READ "${VELMORA_DESKTOP_TEMPLATE}" template)
string(CONFIGURE "${template}" entry @ONLY)
# One folder per destination, so installs to different places never share a file.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(out "${VELMORA_DESKTOP_WORK_DIR}/${destination}/${VELMORA_IDENTIFIER}.desktop")
file(WRITE "${out}" "${entry}")
file(INSTALL DESTINATION "${DATADIR}/applications" TYPE FILE FILES "${out}")
