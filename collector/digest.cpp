/*
 * Hashes the bytes with one OpenSSL call and spells the digest out as text, throwing if the call
 * fails.
 */
#include "collector/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace collector {

std::string Sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // Two digits a byte: the 32 bytes of SHA-256 give 64.
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half goes first: 0xA7 gives 'a', then '7'.
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace collector
