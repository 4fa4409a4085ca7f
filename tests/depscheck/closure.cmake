# What a package reaches through DEPS: the check's closure on the fixture
# tree (transitive, nothing beside), and on the real tree the packages that
# serve HTTP without the local API: fleet and studio reach httpd, never
# server or its warm-model pool.

cmake_minimum_required(VERSION 3.25)
function(closure root pkg out)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DCLOSURE=${pkg} -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "closure of ${pkg} failed:\n${o}${e}")
  endif()
  string(STRIP "${o}${e}" text)
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

closure(${FIXTURE} top got)
if(NOT got STREQUAL "PkgConfig::RE2;kelto_low;kelto_mid")
  message(FATAL_ERROR "closure of the fixture's top: ${got}")
endif()

foreach(pkg fleet studio)
  closure(${ROOT} ${pkg} got)
  if(NOT "kelto_httpd" IN_LIST got)
    message(FATAL_ERROR "${pkg} does not reach httpd: ${got}")
  endif()
  foreach(local_api kelto_server kelto_daemon)
    if(local_api IN_LIST got)
      message(FATAL_ERROR "${pkg} reaches ${local_api}, the local API's: ${got}")
    endif()
  endforeach()
endforeach()
