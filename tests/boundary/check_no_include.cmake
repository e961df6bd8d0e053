# Fails when a source or header in a folder includes what that folder must
# not know (a command-line library in the client, whose types belong to the
# commands that fill its options).
#   cmake -DFOLDER=dir -DPATTERN=regex -DWHY=text -P check_no_include.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE files ${FOLDER}/*.h ${FOLDER}/*.cpp)
set(found 0)
foreach(file ${files})
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]${PATTERN}")
  foreach(line ${lines})
    message(SEND_ERROR "${file}: ${line} (${WHY})")
    set(found 1)
  endforeach()
endforeach()
list(LENGTH files count)
if(NOT found)
  message(STATUS "${count} files of ${FOLDER}: none includes ${PATTERN}")
endif()
