# libvncserver's hextile and RRE encoders are the public peer that the codecs are held to.
pkg_check_modules(VNCSERVER REQUIRED IMPORTED_TARGET libvncserver)
target_link_libraries(${target} PRIVATE PkgConfig::VNCSERVER)
