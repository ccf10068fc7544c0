# Helpers shared by every folder's CMakeLists.

set(HALVEX_LIBS "" CACHE INTERNAL "")

# halvex_folder_library(<folder> [LIBS ...]): the folder's static library from every
# .cpp in it. Extra system libraries of the folder come after LIBS.
function(halvex_folder_library folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target halvex_${folder})
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${target} PUBLIC HALVEX_LIBDIR_DEFAULT="${HALVEX_LIBDIR_DEFAULT}")
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
  set(HALVEX_LIBS ${HALVEX_LIBS} ${target} CACHE INTERNAL "")
endfunction()

# The folders call each other both ways (the foundation forwards preferences over IPC,
# IPC logs through the foundation), so every folder library links every other one;
# CMake repeats cyclic static libraries on the link line.
function(halvex_link_folders)
  foreach(a IN LISTS HALVEX_LIBS)
    # Enough repetitions of the cycle for a chain of calls across every folder.
    set_property(TARGET ${a} PROPERTY LINK_INTERFACE_MULTIPLICITY 8)
    foreach(b IN LISTS HALVEX_LIBS)
      if(NOT a STREQUAL b)
        target_link_libraries(${a} PUBLIC ${b})
      endif()
    endforeach()
  endforeach()
endfunction()

# halvex_embed_splash(<target>): after linking, stores the four splash images of
# data/splash/ in the executable as the compressed sections ".splash" to ".splash4".
function(halvex_embed_splash target)
  set(dir ${CMAKE_SOURCE_DIR}/data/splash)
  add_dependencies(${target} halvex_embed_sections)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:halvex_embed_sections> $<TARGET_FILE:${target}>
            .splash=${dir}/splash1.xpm .splash2=${dir}/splash2.xpm
            .splash3=${dir}/splash3.xpm .splash4=${dir}/splash4.xpm
    COMMENT "Embedding splash images into ${target}"
    VERBATIM)
endfunction()
