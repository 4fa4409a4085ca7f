# Checks that every package under <ROOT>/src includes only headers of the
# packages and libraries it depends on. Run as
#
#   cmake -DROOT=<source tree> -P cmake/CheckDeps.cmake
#
# A package is a folder of src/ whose CMakeLists.txt calls
# kelto_package(<name> DEPS <target>...). Dependencies count transitively:
# a package may include the headers of every package it reaches through
# DEPS. `#include "<pkg>/..."` must name itself or a package it reaches;
# `#include <...>` of a known library must name a library it reaches. Folders
# without kelto_package() (the command layer, which links everything) are
# not checked. Every offending line is listed; the script fails when there
# is one. With -DCLOSURE=<package> it prints what that package reaches
# instead.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "CheckDeps: pass -DROOT=<source tree>")
endif()

# Header prefixes of the libraries packages link, and the target that brings
# each. Libraries used only through their headers (libcurl and libcrypto are
# loaded at run time) are not listed.
set(_lib_prefixes re2/ nlohmann/ yaml-cpp/ fmt/ CLI/ zlib.h httplib.h poppler/ boost/ seccomp.h)
set(_lib_targets PkgConfig::RE2 nlohmann_json::nlohmann_json yaml-cpp kelto_fmt CLI11::CLI11
    ZLIB::ZLIB PkgConfig::HTTPLIB PkgConfig::POPPLER_CPP Boost::headers PkgConfig::LIBSECCOMP)

file(GLOB _dirs LIST_DIRECTORIES true RELATIVE "${ROOT}/src" "${ROOT}/src/*")
set(_packages "")
foreach(_d IN LISTS _dirs)
  set(_cml "${ROOT}/src/${_d}/CMakeLists.txt")
  if(NOT IS_DIRECTORY "${ROOT}/src/${_d}" OR NOT EXISTS "${_cml}")
    continue()
  endif()
  list(APPEND _all_dirs ${_d})
  file(READ "${_cml}" _text)
  if(NOT _text MATCHES "kelto_package\\(([^)]*)\\)")
    continue()
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" ";" _args "${CMAKE_MATCH_1}")
  list(FILTER _args EXCLUDE REGEX "^$")
  list(POP_FRONT _args _name)
  list(REMOVE_ITEM _args DEPS)
  list(APPEND _packages ${_name})
  set(_dir_of_${_name} ${_d})
  set(_deps_of_${_name} ${_args})
endforeach()

# The closure of one package's DEPS: the kelto packages and library targets
# it reaches.
function(_closure name out)
  set(_seen "")
  set(_todo ${_deps_of_${name}})
  while(_todo)
    list(POP_FRONT _todo _t)
    if(_t IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_t})
    if(_t MATCHES "^kelto_(.+)$")
      list(APPEND _todo ${_deps_of_${CMAKE_MATCH_1}})
    endif()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# With -DCLOSURE=<package>: print what that package reaches through DEPS,
# one target a line in sorted order, and check nothing.
if(DEFINED CLOSURE)
  if(NOT CLOSURE IN_LIST _packages)
    message(FATAL_ERROR "CheckDeps: no package ${CLOSURE}")
  endif()
  _closure(${CLOSURE} _reach)
  list(SORT _reach)
  list(JOIN _reach "\n" _text)
  message("${_text}")
  return()
endif()

set(_problems "")
foreach(_name IN LISTS _packages)
  _closure(${_name} _reach)
  set(_dir "${ROOT}/src/${_dir_of_${_name}}")
  file(GLOB _files "${_dir}/*.h" "${_dir}/*.cc")
  list(SORT _files)
  foreach(_f IN LISTS _files)
    file(STRINGS "${_f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    file(RELATIVE_PATH _rel "${ROOT}" "${_f}")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "#[ \t]*include[ \t]*\"([^/\"]+)/[^\"]*\"")
        set(_pkg ${CMAKE_MATCH_1})
        if(_pkg STREQUAL _dir_of_${_name} OR NOT _pkg IN_LIST _all_dirs)
          continue()
        endif()
        if(NOT kelto_${_pkg} IN_LIST _reach)
          string(STRIP "${_line}" _line)
          list(APPEND _problems
               "${_rel}: ${_line}: package ${_name} does not depend on ${_pkg} (add kelto_${_pkg} to its DEPS, or drop the include)")
        endif()
      elseif(_line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(_header ${CMAKE_MATCH_1})
        set(_i 0)
        foreach(_prefix IN LISTS _lib_prefixes)
          list(GET _lib_targets ${_i} _target)
          math(EXPR _i "${_i} + 1")
          string(FIND "${_header}" "${_prefix}" _at)
          if(_at EQUAL 0 AND NOT _target IN_LIST _reach)
            string(STRIP "${_line}" _line)
            list(APPEND _problems
                 "${_rel}: ${_line}: package ${_name} does not link ${_target} (add it to its DEPS, or drop the include)")
          endif()
        endforeach()
      endif()
    endforeach()
  endforeach()
endforeach()

if(_problems)
  list(LENGTH _problems _n)
  list(JOIN _problems "\n  " _text)
  message(FATAL_ERROR "package dependency check: ${_n} include(s) outside DEPS:\n  ${_text}")
endif()
