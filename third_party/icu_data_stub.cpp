// An empty ICU common-data package, linked into the executable in place of
// libicudata.a. That archive is one 30 MB table, and in the executable's file it
// sat between the code and the data the loader touches at every start: the
// kernel's read-ahead around those pages then read much of it from disk on a
// cold start, although nothing but UTS #46 ever looks inside. With this package
// first in ICU's search list, net loads the real one from libicudata.so on the
// first domain that needs it (see load_icu_data in src/net/url_host.cpp).
//
// The layout is ICU's own for a data package with an offset table of contents
// ("ToCP", as pkgdata writes it and ICU's stubdata library carries): a 32-byte
// header, then the entry count, here 0.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstdint>

namespace {

struct EmptyPackage {
    std::uint16_t header_size;
    std::uint8_t magic1;
    std::uint8_t magic2;
    UDataInfo info;
    char padding[8];
    std::uint32_t count;
    std::uint32_t reserved;
    std::uint32_t toc[2];
};

}  // namespace

extern "C" alignas(16) const EmptyPackage U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, sizeof(UChar), 0, {0x54, 0x6f, 0x43, 0x50}, {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {},
    0,
    0,
    {},
};
