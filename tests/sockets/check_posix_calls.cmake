# Checks which system calls the library's POSIX layer makes, from the symbols it leaves undefined:
# accept4 where the build may use it, and otherwise accept with fcntl for close-on-exec; in a
# portable build on a system without SO_NOSIGPIPE, sigtimedwait for the SIGPIPE a send raised,
# and none of glibc's allocator calls.
# Expects NM, LIBRARY, PORTABLE (1 or 0) and HAVE_ACCEPT4 (1 or 0).
execute_process(COMMAND ${NM} -u ${LIBRARY} RESULT_VARIABLE result OUTPUT_VARIABLE symbols)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} -u ${LIBRARY} failed (${result})")
endif()

function(expect symbol wanted)
    if(symbols MATCHES "[ \t]${symbol}(@[^\n]*)?\n")
        set(found TRUE)
    else()
        set(found FALSE)
    endif()
    if(wanted AND NOT found)
        message(FATAL_ERROR "the POSIX layer does not call ${symbol}")
    elseif(NOT wanted AND found)
        message(FATAL_ERROR "the POSIX layer calls ${symbol}")
    endif()
endfunction()

if(HAVE_ACCEPT4 AND NOT PORTABLE)
    expect(accept4 TRUE)
else()
    expect(accept4 FALSE)
    expect(accept TRUE)
    expect(fcntl TRUE)
endif()
if(PORTABLE)
    # Linux has no SO_NOSIGPIPE, so the portable build blocks SIGPIPE around each send.
    expect(sigtimedwait TRUE)
    expect(pthread_sigmask TRUE)
    # glibc's allocator calls are left out as other C libraries have none.
    expect(malloc_trim FALSE)
    expect(mallopt FALSE)
    expect(pipe2 FALSE)
    # The readiness poller takes poll there, not epoll.
    expect(epoll_wait FALSE)
else()
    expect(sigtimedwait FALSE)
    expect(epoll_wait TRUE)
endif()
message("the POSIX layer's calls are those of a build with PORTABLE=${PORTABLE}, "
        "HAVE_ACCEPT4=${HAVE_ACCEPT4}")
