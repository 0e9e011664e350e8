# Warnings and sanitizer options live in INTERFACE targets that every target links.

add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion -Wpedantic)
if(DUPEHUNT_WERROR)
  target_compile_options(project_warnings INTERFACE -Werror)
endif()

add_library(project_options INTERFACE)
target_link_libraries(project_options INTERFACE project_warnings)
if(DUPEHUNT_SANITIZE AND DUPEHUNT_TSAN)
  message(FATAL_ERROR "DUPEHUNT_SANITIZE and DUPEHUNT_TSAN exclude each other: use two build trees")
endif()
if(DUPEHUNT_TSAN)
  target_compile_options(project_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(project_options INTERFACE -fsanitize=thread)
endif()
# Without the dynamic-type check (vptr): it reads an object's memory through a
# pipe, so in a process that has run out of descriptors (which the walk's
# tests bring about on purpose) every virtual destructor is reported as an
# object of the wrong type. AddressSanitizer still checks those objects'
# memory (use after free, double delete).
if(DUPEHUNT_SANITIZE)
  target_compile_options(project_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(project_options INTERFACE -fsanitize=address,undefined)
endif()

# A test program: links GoogleTest and registers every test case with CTest.
function(dupehunt_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main project_options)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The programs carry the C++ run-time with them: no shared libstdc++ to load
# keeps a small run's memory at about half. Sanitizer builds keep the shared
# run-time, which the sanitizers expect.
add_library(program_options INTERFACE)
target_link_libraries(program_options INTERFACE project_options)
if(NOT WIN32 AND NOT DUPEHUNT_SANITIZE AND NOT DUPEHUNT_TSAN)
  target_link_options(program_options INTERFACE -static-libstdc++ -static-libgcc)
endif()
