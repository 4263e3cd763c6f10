# Writes the desktop entry at install time, naming the installed program and icon by their
# absolute paths (a prefix such as ./install is not on the desktop's search paths):
#   cmake -DTEMPLATE=... -DOUTPUT=... -DPREFIX=... -P install_desktop.cmake
set(QUENMARK_EXEC "${PREFIX}/bin/Quenmark")
set(QUENMARK_ICON "${PREFIX}/share/icons/hicolor/256x256/apps/co.tovek.quenmark.desktop.png")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
