# The tests run the real program, and the local set-up's helper build of it.
add_dependencies(${target} halvex-console dialogs_local_helper)
