// The system's networking headers first, then every public header of the library.
#include "tests/headers/system_headers.h"

#include "tests/headers/library_headers.h"

#include "tests/headers/beside_system.h"

TEST(IncludeOrder, SystemHeadersFirst) {
    checkLibraryBesideSystem();
}
