// The input as the tar archive inside a launcher update package: the target gzips it itself,
// so every input reaches the tar reader and the unpacking rules (names, links, hard links,
// modes) instead of stopping at the gzip layer. Same property as the raw target (see
// package_check.hpp).
#include "package_check.hpp"

#include <vector>
#include <zlib.h>

namespace {

std::vector<uint8_t> gzip(uint8_t const* data, size_t size)
{
    z_stream z {};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    std::vector<uint8_t> out(deflateBound(&z, uLong(size)) + 32);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        std::abort();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    static package_check::Scratch const scratch;
    auto bytes = gzip(data, size);
    scratch.unpack_and_check(bytes);
    return 0;
}
