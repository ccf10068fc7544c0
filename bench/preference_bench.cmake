# GLib's GKeyFile is the public peer the preference lookups and file loads are measured against.
pkg_check_modules(HALVEX_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(${target} PRIVATE PkgConfig::HALVEX_GLIB)
