/*
 * Draws random bytes from OpenSSL and writes them as hex, and compares secrets through its
 * constant-time routine.
 */
#include "base/hex.h"
#include "base/random_text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

namespace quorvel {

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1)
    return fail("gerador aleatório indisponível");
  return hexText(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool sameSecretText(std::string_view a, std::string_view b) {
  // The sizes must match first, as CRYPTO_memcmp reads a.size() bytes from both texts.
  return !b.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvel
