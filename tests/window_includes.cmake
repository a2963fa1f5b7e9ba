# The window's compiles reach neither qpdf nor pdfsig's header nor OpenSSL's
# (but for the opaque type names of openssl/types.h, which the certificate
# model's owners name): the include closure of every source of the window's
# library, as its own compile command gives it (-M), is checked.
#   cmake -DBUILD=<build dir> -DCXX=<compiler> -P window_includes.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${BUILD}/compile_commands.json commands)
string(JSON count LENGTH "${commands}")

# What openssl/types.h brings is allowed.
set(probe ${BUILD}/window_includes_probe.cpp)
file(WRITE ${probe} "#include <openssl/types.h>\n")
execute_process(COMMAND ${CXX} -M ${probe} OUTPUT_VARIABLE allowed RESULT_VARIABLE rc)
file(REMOVE ${probe})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the compiler does not find openssl/types.h")
endif()
string(REGEX MATCHALL "[^ \\\n]*openssl/[^ \\\n]+" allowed "${allowed}")

set(checked 0)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON command GET "${commands}" ${i} command)
  if(NOT command MATCHES "CMakeFiles/quervel_ui\\.dir/")
    continue()
  endif()
  string(JSON dir GET "${commands}" ${i} directory)
  string(JSON source GET "${commands}" ${i} file)
  separate_arguments(args UNIX_COMMAND "${command}")
  # The compile without its object file: the dependency list on stdout.
  list(FIND args -o at)
  if(at GREATER -1)
    list(REMOVE_AT args ${at})
    list(REMOVE_AT args ${at})
  endif()
  list(FILTER args EXCLUDE REGEX "^(-c|-MD|-MMD|-MF|-MT|-MQ)$|\\.d$")
  list(GET args 0 first)
  if(first MATCHES "ccache$")
    list(REMOVE_AT args 0)
  endif()
  execute_process(COMMAND ${args} -M WORKING_DIRECTORY ${dir} OUTPUT_VARIABLE deps ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not list the includes of ${source}: ${err}")
  endif()
  string(REGEX MATCHALL "[^ \\\n]+" deps "${deps}")
  foreach(dep IN LISTS deps)
    if(dep MATCHES "/qpdf/|/pdfsig/pdfsig\\.h$|/pdfsig/validate\\.h$"
       OR (dep MATCHES "/openssl/" AND NOT dep IN_LIST allowed))
      message(FATAL_ERROR "${source} includes ${dep}")
    endif()
  endforeach()
  math(EXPR checked "${checked} + 1")
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no source of the window found in ${BUILD}/compile_commands.json")
endif()
message(STATUS "${checked} sources of the window checked")
