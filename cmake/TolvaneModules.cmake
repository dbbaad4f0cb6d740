# Helpers that turn a folder into a module library, a test executable or a
# benchmark, so that each module's build rules live beside its code.
#
#   tvl_module(NAME DEPS <other modules> LIBS <imported targets>)
#     src/<layer>/<module>/CMakeLists.txt: a static library tvl_<NAME> from the
#     folder's *.cpp files. DEPS are module names (without the tvl_ prefix)
#     and are public: a module's header may include the headers of what it
#     depends on. LIBS are outside libraries, private unless PUBLIC_LIBS is
#     used. The layer is the folder's first component under src/; a module may
#     depend on modules of its own layer and of the layers below it, and
#     tvl_check_layers() refuses the configure step otherwise.
#
#   tvl_test(NAME DEPS <modules> [SANITIZE [FIXTURES <modules>]] [LIBS ...])
#     tests/<path>/CMakeLists.txt: an executable test_<NAME> from the folder's
#     *.cpp files, linked with GoogleTest and tests/support. SANITIZE marks
#     tests of code that parses untrusted input: CI runs them again in the
#     sanitizer build. FIXTURES are modules such a test links only to set up
#     and keep the state the checked code works on (the database, the data
#     folder, the log, the file engine), never one that reads outside input;
#     the sanitizer build takes them from the main build unless another
#     sanitized test checks them (tvl_link_prebuilt_modules).

# g++ 12 reports -Wmaybe-uninitialized for values moved out of std::expected
# and std::variant at -O2 (false positives inside libstdc++), so that one is
# off; everything else stays on and our code builds without warnings.
# A Result left unread is an error, not a warning.
set(TVL_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wno-maybe-uninitialized
    -Werror=unused-result)
# In a unity build each source is included into a generated file, so g++
# takes the private types of a source for those of a header and warns about
# every class that holds one; the warning says nothing about the code then.
if(CMAKE_UNITY_BUILD)
  list(APPEND TVL_WARNINGS -Wno-subobject-linkage)
endif()

add_library(tvl_options INTERFACE)
target_compile_options(tvl_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${TVL_WARNINGS}>)
# g++ collects its garbage only once its heap has passed this size (in KiB;
# the default is 128 MiB): nearly every file of the tree is then compiled
# without a collection. That takes about a fifteenth off the compile time of
# the tree; most of what a collection finds is still in use, so the largest
# files' compilers grew by a tenth at most (measured). At 1 GiB the largest
# were still collected once or twice, a tenth of their time for no memory
# saved.
target_compile_options(tvl_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=4194304>)
target_include_directories(tvl_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tvl_options INTERFACE TVL_VERSION="${PROJECT_VERSION}")
# Only the shared test helpers (test::source_dir) and benchmarks need the
# checkout's location; keeping it off the modules' and the tests' command
# lines lets the compiler cache serve one checkout's objects to a clone
# elsewhere.
add_library(tvl_source_dir INTERFACE)
target_compile_definitions(tvl_source_dir INTERFACE TVL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(tvl_options INTERFACE Threads::Threads fmt::fmt)
if(TVL_SANITIZE)
  target_compile_options(tvl_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tvl_options INTERFACE -fsanitize=address,undefined)
endif()

# One precompiled header for the whole tree: the standard library, fmt and
# our error and JSON types are what nearly every file includes, and parsing
# them once keeps clean builds fast as the module count grows (the last two,
# with the <ranges> the JSON type brings, are half a second a module).
# Heavy libraries (Beast, nlohmann-json) stay out of it on purpose so that
# they are paid for only where used.
add_library(tvl_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(tvl_pch PUBLIC tvl_options)
target_precompile_headers(tvl_pch PUBLIC ${PROJECT_SOURCE_DIR}/cmake/pch.h)

# Test code is compiled without optimisation: test files are about two
# thirds of the tree's compile time and -O0 takes a third off each, while the
# code under test keeps the build's own level. The test framework joins the
# shared header in a precompiled header of the tests' own (built at the same
# level, or GCC would refuse to use it).
set(TVL_TEST_OPT -O0)
# The outside origins the programs read from the environment, pointed at a
# closed loopback port for every test and every program a test starts: a
# test that forgets its own stand-in gets a refused connection, never a
# query to the machine's resolver (tests/support/network_guard.cpp fails a
# test that looks up any other name).
set(TVL_TEST_ORIGINS "TVL_MODEL_CATALOG_URL=http://127.0.0.1:9/llm-metadata/api/all.json"
    "TVL_ANALYTICS_COLLECTOR=http://127.0.0.1:9")
if(TVL_BUILD_TESTS)
  add_library(tvl_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(tvl_test_pch PUBLIC tvl_options GTest::gtest GTest::gmock)
  target_compile_options(tvl_test_pch PRIVATE ${TVL_TEST_OPT})
  target_include_directories(tvl_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_precompile_headers(tvl_test_pch PUBLIC ${PROJECT_SOURCE_DIR}/cmake/test_pch.h)
endif()

# The layers, from the ground up. A module may use its own layer and those
# below; a lower layer reaches a higher one only through an interface that the
# higher one registers at start-up.
set(TVL_LAYERS base platform store files games mods diagnostics agent mcp publishing ipc shell)

set_property(GLOBAL PROPERTY TVL_MODULES "")
set_property(GLOBAL PROPERTY TVL_MODULE_NAMES "")
set_property(GLOBAL PROPERTY TVL_SANITIZED_TESTS "")

function(tvl_module name)
  cmake_parse_arguments(M "NO_PCH" "" "DEPS;LIBS;PUBLIC_LIBS;SOURCES" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+" layer "${rel}")
  list(FIND TVL_LAYERS "${layer}" rank)
  if(rank EQUAL -1 OR rel STREQUAL layer OR rel MATCHES "^\\.\\.")
    message(FATAL_ERROR "module ${name}: its folder src/${rel} is not inside a layer folder "
                        "(src/<layer>/<module>, layers: ${TVL_LAYERS})")
  endif()
  set_property(GLOBAL PROPERTY TVL_LAYER_${name} ${layer})
  set_property(GLOBAL PROPERTY TVL_DEPS_${name} ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY TVL_MODULE_NAMES ${name})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${M_SOURCES})
  if(NOT srcs)
    add_library(tvl_${name} INTERFACE)
    target_link_libraries(tvl_${name} INTERFACE tvl_options)
    foreach(d ${M_DEPS})
      target_link_libraries(tvl_${name} INTERFACE tvl_${d})
    endforeach()
    target_link_libraries(tvl_${name} INTERFACE ${M_LIBS} ${M_PUBLIC_LIBS})
  else()
    add_library(tvl_${name} STATIC ${srcs})
    # A module's files are compiled as one unit, as a test executable's are:
    # the inline functions and templates that several of its files use are
    # then optimised once, not once per batch of eight, which takes a tenth
    # to two fifths off a module of two or three batches.
    set_target_properties(tvl_${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    target_link_libraries(tvl_${name} PUBLIC tvl_options)
    # Modules compiled with other flags (GTK's -pthread defines _REENTRANT)
    # cannot share the precompiled header.
    if(NOT M_NO_PCH)
      target_precompile_headers(tvl_${name} REUSE_FROM tvl_pch)
    endif()
    foreach(d ${M_DEPS})
      target_link_libraries(tvl_${name} PUBLIC tvl_${d})
    endforeach()
    target_link_libraries(tvl_${name} PRIVATE ${M_LIBS} PUBLIC ${M_PUBLIC_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY TVL_MODULES tvl_${name})
endfunction()

# Refuses a dependency that points up a layer, naming both modules. Runs once
# every module folder is added, since a module may name one declared later.
function(tvl_check_layers)
  get_property(names GLOBAL PROPERTY TVL_MODULE_NAMES)
  foreach(m ${names})
    get_property(layer GLOBAL PROPERTY TVL_LAYER_${m})
    list(FIND TVL_LAYERS "${layer}" rank)
    get_property(deps GLOBAL PROPERTY TVL_DEPS_${m})
    foreach(d ${deps})
      get_property(known GLOBAL PROPERTY TVL_LAYER_${d} SET)
      if(NOT known)
        message(FATAL_ERROR "module ${m} depends on ${d}, which is not a module")
      endif()
      get_property(dlayer GLOBAL PROPERTY TVL_LAYER_${d})
      list(FIND TVL_LAYERS "${dlayer}" drank)
      if(drank GREATER rank)
        message(FATAL_ERROR "module ${m} (layer ${layer}) depends on module ${d} (layer ${dlayer}), "
                            "which stands above it; offer an interface in ${layer} and let ${d} register itself")
      endif()
    endforeach()
  endforeach()
endfunction()

function(tvl_test name)
  cmake_parse_arguments(T "SANITIZE" "" "DEPS;FIXTURES;LIBS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${T_SOURCES})
  if(NOT srcs)
    message(STATUS "test_${name}: no sources yet, skipped")
    return()
  endif()
  add_executable(test_${name} ${srcs})
  # A test executable's files are compiled as one unit: at -O0 most of a test
  # file's time goes to generating code for the templates it instantiates
  # (the test framework's, fmt's, Result's), and files compiled together
  # generate each instantiation once instead of once per batch of eight;
  # that takes about two fifths off the tests' compile time.
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  target_compile_options(test_${name} PRIVATE ${TVL_TEST_OPT})
  target_precompile_headers(test_${name} REUSE_FROM tvl_test_pch)
  target_link_libraries(test_${name} PRIVATE tvl_options tvl_test_support tvl_network_guard GTest::gtest_main
                        GTest::gmock ${T_LIBS})
  foreach(d ${T_DEPS} ${T_FIXTURES})
    target_link_libraries(test_${name} PRIVATE tvl_${d})
  endforeach()
  set(labels unit)
  if(T_SANITIZE)
    list(APPEND labels sanitize)
    set_property(GLOBAL APPEND PROPERTY TVL_SANITIZED_TESTS test_${name})
    list(TRANSFORM T_FIXTURES PREPEND tvl_)
    set_property(GLOBAL PROPERTY TVL_FIXTURES_test_${name} ${T_FIXTURES})
  endif()
  add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600
    ENVIRONMENT "TVL_TEST_BINARY_DIR=${PROJECT_BINARY_DIR};TVL_SOURCE_DIR=${PROJECT_SOURCE_DIR};${TVL_TEST_ORIGINS}")
endfunction()

function(tvl_add_module_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(f ${lists})
    get_filename_component(d ${f} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

function(tvl_add_test_dirs root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  set(dirs "")
  foreach(f ${lists})
    get_filename_component(d ${f} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  # Sorted, a folder comes before those inside it. What lies inside a test
  # folder is that test's data (such as a stand-alone project it
  # configures), not a test folder of its own.
  list(SORT dirs)
  set(test_dirs "")
  foreach(d ${dirs})
    set(inside FALSE)
    foreach(t ${test_dirs})
      string(FIND "${d}/" "${t}/" at)
      if(at EQUAL 0)
        set(inside TRUE)
        break()
      endif()
    endforeach()
    if(inside)
      continue()
    endif()
    list(APPEND test_dirs ${d})
    if(NOT d STREQUAL "${root}/support")
      add_subdirectory(${d})
    endif()
  endforeach()
  get_property(sanitized GLOBAL PROPERTY TVL_SANITIZED_TESTS)
  add_custom_target(sanitized_tests DEPENDS ${sanitized})
endfunction()

# tvl_link_prebuilt_modules(<build dir>): in the sanitizer configuration,
# compiles again only the modules that a sanitized test or fuzz target links
# directly (the code it checks, and what its fixtures drive), less those it
# names as FIXTURES; every other module, reached only through those or only
# as a fixture, is linked from the main build's archive of it. Instrumented and plain code link together: the sanitizers'
# runtime serves every allocation, and libstdc++'s container annotations,
# which would misfire between the two, stay off (_GLIBCXX_SANITIZE_VECTOR is
# never defined). Building every module twice was most of the stage's time.
function(tvl_link_prebuilt_modules prebuilt)
  get_property(modules GLOBAL PROPERTY TVL_MODULES)
  get_property(checked GLOBAL PROPERTY TVL_SANITIZED_TESTS)
  set(instrumented "")
  foreach(t ${checked})
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_property(fixtures GLOBAL PROPERTY TVL_FIXTURES_${t})
    foreach(l ${libs})
      if(l IN_LIST modules AND NOT l IN_LIST fixtures)
        list(APPEND instrumented ${l})
      endif()
    endforeach()
  endforeach()
  set(reused 0)
  foreach(m ${modules})
    get_target_property(type ${m} TYPE)
    if(m IN_LIST instrumented OR NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    get_target_property(dir ${m} BINARY_DIR)
    file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${dir})
    set(archive ${prebuilt}/${rel}/lib${m}.a)
    if(NOT EXISTS ${archive})
      message(FATAL_ERROR "TVL_SANITIZE_PREBUILT: ${archive} is missing; build ${prebuilt} first")
    endif()
    # The target stays (its include folders with it) but compiles nothing;
    # whoever links it links the prebuilt archive, which carries the
    # module's own dependencies so that the linker meets it before them.
    get_target_property(iface ${m} INTERFACE_LINK_LIBRARIES)
    if(NOT iface)
      set(iface "")
    endif()
    add_library(${m}_prebuilt STATIC IMPORTED GLOBAL)
    set_target_properties(${m}_prebuilt PROPERTIES IMPORTED_LOCATION ${archive}
                          INTERFACE_LINK_LIBRARIES "${iface}")
    set_property(TARGET ${m} PROPERTY SOURCES ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    # Loading the shared header under the sanitizers costs a third of a
    # second per module, for a file that has nothing to compile.
    set_property(TARGET ${m} PROPERTY DISABLE_PRECOMPILE_HEADERS ON)
    set_property(TARGET ${m} PROPERTY INTERFACE_LINK_LIBRARIES ${m}_prebuilt)
    math(EXPR reused "${reused} + 1")
  endforeach()
  list(REMOVE_DUPLICATES instrumented)
  list(LENGTH instrumented n)
  message(STATUS "Sanitizer build: ${n} modules instrumented, ${reused} linked from ${prebuilt}")
endfunction()

# tvl_embed_text(<out-var> <input file> <namespace> <symbol>): generates a .cpp
# that embeds the file and appends its path to <out-var>.
function(tvl_embed_text out input ns symbol)
  get_filename_component(base ${input} NAME)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${base}.embed.cpp)
  add_custom_command(OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${cpp} -DNAMESPACE=${ns} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedText.cmake
    COMMENT "Embedding ${base}")
  # Every embedded text defines the same array name privately; a unity
  # build would put two of them into one file.
  set_source_files_properties(${cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(${out} ${${out}} ${cpp} PARENT_SCOPE)
endfunction()

#   tvl_fuzz(NAME ENTRY <fuzz .cpp> INSTRUMENT <sources> LINK <targets> SEEDS <command...>)
#     tests/<path>/CMakeLists.txt, in the sanitizer configuration only: the
#     INSTRUMENT sources (a parser of untrusted input) compiled once more with
#     g++'s coverage instrumentation, linked with LINK into fuzz_<NAME> with
#     libFuzzer's runtime and the coverage shim of the archive fuzz targets
#     (tests/files/archive/fuzz/coverage_shim.cpp says why), and a test
#     <NAME>_fuzz (labels sanitize and fuzz) that runs it for a bounded time on
#     the corpus that the SEEDS command writes into the directory given as
#     its last argument.
function(tvl_fuzz name)
  cmake_parse_arguments(F "" "ENTRY" "INSTRUMENT;LINK;SEEDS" ${ARGN})
  if(NOT TVL_SANITIZE)
    return()
  endif()
  file(GLOB fuzz_runtime /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  if(NOT fuzz_runtime)
    message(STATUS "fuzz_${name}: libFuzzer runtime (libclang-rt-*-dev) not found, skipped")
    return()
  endif()
  list(SORT fuzz_runtime COMPARE NATURAL)
  list(GET fuzz_runtime -1 fuzz_runtime)
  add_library(fuzz_${name}_parser STATIC ${F_INSTRUMENT})
  target_link_libraries(fuzz_${name}_parser PUBLIC ${F_LINK})
  # -O1: the sanitizer configuration is a debug build, and fuzzing wants speed.
  target_compile_options(fuzz_${name}_parser PRIVATE -O1 -fsanitize-coverage=trace-pc,trace-cmp)
  add_executable(fuzz_${name} ${F_ENTRY} ${PROJECT_SOURCE_DIR}/tests/files/archive/fuzz/coverage_shim.cpp)
  target_link_libraries(fuzz_${name} PRIVATE fuzz_${name}_parser ${fuzz_runtime})
  target_link_options(fuzz_${name} PRIVATE -Wl,--allow-multiple-definition)
  set_property(GLOBAL APPEND PROPERTY TVL_SANITIZED_TESTS fuzz_${name})
  add_test(NAME ${name}_fuzz
           COMMAND ${PROJECT_SOURCE_DIR}/tests/diagnostics/diagnostics_fabric_manifest/fuzz/run_fuzz.sh
                   $<TARGET_FILE:fuzz_${name}> ${CMAKE_CURRENT_BINARY_DIR}/fuzz-${name} ${F_SEEDS})
  set_tests_properties(${name}_fuzz PROPERTIES LABELS "sanitize;fuzz" TIMEOUT 600)
endfunction()
