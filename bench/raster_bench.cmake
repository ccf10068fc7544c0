# pixman is the public peer the raster fills, copies and conversions are measured against.
pkg_check_modules(HALVEX_PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
target_link_libraries(${target} PRIVATE PkgConfig::HALVEX_PIXMAN)
