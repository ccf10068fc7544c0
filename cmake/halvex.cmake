# Helpers shared by every folder's CMakeLists.

# The layer table, lowest first: each folder and the folders it may use. A folder
# library links exactly its row (what those link comes with them), and the layer test
# checks every include of the tree against this same table. Folders that do not exist
# yet stand here too, so that they get the right links the day they appear.
set(HALVEX_LAYERS
  "foundation:"
  "ipc:foundation"
  "raster:foundation"
  "disklib:foundation,ipc"
  "display:foundation,ipc,raster"
  "mks:display"
  "console:foundation,ipc,raster"
  "configeditor:console,disklib")

set(HALVEX_FOLDERS "")
foreach(row IN LISTS HALVEX_LAYERS)
  string(REPLACE ":" ";" parts "${row}")
  list(GET parts 0 folder)
  list(APPEND HALVEX_FOLDERS ${folder})
endforeach()

# halvex_layer_uses(<folder> <out>): the folders of the folder's row.
function(halvex_layer_uses folder out)
  foreach(row IN LISTS HALVEX_LAYERS)
    if(row MATCHES "^${folder}:(.*)$")
      string(REPLACE "," ";" uses "${CMAKE_MATCH_1}")
      set(${out} ${uses} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "folder \"${folder}\" has no row in the layer table")
endfunction()

# halvex_link_layer(<target> <folder>): links the folder's library. A folder without a
# library yet stands for its row, so a user of it still gets what it would have brought.
function(halvex_link_layer target folder)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    set(scope PUBLIC)
  else()
    set(scope PRIVATE)
  endif()
  if(TARGET halvex_${folder})
    target_link_libraries(${target} ${scope} halvex_${folder})
    return()
  endif()
  halvex_layer_uses(${folder} uses)
  foreach(use IN LISTS uses)
    halvex_link_layer(${target} ${use})
  endforeach()
endfunction()

# halvex_folder_library(<folder> [LIBS ...]): the folder's static library from every
# .cpp in it, linked to the folders of its row. Extra system libraries of the folder
# come after LIBS. The top CMakeLists adds the folders in table order, so every folder a
# row names is already defined.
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
  halvex_layer_uses(${folder} uses)
  foreach(use IN LISTS uses)
    halvex_link_layer(${target} ${use})
  endforeach()
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# halvex_link_included(<target> <source>): links the folders whose headers the source
# includes, directly or through a header of its own outside the folders. Fuzz targets and
# benchmarks sit outside the layers; this way each links what it uses and no more.
function(halvex_link_included target source)
  set(pending ${source})
  set(seen "")
  set(folders "")
  while(pending)
    list(POP_FRONT pending file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    get_filename_component(dir ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(name ${CMAKE_MATCH_1})
      set(top "")
      if(name MATCHES "^([a-z]+)/")
        set(top ${CMAKE_MATCH_1})
      endif()
      if(top IN_LIST HALVEX_FOLDERS)
        list(APPEND folders ${top})
      elseif(EXISTS ${dir}/${name})
        list(APPEND pending ${dir}/${name})
      elseif(EXISTS ${CMAKE_SOURCE_DIR}/${name})
        list(APPEND pending ${CMAKE_SOURCE_DIR}/${name})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    halvex_link_layer(${target} ${folder})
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
