# TALIX_SANITIZER: "" (none), "address" (ASan + UBSan) or "thread" (TSan).
set(TALIX_SANITIZER "" CACHE STRING "Sanitizer build: address or thread")
option(TALIX_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(TALIX_BUILD_BENCH "Build the benchmarks" ON)

if(TALIX_SANITIZER STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TALIX_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TALIX_SANITIZER STREQUAL "")
  message(FATAL_ERROR "TALIX_SANITIZER must be empty, address or thread")
endif()

# Fuzz builds instrument every library for coverage and run under ASan+UBSan.
if(TALIX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALIX_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
