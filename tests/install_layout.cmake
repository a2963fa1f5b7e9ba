# `cmake --install` gives the same relocatable layout as the build tree:
# the installed program finds its data from its own location.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
foreach(f bin/quervel
          quervel/lib/quervel-pdf.so
          quervel/resources/themes/teal.json
          quervel/resources/images/quervel.png
          quervel/resources/icons/light/qualified.png
          quervel/locales/it/LC_MESSAGES/quervel.mo)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "missing after install: ${f}")
  endif()
endforeach()
# The file-dialog helpers that were built go beside the program.
foreach(helper quervel-file-dialog-gtk3 quervel-file-dialog-qt)
  if(EXISTS ${BUILD}/bin/${helper} AND NOT EXISTS ${PREFIX}/bin/${helper})
    message(FATAL_ERROR "missing after install: bin/${helper}")
  endif()
endforeach()
# The PDF layer is the module beside the data, opened at its first use: the
# program itself needs no PDF library, the module exports its entry.
execute_process(COMMAND ${READELF} -d -W ${PREFIX}/bin/quervel OUTPUT_VARIABLE program_dynamic)
if(NOT program_dynamic MATCHES "NEEDED" OR program_dynamic MATCHES "\\[libqpdf")
  message(FATAL_ERROR "the installed program links qpdf (or readelf failed)")
endif()
execute_process(COMMAND ${READELF} --dyn-syms -W ${PREFIX}/quervel/lib/quervel-pdf.so OUTPUT_VARIABLE module_symbols)
if(NOT module_symbols MATCHES " FUNC +GLOBAL +DEFAULT +[0-9]+ quervel_pdf_layer\n")
  message(FATAL_ERROR "the installed PDF module has no entry quervel_pdf_layer")
endif()
file(GLOB_RECURSE installed RELATIVE ${PREFIX} ${PREFIX}/*)
foreach(f IN LISTS installed)
  if(f MATCHES "test|tesvane|sigtool|\\.svg$")
    message(FATAL_ERROR "a developer file was installed: ${f}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/quervel --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: Quervel")
  message(FATAL_ERROR "installed quervel --help failed")
endif()
# It reads the catalogue beside itself: a damaged one there stops it early.
file(WRITE ${PREFIX}/quervel/locales/it/LC_MESSAGES/quervel.mo "damaged")
execute_process(COMMAND ${CMAKE_COMMAND} -E env QUERVEL_LANG=it ${PREFIX}/bin/quervel
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET TIMEOUT 30)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "installed quervel did not read its own catalogue (status ${rc})")
endif()
file(REMOVE_RECURSE ${PREFIX})
