# One static library per folder from every .cpp under its src/, and one test executable per
# tests/*_test.cpp. A test file's label comes from its name: *_itest.cpp is "integration",
# *_uitest.cpp is "ui", *_e2etest.cpp is "e2e" (the real executable against the fakes), anything else
# "unit"; the folder name is added as a label too.
# The sanitizer test build links the folders as shared libraries: some sixty test programs each carrying a
# static copy of the core would take gigabytes of disk and link time. Release builds stay static.
if(VARNEL_SANITIZE)
  set(VARNEL_LIB_KIND SHARED)
else()
  set(VARNEL_LIB_KIND STATIC)
endif()

function(varnel_module name)
  cmake_parse_arguments(M "" "" "LINK" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} ${VARNEL_LIB_KIND} ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_LINK})
  endif()
endfunction()

function(varnel_tests module)
  cmake_parse_arguments(T "" "" "LINK" ${ARGN})
  if(NOT VARNEL_BUILD_TESTS)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_itest.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_uitest.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_e2etest.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${module}_${base})
    add_executable(${exe} ${t} ${helpers})
    target_link_libraries(${exe} PRIVATE ${T_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR})
    add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    if(base MATCHES "_itest$")
      set(label integration)
    elseif(base MATCHES "_uitest$")
      set(label ui)
    elseif(base MATCHES "_e2etest$")
      set(label e2e)
    else()
      set(label unit)
    endif()
    set_tests_properties(${exe} PROPERTIES LABELS "${label};${module}" TIMEOUT 300)
    # Shared services of the test session take turns: the one Secret Service (tests of the credential
    # store, and tests that start the real program, whose fresh home clears the stored login), and the
    # one X display (windows, focus and typed keys of one test would reach another's window).
    set(locks "")
    file(STRINGS ${t} starts_program REGEX "ProgramHome")
    if(base MATCHES "^credentials_" OR starts_program)
      list(APPEND locks secret_service)
    endif()
    if(base MATCHES "_(ui|e2e)test$")
      list(APPEND locks display)
    endif()
    if(locks)
      set_tests_properties(${exe} PROPERTIES RESOURCE_LOCK "${locks}")
    endif()
  endforeach()
endfunction()
