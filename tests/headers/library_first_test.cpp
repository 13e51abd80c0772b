// Every public header of the library first, then the system's networking headers.
#include "tests/headers/library_headers.h"

#include "tests/headers/system_headers.h"

#include "tests/headers/beside_system.h"

TEST(IncludeOrder, LibraryHeadersFirst) {
    checkLibraryBesideSystem();
}
