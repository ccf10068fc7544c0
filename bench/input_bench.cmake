# The bench drives a private Xvfb with XTEST and starts the stand-in console and daemon.
target_link_libraries(${target} PRIVATE X11 Xtst)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
target_compile_definitions(${target} PRIVATE
  HALVEX_PYTHON="${Python3_EXECUTABLE}"
  HALVEX_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers"
  HALVEX_BINARY_DIR="${CMAKE_BINARY_DIR}"
  HALVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
