# Warnings and sanitizers for every target of the project, set in one place.

if(QM_ASAN AND QM_TSAN)
  message(FATAL_ERROR "QM_ASAN and QM_TSAN cannot be combined")
endif()

set(QM_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                -Wno-unused-parameter)
set(QM_SANITIZE_FLAGS "")
if(QM_ASAN)
  set(QM_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(QM_TSAN)
  set(QM_SANITIZE_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()

if(QM_SANITIZE_FLAGS)
  add_compile_options(${QM_SANITIZE_FLAGS})
  add_link_options(${QM_SANITIZE_FLAGS})
endif()

# qm_setup_target(<target>): project warnings on one of our own targets.
function(qm_setup_target target)
  target_compile_options(${target} PRIVATE ${QM_WARNINGS})
  if(QM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # g++ 12's optimiser reports overlapping copies inside its own std::string concatenation wherever that
  # is inlined (a known false report, gone in g++ 13).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<CONFIG:Debug>>>:-Wno-restrict>")
  endif()
endfunction()

# qm_quiet_gcc12_container_warnings(<target>): g++ 12 with the optimiser on reports out-of-bounds copies
# inside its own libstdc++ (vector::insert, string concatenation) inlined into test bodies that build
# buffers of a known small size. Those reports are about the library's unreachable branches, not our
# code. Tests only: the library's own code keeps these warnings.
function(qm_quiet_gcc12_container_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE
      "$<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
  endif()
endfunction()

# qm_library(<name> <sources...>): a static library of one folder, included by folder path.
function(qm_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  qm_setup_target(${name})
endfunction()

# qm_test(<name> LABELS <labels...> SOURCES <sources...> LIBS <libs...>): one GoogleTest binary.
function(qm_test name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  qm_setup_target(${name})
  qm_quiet_gcc12_container_warnings(${name})
  # The test framework's headers cost more to compile than most tests themselves.
  target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()
