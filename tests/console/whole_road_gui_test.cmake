# The test runs both real programs.
add_dependencies(${target} halvex-console halvex-mks)
