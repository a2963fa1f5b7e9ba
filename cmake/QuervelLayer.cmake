# quervel_layer(NAME DIR [HEADERS ...] [LIBS ...] [EXCLUDE PATH ...]): one
# static library from every source file under DIR but those in the excluded
# subfolders and files, so adding a file needs no edit here.
#
# Its sources reach the layer's own headers as "DIR/...". Other targets reach
# only its interface: the HEADERS named (DIR/<last part of DIR>.h when none
# are), spelled the same, "DIR/name.h". The build tree holds, per layer, a
# link to the layer's folder (the private include root) and one forwarding
# header per interface header (the public one).
function(quervel_layer name dir)
  cmake_parse_arguments(L "" "" "HEADERS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(sub IN LISTS L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${dir}/${sub}(/|$)")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${L_LIBS})

  if(NOT L_HEADERS)
    get_filename_component(leaf ${dir} NAME)
    set(L_HEADERS ${leaf}.h)
  endif()
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  get_filename_component(parent ${root}/own/${dir} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${root}/own/${dir} SYMBOLIC)
  set(wanted)
  foreach(header IN LISTS L_HEADERS)
    cmake_path(SET out NORMALIZE ${root}/interface/${dir}/${header})
    list(APPEND wanted ${out})
    get_filename_component(out_dir ${out} DIRECTORY)
    file(RELATIVE_PATH target ${out_dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${header})
    # Written only when it changes, so that a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT ${out} CONTENT "#include \"${target}\"\n")
  endforeach()
  file(GLOB_RECURSE present ${root}/interface/*)
  foreach(out IN LISTS present)
    if(NOT out IN_LIST wanted)
      file(REMOVE ${out})
    endif()
  endforeach()
  target_include_directories(${name} PRIVATE ${root}/own PUBLIC ${root}/interface)
endfunction()

# quervel_layer_insider(TARGET LAYER): TARGET reaches LAYER's own headers as
# the layer's sources do (a fuzz target of the layer's insides).
function(quervel_layer_insider target layer)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/layers/${layer}/own)
endfunction()
