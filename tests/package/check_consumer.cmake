# Builds the consumer project against the library and runs it.
#   MODE=package       installs this build into a fresh prefix and uses find_package; then builds
#                      the same main.cpp with plain compiler calls and pkg-config's flags: as C++20
#                      and as C++23, which it must keep, and as C++17, which must stop at the
#                      headers' message
#   MODE=installer     configures the source tree afresh as an installer on a machine with only a
#                      compiler and CMake would (no GoogleTest, Google Benchmark, doxygen or
#                      OpenSSL, no flags of its own), builds and installs it, and uses find_package;
#                      asking that package for its tls component fails with the package's reason
#   MODE=subdirectory  uses add_subdirectory of the source tree
#   MODE=fetchcontent  uses FetchContent from the source tree
#   MODE=installed     uses the package installed on the system (the Debian package, from
#                      scripts/debian-package.sh) through find_package and pkg-config, and checks
#                      that the programs run on its shared libraries
# Expects SOCKETS_SOURCE_DIR, SOCKETS_BUILD_DIR, WORK_DIR, GENERATOR, BUILD_TYPE, CXX_COMPILER,
# CXX_FLAGS and EXE_LINKER_FLAGS (the consumer is built with the flags of the library it links),
# and WITH_TLS: ON where the library has its TLS part, whose consumer is then built and run too
# (through the tls component, and through pkg-config's sockets-tls).
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

function(require_text text what)
    string(FIND "${text}" "${what}" found)
    if(found EQUAL -1)
        message(FATAL_ERROR "lacks '${what}':\n${text}")
    endif()
endfunction()

# The value of __cplusplus that the compiler gives for a -std= flag.
function(standard_value flag out)
    run(${CXX_COMPILER} ${flag} -dM -E -x c++ /dev/null)
    if(NOT output MATCHES "#define __cplusplus ([0-9]+)L")
        message(FATAL_ERROR "no __cplusplus for ${flag}:\n${output}")
    endif()
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

if(MODE STREQUAL "installer")
    set(CXX_FLAGS "")
    set(EXE_LINKER_FLAGS "")
    set(BUILD_TYPE Release)
    set(library ${WORK_DIR}/library)
    run(${CMAKE_COMMAND} -S ${SOCKETS_SOURCE_DIR} -B ${library} -G ${GENERATOR}
        -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON
        -DSOCKETS_GTEST_SOURCE_DIR=${WORK_DIR}/no-googletest)
    foreach(part "the test suite" "the benchmarks" "the API reference")
        require_text("${output}" "Sockets: leaving out ${part}")
    endforeach()
    require_text("${output}" "Sockets::tls left out: OpenSSL 3 not found")
    set(WITH_TLS OFF)
    # Warnings stay warnings outside the project's own presets.
    file(READ ${library}/compile_commands.json commands)
    string(FIND "${commands}" "-Werror" found)
    if(NOT found EQUAL -1)
        message(FATAL_ERROR "an installer's build makes warnings errors:\n${commands}")
    endif()
    run(${CMAKE_COMMAND} --build ${library} --parallel 4)
    run(${CMAKE_COMMAND} --install ${library} --prefix ${prefix})
    set(SOCKETS_BUILD_DIR ${library})
endif()

# The consumer's configure step, but for its build folder and its SOCKETS_TLS.
set(configure_consumer ${CMAKE_COMMAND} -S ${SOCKETS_SOURCE_DIR}/tests/package/consumer
    -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXE_LINKER_FLAGS}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
set(configure ${configure_consumer} -B ${WORK_DIR}/build -DSOCKETS_TLS=${WITH_TLS})

# The files of the TLS library in an installed prefix; its internal headers stay out.
set(tls_files
    include/sockets/tls.h
    include/sockets/tls/context.h
    include/sockets/tls/layer.h
    include/sockets/tls/tls_connecter.h
    include/sockets/tls/tls_listener.h
    include/sockets/tls/tls_socket.h
    lib/cmake/Sockets/SocketsTlsTargets.cmake
    lib/pkgconfig/sockets-tls.pc)

if(MODE STREQUAL "installed")
    run(${configure} -DSOCKETS_VIA=package)
    require_text("${output}" "from /usr/lib/")
elseif(MODE STREQUAL "package" OR MODE STREQUAL "installer")
    if(MODE STREQUAL "package")
        run(${CMAKE_COMMAND} --install ${SOCKETS_BUILD_DIR} --prefix ${prefix}
            --config ${BUILD_TYPE})
    endif()
    if(WITH_TLS)
        set(expected ${tls_files})
    else()
        set(expected)
    endif()
    foreach(file ${expected}
            include/logging/logger.h
            include/logging/requires_cxx20.h
            include/sockets/sockets.h
            include/sockets/platform/platform.h
            lib/cmake/Sockets/SocketsConfig.cmake
            lib/cmake/Sockets/SocketsConfigVersion.cmake
            lib/pkgconfig/sockets.pc
            bin/Server
            bin/Client)
        if(NOT EXISTS ${prefix}/${file})
            message(FATAL_ERROR "not installed: ${file}")
        endif()
    endforeach()
    foreach(file include/tests include/sockets/tls/engine.h include/sockets/tls/openssl
            include/sockets/tls/connection.h)
        if(EXISTS ${prefix}/${file})
            message(FATAL_ERROR "an internal file was installed: ${file}")
        endif()
    endforeach()
    if(NOT WITH_TLS)
        foreach(file ${tls_files})
            if(EXISTS ${prefix}/${file})
                message(FATAL_ERROR "installed without the TLS library, yet with ${file}")
            endif()
        endforeach()
    endif()
    run(${configure} -DSOCKETS_VIA=package -DCMAKE_PREFIX_PATH=${prefix})
    require_text("${output}" "from ${prefix}/")
    if(NOT WITH_TLS)
        # Optional, the missing component leaves the package found; required, it fails with the
        # package's reason.
        require_text("${output}" "consumer: the tls component found: FALSE")
        set(reason "Sockets was installed without its TLS library (Sockets::tls)")
        require_text("${output}" "-- ${reason}")
        execute_process(COMMAND ${configure_consumer} -B ${WORK_DIR}/build-tls -DSOCKETS_VIA=package
                -DCMAKE_PREFIX_PATH=${prefix} -DSOCKETS_TLS=ON
            RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
        if(result EQUAL 0)
            message(FATAL_ERROR "the tls component was found where it was not built:\n${out}")
        endif()
        require_text("${out}" "${reason}")
    endif()
elseif(MODE STREQUAL "subdirectory" OR MODE STREQUAL "fetchcontent")
    run(${configure} -DSOCKETS_VIA=${MODE} -DSOCKETS_SOURCE_DIR=${SOCKETS_SOURCE_DIR})
else()
    message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()

# Runs a program and checks that it succeeded and printed every one of the lines that follow.
function(check_program program)
    execute_process(COMMAND ${program} TIMEOUT 60
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    message("${out}")
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${program} failed (${result})")
    endif()
    foreach(line ${ARGN})
        require_text("${out}" "${line}")
    endforeach()
endfunction()

# The consumer held its echo, compiled as the standard whose __cplusplus is `standard`.
function(check_consumer program standard)
    check_program(${program} "-- server accepted connection" "consumer rcvd: Hello from a consumer"
        "consumer: echo matched" "consumer: __cplusplus ${standard}\n")
endfunction()

# The TLS consumer made a client context and its handshake with a plain peer failed with a reason.
function(check_tls_consumer program standard)
    check_program(${program} "tls consumer: client context valid"
        "tls consumer: plain peer refused: " "tls consumer: handshake failed as it must"
        "consumer: __cplusplus ${standard}\n")
endfunction()

standard_value(-std=c++23 cxx23)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build --parallel 2)
check_consumer(${WORK_DIR}/build/consumer ${cxx23})
if(WITH_TLS)
    check_tls_consumer(${WORK_DIR}/build/tls_consumer ${cxx23})
endif()

if(MODE STREQUAL "package" OR MODE STREQUAL "installed")
    # A build that does not use CMake: g++ -std=c++20 main.cpp $(pkg-config --cflags --libs
    # sockets). Left out, with a message, where pkg-config is missing; .ci/run installs it.
    find_program(PKG_CONFIG pkg-config)
    if(NOT PKG_CONFIG)
        message("pkg-config is missing (apt-get install pkg-config): its build is left out")
        return()
    endif()
    if(MODE STREQUAL "package")
        set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
    endif()
    run(${PKG_CONFIG} --cflags --libs sockets)
    string(STRIP "${output}" flags)
    if(flags MATCHES "-std=")
        message(FATAL_ERROR "pkg-config's flags choose a language standard: ${flags}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    separate_arguments(build_flags UNIX_COMMAND "${CXX_FLAGS} ${EXE_LINKER_FLAGS}")
    set(main ${SOCKETS_SOURCE_DIR}/tests/package/consumer/main.cpp)
    set(tls_main ${SOCKETS_SOURCE_DIR}/tests/package/consumer/tls_main.cpp)
    foreach(standard 20 23)
        standard_value(-std=c++${standard} cxx${standard})
        run(${CXX_COMPILER} -std=c++${standard} ${build_flags} ${main} ${flags}
            -o ${WORK_DIR}/consumer_cxx${standard})
        check_consumer(${WORK_DIR}/consumer_cxx${standard} ${cxx${standard}})
    endforeach()
    # Older C++ stops at the headers' own message.
    execute_process(COMMAND ${CXX_COMPILER} -std=c++17 ${build_flags} ${main} ${flags}
            -o ${WORK_DIR}/consumer_cxx17
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(result EQUAL 0)
        message(FATAL_ERROR "a C++17 build of the consumer compiled")
    endif()
    require_text("${out}" "Sockets needs C++20 or later")

    if(WITH_TLS)
        run(${PKG_CONFIG} --cflags --libs sockets-tls)
        string(STRIP "${output}" tls_flags)
        separate_arguments(tls_flags UNIX_COMMAND "${tls_flags}")
        run(${CXX_COMPILER} -std=c++20 ${build_flags} ${tls_main} ${tls_flags}
            -o ${WORK_DIR}/tls_consumer_cxx20)
        check_tls_consumer(${WORK_DIR}/tls_consumer_cxx20 ${cxx20})
    endif()
endif()

# The programs run on the shared libraries the package installed.
function(require_shared_libraries)
    cmake_parse_arguments(arg "" "" "PROGRAMS;LIBRARIES" ${ARGN})
    foreach(program ${arg_PROGRAMS})
        run(ldd ${program})
        foreach(library ${arg_LIBRARIES})
            require_text("${output}" "${library} => /")
        endforeach()
    endforeach()
endfunction()

# Links source against the static archives of the -dev package (and the system's libraries that
# follow them) and checks that the program uses no shared library of the package's own.
function(link_static source program)
    run(${CXX_COMPILER} -std=c++20 ${source} ${ARGN} -o ${program})
    run(ldd ${program})
    string(FIND "${output}" "libsockets" found)
    if(NOT found EQUAL -1)
        message(FATAL_ERROR "the static build links a shared library of its own:\n${output}")
    endif()
endfunction()

if(MODE STREQUAL "installed")
    require_shared_libraries(PROGRAMS ${WORK_DIR}/build/consumer ${WORK_DIR}/consumer_cxx20
        LIBRARIES libsockets.so.1 libsockets_logging.so.1)
    link_static(${main} ${WORK_DIR}/consumer_static -l:libsockets.a -l:libsockets_logging.a
        -pthread)
    check_consumer(${WORK_DIR}/consumer_static ${cxx20})
    if(WITH_TLS)
        require_shared_libraries(PROGRAMS ${WORK_DIR}/build/tls_consumer
            ${WORK_DIR}/tls_consumer_cxx20
            LIBRARIES libsockets_tls.so.1 libsockets.so.1 libsockets_logging.so.1 libssl.so.3)
        link_static(${tls_main} ${WORK_DIR}/tls_consumer_static -l:libsockets_tls.a
            -l:libsockets.a -l:libsockets_logging.a -lssl -lcrypto -pthread)
        check_tls_consumer(${WORK_DIR}/tls_consumer_static ${cxx20})
    endif()
endif()
