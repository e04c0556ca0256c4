# twa_library(NAME SRCS ... DEPS ...): a module library twa_<name>, alias twa::<name>.
function(twa_library NAME)
  cmake_parse_arguments(A "" "" "SRCS;DEPS" ${ARGN})
  add_library(twa_${NAME} STATIC ${A_SRCS})
  add_library(twa::${NAME} ALIAS twa_${NAME})
  target_include_directories(twa_${NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(twa_${NAME} PRIVATE ${TWA_WARNINGS} ${TWA_LTO_COMPILE})
  target_link_libraries(twa_${NAME} PUBLIC ${A_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY TWA_LIBRARIES twa_${NAME})
endfunction()

# twa_test(NAME SRCS ... DEPS ...): one GoogleTest binary per module, registered with CTest.
function(twa_test NAME)
  cmake_parse_arguments(A "" "" "SRCS;DEPS;LABELS" ${ARGN})
  add_executable(test_${NAME} ${A_SRCS})
  target_compile_options(test_${NAME} PRIVATE ${TWA_WARNINGS})
  target_include_directories(test_${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(test_${NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Export symbols so fault stacks name functions, not only addresses.
  set_target_properties(test_${NAME} PROPERTIES ENABLE_EXPORTS ON)
  add_test(NAME ${NAME} COMMAND test_${NAME})
  set_tests_properties(${NAME} PROPERTIES TIMEOUT 600)
  if(A_LABELS)
    set_tests_properties(${NAME} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# twa_fuzz(NAME SRCS ... LIBS ...): a libFuzzer target (clang only) built with
# AddressSanitizer and UndefinedBehaviorSanitizer. It compiles the sources it
# fuzzes itself, so that they carry the coverage instrumentation, and the rest
# of the tree need not build with clang:
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTWA_BENCH=OFF
# Clang before 19 announces concepts as incomplete, which hides libstdc++'s
# <expected>; clang 16 implements what <expected> needs (conditionally trivial
# special members), so the fuzz build tells libstdc++ so. Clang 14 lacks it.
function(twa_fuzz NAME)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES Clang)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SRCS;LIBS" ${ARGN})
  add_executable(${NAME} ${A_SRCS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${NAME} PRIVATE ${TWA_WARNINGS} -g -O1 -fno-omit-frame-pointer
                         -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    target_compile_options(${NAME} PRIVATE -U__cpp_concepts -D__cpp_concepts=202002L)
  endif()
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} Threads::Threads)
endfunction()
