# quervel_layer(NAME DIR [LIBS ...] [EXCLUDE SUBDIR ...]): one static library
# from every source file under DIR but those in the excluded subfolders and
# files, so adding a file needs no edit here.
function(quervel_layer name dir)
  cmake_parse_arguments(L "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(sub IN LISTS L_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${dir}/${sub}(/|$)")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()
