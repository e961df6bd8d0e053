# Compiles one-line sources with a library's include path, as a user of that
# library would: each include in OK must build, each in REFUSED must not.
#   cmake -DCOMPILER=... -DNAME=... -DINCLUDES=a|b -DOK=x.h|y.h -DREFUSED=z.h
#         -DWORK=dir -P check_include_roots.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" includes "${INCLUDES}")
string(REPLACE "|" ";" ok "${OK}")
string(REPLACE "|" ";" refused "${REFUSED}")
set(flags)
foreach(dir ${includes})
  list(APPEND flags -I${dir})
endforeach()
file(MAKE_DIRECTORY ${WORK})
foreach(kind ok refused)
  foreach(header ${${kind}})
    string(MAKE_C_IDENTIFIER ${header} stem)
    set(source ${WORK}/${NAME}_${stem}.cpp)
    file(WRITE ${source} "#include \"${header}\"\n")
    execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${flags} ${source}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(kind STREQUAL "ok" AND NOT status EQUAL 0)
      message(SEND_ERROR "${NAME}: \"${header}\" should build and does not")
    elseif(kind STREQUAL "refused" AND status EQUAL 0)
      message(SEND_ERROR "${NAME}: \"${header}\" should be out of reach and builds")
    else()
      message(STATUS "${NAME}: \"${header}\" ${kind}")
    endif()
  endforeach()
endforeach()
