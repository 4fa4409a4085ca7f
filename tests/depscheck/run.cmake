# Runs the dependency check on the fixture tree and expects it to refuse
# exactly the includes outside DEPS (subfolders' among them) and the DEPS
# entry nothing includes, accepting the includes reached transitively.
execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${FIXTURE} -P ${CHECK}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree with includes outside DEPS:\n${all}")
endif()
foreach(want
    "5 problem\\(s\\)"
    "src/top/top.cc: #include \"side/side.h\": package top does not depend on side"
    "src/top/top.cc: #include <yaml-cpp/yaml.h>: package top does not link yaml-cpp"
    "src/top/detail/detail.h: #include \"side/side.h\": package top does not depend on side"
    "src/mid/plugin/plugin.cc: #include \"low/low.h\": folder src/mid/plugin does not depend on low \\(add kelto_low to target_link_libraries in src/mid/plugin/CMakeLists.txt, or drop the include\\)"
    "package side: kelto_low in its DEPS is not used")
  if(NOT all MATCHES "${want}")
    message(FATAL_ERROR "missing from the check's report: ${want}\n${all}")
  endif()
endforeach()
