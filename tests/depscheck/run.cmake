# Runs the dependency check on the fixture tree and expects it to refuse
# exactly the two includes outside DEPS, accepting the ones reached
# transitively.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with includes outside DEPS:\n${all}")
endif()
foreach(want
    "2 include\\(s\\) outside DEPS"
    "src/top/top.cc: #include \"side/side.h\": package top does not depend on side"
    "src/top/top.cc: #include <yaml-cpp/yaml.h>: package top does not link yaml-cpp")
  if(NOT all MATCHES "${want}")
    message(FATAL_ERROR "missing from the check's report: ${want}\n${all}")
  endif()
endforeach()
