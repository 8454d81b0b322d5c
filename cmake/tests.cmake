enable_testing()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(gtest_target gtest gtest_main gmock gmock_main)
  target_compile_options(${gtest_target} PRIVATE -w)
endforeach()

file(GLOB_RECURSE VARDEL_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_test.cc)
add_executable(vardel_tests ${VARDEL_TEST_SOURCES})
target_link_libraries(vardel_tests PRIVATE vardel_objects vardel_testlib GTest::gtest_main GTest::gmock)
target_compile_definitions(vardel_tests PRIVATE VARDEL_BINARY_DIR="${PROJECT_BINARY_DIR}")

include(GoogleTest)
# Suites whose names end in "Slow" carry the label "slow": the sanitizer runs leave them out.
gtest_discover_tests(vardel_tests TEST_FILTER "-*Slow.*" DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 600)
gtest_discover_tests(vardel_tests TEST_FILTER "*Slow.*" DISCOVERY_TIMEOUT 60
                     PROPERTIES TIMEOUT 900 LABELS slow)

# End-to-end tests drive the built program over pipes.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
file(GLOB VARDEL_E2E_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/*_test.py)
foreach(e2e ${VARDEL_E2E_TESTS})
  get_filename_component(e2e_name ${e2e} NAME_WE)
  add_test(NAME e2e.${e2e_name}
           COMMAND ${Python3_EXECUTABLE} ${e2e} $<TARGET_FILE:vardel> ${PROJECT_BINARY_DIR})
  set_tests_properties(e2e.${e2e_name} PROPERTIES TIMEOUT 600 LABELS e2e)
endforeach()
# Status 77: python-chess is not vendored beside the project, so there is nothing to drive it with.
set_tests_properties(e2e.python_chess_test PROPERTIES SKIP_RETURN_CODE 77)
# Both write "data-..." directories beside the program and remove the new ones they find there:
# side by side, one would take the other's.
set_tests_properties(e2e.selfplay_test e2e.training_data_test
                     PROPERTIES RESOURCE_LOCK training_data_directories)

# libfathom, an independent Syzygy prober, is an oracle for the tablebase tests and the probe
# benchmark only; the program never links it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  find_library(FATHOM_LIBRARY fathom)
  find_path(FATHOM_INCLUDE_DIR tbprobe.h)
endif()
if(FATHOM_LIBRARY AND FATHOM_INCLUDE_DIR)
  foreach(fathom_user vardel_tests syzygy_bench)
    if(TARGET ${fathom_user})
      target_link_libraries(${fathom_user} PRIVATE ${FATHOM_LIBRARY})
      target_compile_definitions(${fathom_user} PRIVATE VARDEL_HAVE_FATHOM=1)
    endif()
  endforeach()
endif()
