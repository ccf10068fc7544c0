halvex_embed_splash(${target})
