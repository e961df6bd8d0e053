# Include roots: a library puts on its users' include path only its own
# headers, so that an include of another library's header fails to build
# unless that library is linked, and an include of a private header fails
# everywhere but where it is meant.
#
# quorvel_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <folder> [<name>]
#                      HEADERS <header>...)
# links each ${PROJECT_SOURCE_DIR}/<folder>/<header> into a root of its own
# in the build tree, under the same <folder>/<header> path, so that sources
# keep including "<folder>/<header>"; and adds that root to the target. <name>
# tells two roots of one target apart (a public and a private one).
get_filename_component(QUORVEL_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(quorvel_include_root target scope folder)
  cmake_parse_arguments(ROOT "" "" "HEADERS" ${ARGN})
  set(name ${target})
  if(ROOT_UNPARSED_ARGUMENTS)
    list(GET ROOT_UNPARSED_ARGUMENTS 0 suffix)
    set(name ${target}.${suffix})
  endif()
  if(NOT ROOT_HEADERS)
    message(FATAL_ERROR "include root ${name}: no headers")
  endif()
  set(root ${CMAKE_BINARY_DIR}/include-roots/${name})
  foreach(header ${ROOT_HEADERS})
    set(source ${QUORVEL_SOURCE_ROOT}/${folder}/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "include root ${name}: ${folder}/${header} does not exist")
    endif()
    set(link ${root}/${folder}/${header})
    get_filename_component(link_dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${link_dir})
    file(CREATE_LINK ${source} ${link} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# The headers of a folder, relative to it; RECURSE takes its subfolders too.
function(quorvel_headers_of out folder)
  cmake_parse_arguments(HDR "RECURSE" "" "" ${ARGN})
  set(base ${QUORVEL_SOURCE_ROOT}/${folder})
  if(HDR_RECURSE)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS RELATIVE ${base} ${base}/*.h)
  else()
    file(GLOB found CONFIGURE_DEPENDS RELATIVE ${base} ${base}/*.h)
  endif()
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()
