# The console is measured as the program it is, beside a bare Motif program (this
# binary run with --bare-motif) that maps one main window with a menu bar.
add_dependencies(${target} halvex-console)
target_compile_definitions(${target} PRIVATE
  HALVEX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  HALVEX_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers")
# The bare Motif program inside this binary needs the toolkit the console links.
halvex_link_layer(${target} console)
