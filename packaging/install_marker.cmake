# Runs last at install time (install(SCRIPT)): writes resources/install.json, which names the
# install folder as the launcher's own and lists every path the install wrote. The launcher's
# self-update replaces a folder only when it holds exactly these, so a prefix shared with other
# programs (/usr, /usr/local, ~/.local) is never replaced, only updated by its package manager.
# A relative prefix (cmake --install b --prefix b/install) is taken from the working folder, as
# the install itself takes it.
file(REAL_PATH "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" _root)
set(_marker "${_root}/resources/install.json")
set(_desktop "${_root}/share/applications/co.tovek.quenmark.desktop.desktop")
set(_paths ${CMAKE_INSTALL_MANIFEST_FILES})
if(EXISTS "${_desktop}")
  list(APPEND _paths "${_desktop}")
endif()
set(_entries "")
foreach(_path IN LISTS _paths)
  file(REAL_PATH "${_path}" _path)
  file(RELATIVE_PATH _rel "${_root}" "${_path}")
  if(_rel STREQUAL "resources/install.json" OR _rel MATCHES "^\\.\\./")
    continue()
  endif()
  list(APPEND _entries "    \"${_rel}\"")
endforeach()
list(REMOVE_DUPLICATES _entries)
list(SORT _entries)
list(JOIN _entries ",\n" _list)
file(WRITE "${_marker}" "{\n  \"identifier\": \"co.tovek.quenmark.desktop\",\n  \"files\": [\n${_list}\n  ]\n}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_marker}")
message(STATUS "Installing: ${_marker}")
