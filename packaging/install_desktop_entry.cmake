# Run by `cmake --install`: writes the desktop entry once the prefix installed into is known, so
# the entry runs that prefix's bin link (`--prefix ~/.local` included). Set before it runs:
# AMBREL_DESKTOP_TEMPLATE, AMBREL_BINDIR and AMBREL_DATADIR (as GNUInstallDirs gives them).
foreach(_var AMBREL_BINDIR AMBREL_DATADIR)
  if(NOT IS_ABSOLUTE "${${_var}}")
    set(${_var} "${CMAKE_INSTALL_PREFIX}/${${_var}}")
  endif()
endforeach()
# A quoted Exec argument: ", `, $ and \ take a backslash, and the backslashes are escaped once
# more as in any string value; a literal % is doubled.
set(_program "${AMBREL_BINDIR}/ambrel-desktop")
string(REPLACE "\\" "\\\\\\\\" _program "${_program}")
foreach(_char "\"" "`" "$")
  string(REPLACE "${_char}" "\\\\${_char}" _program "${_program}")
endforeach()
string(REPLACE "%" "%%" _program "${_program}")
set(AMBREL_EXEC "\"${_program}\"")
set(_entry "$ENV{DESTDIR}${AMBREL_DATADIR}/applications/dev.ambrel.desktop.desktop")
message(STATUS "Installing: ${_entry}")
configure_file("${AMBREL_DESKTOP_TEMPLATE}" "${_entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_entry}")
