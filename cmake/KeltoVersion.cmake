# The short commit comes from git at configure time; outside a checkout a
# placeholder stands in.
set(KELTO_COMMIT "0000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${CMAKE_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --short=7 HEAD
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                  OUTPUT_VARIABLE _kelto_commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _kelto_git_rc ERROR_QUIET)
  if(_kelto_git_rc EQUAL 0 AND _kelto_commit MATCHES "^[0-9a-f]+$")
    set(KELTO_COMMIT "${_kelto_commit}")
  endif()
  # Re-run configure when HEAD moves so the version text stays true.
  if(EXISTS "${CMAKE_SOURCE_DIR}/.git/HEAD")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/.git/HEAD")
    file(READ "${CMAKE_SOURCE_DIR}/.git/HEAD" _kelto_head)
    if(_kelto_head MATCHES "^ref: ([^\n]+)")
      if(EXISTS "${CMAKE_SOURCE_DIR}/.git/${CMAKE_MATCH_1}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/.git/${CMAKE_MATCH_1}")
      endif()
    endif()
  endif()
endif()
set(KELTO_DEFAULT_REGISTRY "registry.keltovan.com" CACHE STRING
    "Host of the default registry service that login, logout and whoami use")
configure_file(${CMAKE_SOURCE_DIR}/cmake/version.h.in ${CMAKE_BINARY_DIR}/generated/kelto/version.h @ONLY)
