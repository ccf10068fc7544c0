# The tests run the real program.
add_dependencies(${target} halvex-console)
