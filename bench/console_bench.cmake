# The console is measured as the program it is, beside a bare Motif program (this
# binary run with --bare-motif) that maps one main window with a menu bar.
add_dependencies(${target} halvex-console)
target_compile_definitions(${target} PRIVATE
  HALVEX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  HALVEX_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers")
# The bare Motif program includes no folder of ours, so nothing brings Motif in for it.
find_library(HALVEX_XM_LIBRARY Xm REQUIRED)
target_link_libraries(${target} PRIVATE ${HALVEX_XM_LIBRARY} Xt X11)
