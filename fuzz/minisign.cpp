// Minisign public keys and signatures as the update service reads them (base64 of the file
// text, or the text itself), and the signed version in a trusted comment.
#include "update_service/minisign.hpp"

#include <cstddef>
#include <cstdint>

namespace ms = update_service::minisign;

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<char const*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        (void)ms::read_public_key(text);
        break;
    case 1:
        if (auto sig = ms::read_signature(text)) {
            // Any signature that reads goes through verification with a key of its own id.
            ms::PublicKey key;
            key.key_id = sig->key_id;
            (void)ms::verify(key, *sig, std::span<uint8_t const>(data, size));
        }
        break;
    case 2:
        (void)ms::read_public_key_base64(text);
        break;
    case 3:
        (void)ms::read_signature_base64(text);
        break;
    case 4:
        (void)ms::check_signed_version(text, "1.0.1");
        break;
    }
    return 0;
}
