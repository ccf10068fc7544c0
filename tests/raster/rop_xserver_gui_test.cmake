# The X server is the reference for the raster operations: link libX11.
pkg_check_modules(HALVEX_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(${target} PRIVATE PkgConfig::HALVEX_X11)
