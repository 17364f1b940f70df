// Nettle implements the primitives. It was chosen over mbedTLS and OpenSSL for a program that
// starts often and lives long on small machines (docs/performance.md): linked statically it adds
// no start-up work but a check of the processor's features, builds no tables at run time, and
// runs AES on AES-NI and GHASH on PCLMULQDQ where the processor has them.
#include "tuya/codec/crypto.hpp"

#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

namespace tuya::crypto {
namespace {

static_assert(AES_BLOCK_LENGTH == AES_BLOCK_SIZE && AES_KEY_LENGTH == AES128_KEY_SIZE &&
              GCM_IV_LENGTH == GCM_IV_SIZE && GCM_TAG_LENGTH == GCM_DIGEST_SIZE &&
              SHA256_LENGTH == SHA256_DIGEST_SIZE && MD5_LENGTH == MD5_DIGEST_SIZE);

const aes128_ctx* schedule(const unsigned char* storage) {
    return std::launder(reinterpret_cast<const aes128_ctx*>(storage));
}

void check_whole_blocks(MutableBytes data) {
    if (data.size() % AES_BLOCK_LENGTH != 0)
        throw std::invalid_argument("AES-128-ECB needs whole 16-byte blocks");
}

void check_gcm_arguments(ByteView iv, ByteView in, MutableBytes out) {
    if (iv.size() != GCM_IV_LENGTH) throw std::invalid_argument("The GCM IV must be 12 bytes");
    if (out.size() != in.size()) throw std::invalid_argument("GCM output and input differ in size");
    // Nettle works block by block and reads a block before it writes it, so in place is safe;
    // a shifted overlap would read what it has just written.
    const auto* in_start = in.data();
    const auto* out_start = out.data();
    const bool overlap = !in.empty() && in_start != out_start &&
                         std::less<>()(in_start, out_start + out.size()) &&
                         std::less<>()(out_start, in_start + in.size());
    if (overlap) throw std::invalid_argument("GCM output overlaps its input");
}

// GCM calls the block cipher through this signature; a cast of aes128_encrypt to it would be
// a call through a mismatched function type.
void encrypt_with(const void* ctx, std::size_t length, std::uint8_t* dst, const std::uint8_t* src) {
    aes128_encrypt(static_cast<const aes128_ctx*>(ctx), length, dst, src);
}

// The hash key is derived per message rather than kept: a 3.3 cipher never uses GCM, and with
// PCLMULQDQ the derivation is one block encryption and a few multiplications.
struct GcmState {
    gcm_key key;
    gcm_ctx ctx;

    GcmState(const aes128_ctx* aes, ByteView iv, ByteView associated_data) {
        gcm_set_key(&key, aes, encrypt_with);
        gcm_set_iv(&ctx, &key, iv.size(), iv.data());
        gcm_update(&ctx, &key, associated_data.size(), associated_data.data());
    }
    // The hash key is key material: whoever has it can forge tags.
    ~GcmState() { wipe({reinterpret_cast<std::uint8_t*>(this), sizeof *this}); }
};

}  // namespace

Aes128::Aes128(ByteView key) {
    static_assert(sizeof(aes128_ctx) == sizeof(encrypt_schedule_));
    static_assert(alignof(aes128_ctx) <= 16);
    if (key.size() != AES_KEY_LENGTH) throw std::invalid_argument("An AES-128 key is 16 bytes");
    auto* encrypt = ::new (static_cast<void*>(encrypt_schedule_)) aes128_ctx;
    auto* decrypt = ::new (static_cast<void*>(decrypt_schedule_)) aes128_ctx;
    aes128_set_encrypt_key(encrypt, key.data());
    aes128_invert_key(decrypt, encrypt);
}

Aes128::~Aes128() {
    wipe(encrypt_schedule_);
    wipe(decrypt_schedule_);
}

void Aes128::encrypt_blocks(MutableBytes data) const {
    check_whole_blocks(data);
    aes128_encrypt(schedule(encrypt_schedule_), data.size(), data.data(), data.data());
}

void Aes128::decrypt_blocks(MutableBytes data) const {
    check_whole_blocks(data);
    aes128_decrypt(schedule(decrypt_schedule_), data.size(), data.data(), data.data());
}

GcmTag Aes128::encrypt_gcm(ByteView iv, ByteView associated_data, ByteView in,
                           MutableBytes out) const {
    check_gcm_arguments(iv, in, out);
    const aes128_ctx* aes = schedule(encrypt_schedule_);
    GcmState gcm(aes, iv, associated_data);
    ::gcm_encrypt(&gcm.ctx, &gcm.key, aes, encrypt_with, in.size(), out.data(), in.data());
    GcmTag tag;
    gcm_digest(&gcm.ctx, &gcm.key, aes, encrypt_with, tag.size(), tag.data());
    return tag;
}

bool Aes128::decrypt_gcm(ByteView iv, ByteView associated_data, ByteView in, ByteView tag,
                         MutableBytes out) const {
    check_gcm_arguments(iv, in, out);
    if (tag.size() != GCM_TAG_LENGTH) throw std::invalid_argument("The GCM tag must be 16 bytes");
    const aes128_ctx* aes = schedule(encrypt_schedule_);
    GcmState gcm(aes, iv, associated_data);
    ::gcm_decrypt(&gcm.ctx, &gcm.key, aes, encrypt_with, in.size(), out.data(), in.data());
    GcmTag expected;
    gcm_digest(&gcm.ctx, &gcm.key, aes, encrypt_with, expected.size(), expected.data());
    if (equal(expected, tag)) return true;
    wipe(out);
    return false;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), key.data());
    hmac_sha256_update(&ctx, data.size(), data.data());
    Sha256Digest digest;
    hmac_sha256_digest(&ctx, digest.size(), digest.data());
    // The context holds the key's inner and outer pads.
    wipe({reinterpret_cast<std::uint8_t*>(&ctx), sizeof ctx});
    return digest;
}

Sha256Digest sha256(ByteView data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), data.data());
    Sha256Digest digest;
    sha256_digest(&ctx, digest.size(), digest.data());
    return digest;
}

Md5Digest md5(ByteView data) {
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, data.size(), data.data());
    Md5Digest digest;
    md5_digest(&ctx, digest.size(), digest.data());
    // Below 3.3 the hashed text ends with the local key, which the last block may still hold.
    wipe({reinterpret_cast<std::uint8_t*>(&ctx), sizeof ctx});
    return digest;
}

void random_bytes(MutableBytes out) {
    while (!out.empty()) {
        const ssize_t got = getrandom(out.data(), out.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        // Reads above 256 bytes may come back short when a signal arrives.
        out = out.subspan(static_cast<std::size_t>(got));
    }
}

bool equal(ByteView a, ByteView b) {
    return a.size() == b.size() && (a.empty() || nettle_memeql_sec(a.data(), b.data(), a.size()));
}

void wipe(MutableBytes data) {
    if (!data.empty()) explicit_bzero(data.data(), data.size());
}

}  // namespace tuya::crypto
