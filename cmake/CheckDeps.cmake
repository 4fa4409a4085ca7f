# Checks that every package under <ROOT>/src includes only headers of the
# packages and libraries it depends on, and depends on nothing it does not
# include. Run as
#
#   cmake -DROOT=<source tree> -P cmake/CheckDeps.cmake
#
# A package is a folder of src/ whose CMakeLists.txt calls
# kelto_package(<name> DEPS <target>...). Its files are the .h and .cc files
# in that folder and in its subfolders, except a subfolder with a
# CMakeLists.txt of its own: that one builds a target of its own, and its
# files are checked against what it links there (target_link_libraries),
# with the headers of its package besides.
#
# Dependencies count transitively: a package may include the headers of
# every package it reaches through DEPS. `#include "<pkg>/..."` must name
# itself or a package it reaches; `#include <...>` of a known library must
# name a library it reaches. Every entry of DEPS must in turn be used: a
# kelto package or known library none of whose headers the package includes
# is refused, also when it only leads to another one the package includes
# (name that one instead). Folders without kelto_package() (the command
# layer, which links everything) are not checked. Every problem is listed;
# the script fails when there is one. With -DCLOSURE=<package> it prints
# what that package reaches instead.

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT)
  message(FATAL_ERROR "CheckDeps: pass -DROOT=<source tree>")
endif()

# Header prefixes of the libraries packages link, and the target that brings
# each. Libraries used only through their headers (libcurl and libcrypto are
# loaded at run time) are not listed, nor are those that bring no header of
# their own (Threads::Threads): DEPS entries of those are not checked.
set(_lib_prefixes re2/ nlohmann/ yaml-cpp/ fmt/ CLI/ zlib.h httplib.h poppler/ boost/ seccomp.h
    yaml.h)
set(_lib_targets PkgConfig::RE2 nlohmann_json::nlohmann_json yaml-cpp kelto_fmt CLI11::CLI11
    ZLIB::ZLIB PkgConfig::HTTPLIB PkgConfig::POPPLER_CPP Boost::headers PkgConfig::LIBSECCOMP
    PkgConfig::LIBYAML)

# The arguments of the first call `command(...)` in `text`, as a list.
function(_call_args text command out)
  set(_args "")
  if(text MATCHES "${command}\\(([^)]*)\\)")
    string(REGEX REPLACE "#[^\n]*" "" _body "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "[ \t\r\n]+" ";" _args "${_body}")
    list(FILTER _args EXCLUDE REGEX "^$")
  endif()
  set(${out} ${_args} PARENT_SCOPE)
endfunction()

file(GLOB _dirs LIST_DIRECTORIES true RELATIVE "${ROOT}/src" "${ROOT}/src/*")
set(_packages "")
# Checked units: each package, and each subfolder of one that builds a
# target of its own ("<package>/<folder>").
set(_units "")
foreach(_d IN LISTS _dirs)
  set(_cml "${ROOT}/src/${_d}/CMakeLists.txt")
  if(NOT IS_DIRECTORY "${ROOT}/src/${_d}" OR NOT EXISTS "${_cml}")
    continue()
  endif()
  list(APPEND _all_dirs ${_d})
  file(READ "${_cml}" _text)
  if(NOT _text MATCHES "kelto_package\\(")
    continue()
  endif()
  _call_args("${_text}" kelto_package _args)
  list(POP_FRONT _args _name)
  list(REMOVE_ITEM _args DEPS)
  list(APPEND _packages ${_name})
  list(APPEND _units ${_name})
  set(_dir_of_${_name} ${_d})
  set(_deps_of_${_name} ${_args})
  set(_own_of_${_name} ${_d})
  set(_where_of_${_name} "package ${_name}")
  set(_list_of_${_name} "its DEPS")
  # Its files: every .h and .cc below it but those of a subfolder that has
  # a CMakeLists.txt of its own (which is a unit of its own).
  file(GLOB_RECURSE _files "${ROOT}/src/${_d}/*.h" "${ROOT}/src/${_d}/*.cc")
  file(GLOB_RECURSE _subs LIST_DIRECTORIES true "${ROOT}/src/${_d}/*")
  foreach(_s IN LISTS _subs)
    if(NOT IS_DIRECTORY "${_s}" OR NOT EXISTS "${_s}/CMakeLists.txt")
      continue()
    endif()
    list(FILTER _files EXCLUDE REGEX "^${_s}/")
    file(RELATIVE_PATH _unit "${ROOT}/src" "${_s}")
    file(READ "${_s}/CMakeLists.txt" _sub_text)
    _call_args("${_sub_text}" target_link_libraries _sub_args)
    if(_sub_args)
      list(POP_FRONT _sub_args)  # the target
    endif()
    list(REMOVE_ITEM _sub_args PRIVATE PUBLIC INTERFACE)
    file(GLOB_RECURSE _sub_files "${_s}/*.h" "${_s}/*.cc")
    list(APPEND _units ${_unit})
    set(_deps_of_${_unit} ${_sub_args})
    set(_own_of_${_unit} ${_d})
    set(_files_of_${_unit} ${_sub_files})
    set(_where_of_${_unit} "folder src/${_unit}")
    set(_list_of_${_unit} "target_link_libraries in src/${_unit}/CMakeLists.txt")
  endforeach()
  set(_files_of_${_name} ${_files})
endforeach()

# The closure of one unit's DEPS: the kelto packages and library targets it
# reaches.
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
foreach(_name IN LISTS _units)
  _closure(${_name} _reach)
  set(_where "${_where_of_${_name}}")
  # The DEPS entries its files include something of.
  set(_used "")
  set(_files ${_files_of_${_name}})
  list(SORT _files)
  foreach(_f IN LISTS _files)
    file(STRINGS "${_f}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    file(RELATIVE_PATH _rel "${ROOT}" "${_f}")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "#[ \t]*include[ \t]*\"([^/\"]+)/[^\"]*\"")
        set(_pkg ${CMAKE_MATCH_1})
        if(_pkg STREQUAL _own_of_${_name} OR NOT _pkg IN_LIST _all_dirs)
          continue()
        endif()
        list(APPEND _used kelto_${_pkg})
        if(NOT kelto_${_pkg} IN_LIST _reach)
          string(STRIP "${_line}" _line)
          list(APPEND _problems
               "${_rel}: ${_line}: ${_where} does not depend on ${_pkg} (add kelto_${_pkg} to ${_list_of_${_name}}, or drop the include)")
        endif()
      elseif(_line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(_header ${CMAKE_MATCH_1})
        set(_i 0)
        foreach(_prefix IN LISTS _lib_prefixes)
          list(GET _lib_targets ${_i} _target)
          math(EXPR _i "${_i} + 1")
          string(FIND "${_header}" "${_prefix}" _at)
          if(NOT _at EQUAL 0)
            continue()
          endif()
          list(APPEND _used ${_target})
          if(NOT _target IN_LIST _reach)
            string(STRIP "${_line}" _line)
            list(APPEND _problems
                 "${_rel}: ${_line}: ${_where} does not link ${_target} (add it to ${_list_of_${_name}}, or drop the include)")
          endif()
        endforeach()
      endif()
    endforeach()
  endforeach()
  # Every entry it names must be one it includes: a kelto package, or a
  # library whose headers are known.
  foreach(_dep IN LISTS _deps_of_${_name})
    if(NOT _dep MATCHES "^kelto_" AND NOT _dep IN_LIST _lib_targets)
      continue()
    endif()
    if(_dep IN_LIST _used)
      continue()
    endif()
    list(APPEND _problems
         "${_where}: ${_dep} in ${_list_of_${_name}} is not used (no file includes its headers): drop it, or name what it leads to instead")
  endforeach()
endforeach()

if(_problems)
  list(LENGTH _problems _n)
  list(JOIN _problems "\n  " _text)
  message(FATAL_ERROR "package dependency check: ${_n} problem(s):\n  ${_text}")
endif()
