# The stand-in disk server of the tests is the other end of the network disk benchmark.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
target_compile_definitions(${target} PRIVATE
  HALVEX_PYTHON="${Python3_EXECUTABLE}"
  HALVEX_PEERS_DIR="${CMAKE_SOURCE_DIR}/tests/peers")
