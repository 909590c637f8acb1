include(GoogleTest)

# add_subdirectory() for every child folder of DIR that has a CMakeLists.txt,
# so that each tool, test area, benchmark or fuzz target owns its folder.
# Further arguments, when given, name the only children to add.
function(talix_add_children dir)
  set(only ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(only AND NOT child IN_LIST only)
      continue()
    endif()
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# talix_add_gtest(<name> LABEL <label> SOURCES <files...> LIBS <targets...> [TIMEOUT <s>] [SERIAL])
# One GoogleTest binary linked with the shared test support (tests/support);
# each of its tests becomes a CTest test with the label.
# SERIAL marks tests that use fixed multicast groups or network namespaces.
function(talix_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} talix_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# talix_test_programs(<target> <MACRO>=<program>...)
# Builds each program before target and hands its path to target's sources as
# the string macro MACRO.
function(talix_test_programs target)
  foreach(pair IN LISTS ARGN)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 macro)
    list(GET parts 1 program)
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endforeach()
endfunction()

# talix_add_fuzzer(<name> SOURCES <files...> LIBS <targets...>)
# A libFuzzer target (clang, -DTALIX_FUZZ=ON). Its seed corpus lives in the
# folder's corpus/ directory; scripts/run-fuzzers.sh runs every target named
# in <build>/fuzzers/*.txt on a copy of that corpus.
if(TALIX_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(talix_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers/${name}.txt
       CONTENT "$<TARGET_FILE:${name}> ${CMAKE_CURRENT_SOURCE_DIR}/corpus\n")
endfunction()
