# The layer test checks the tree against the very table the build links by.
list(JOIN HALVEX_LAYERS " " halvex_layer_table)
target_compile_definitions(${target} PRIVATE HALVEX_LAYER_TABLE="${halvex_layer_table}")
