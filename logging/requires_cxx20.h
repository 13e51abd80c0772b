#pragma once

/// @file
/// Stops a build that compiles the library's headers as C++ older than C++20, with a message that
/// says so, before the first of their C++20 declarations fails in a way that does not.

// MSVC keeps __cplusplus at 199711L unless /Zc:__cplusplus is given; _MSVC_LANG has the standard.
#if (defined(_MSVC_LANG) && _MSVC_LANG < 202002L) || (!defined(_MSVC_LANG) && __cplusplus < 202002L)
#error "Sockets needs C++20 or later: compile with -std=c++20 or newer (MSVC: /std:c++20)"
#endif
