# The TLS library of the cloud link: BearSSL, compiled here from Debian's
# source package (bearssl 0.6) with the target's own compiler and the
# service's size flags, for every target alike. tools/install-deps.sh fetches
# the package and unpacks it, checked by dpkg-source, into
# KORVO_BEARSSL_SOURCE. Only what the service calls is linked (sections are
# collected; the camera build also optimises across the link).
#
# The library's own seeding from the system is compiled out: every
# connection's randomness is given to it by core/tls_link.cpp (getrandom,
# else /dev/urandom), so nothing in it opens a file or runs a CPU
# instruction that a target lacks.
set(KORVO_BEARSSL_SOURCE /var/cache/korvo-src/bearssl CACHE PATH
    "BearSSL source tree (Debian's source package, unpacked by tools/install-deps.sh)")
if(NOT EXISTS ${KORVO_BEARSSL_SOURCE}/inc/bearssl.h)
  message(FATAL_ERROR "BearSSL's source is not in ${KORVO_BEARSSL_SOURCE}: run "
          "tools/install-deps.sh (it fetches Debian's source package bearssl), or set "
          "KORVO_BEARSSL_SOURCE to an unpacked copy of it")
endif()
# Only the files the TLS layer's calls reach, on every target: the suites'
# 32- and 64-bit and instruction-set variants of AES, GHASH and Poly1305 are
# all listed, as the library picks one per target at compile time. The rest of
# the library (about 220 files) is never linked, and compiling it cost every
# build with tests a CPU-minute or two.
set(korvo_bearssl_files
    codec/ccopy codec/dec32be codec/dec32le codec/dec64be codec/enc32be codec/enc32le codec/enc64be
    ec/ec_prime_i15 ec/ec_secp256r1 ec/ec_secp384r1 ec/ec_secp521r1 ec/ecdsa_atr
    ec/ecdsa_i15_bits ec/ecdsa_i15_vrfy_asn1 ec/ecdsa_i15_vrfy_raw
    hash/ghash_ctmul hash/ghash_ctmul32 hash/ghash_ctmul64 hash/ghash_pclmul hash/ghash_pwr8
    hash/multihash hash/sha2big hash/sha2small
    int/i15_add int/i15_bitlen int/i15_decmod int/i15_decode int/i15_encode int/i15_fmont
    int/i15_iszero int/i15_modpow int/i15_modpow2 int/i15_montmul int/i15_muladd int/i15_ninv15
    int/i15_rshift int/i15_sub int/i15_tmont
    mac/hmac rand/hmac_drbg rand/sysrng
    rsa/rsa_i15_pkcs1_vrfy rsa/rsa_i15_pub rsa/rsa_pkcs1_sig_unpad
    ssl/prf ssl/prf_sha256 ssl/prf_sha384 ssl/ssl_client ssl/ssl_engine ssl/ssl_engine_default_aesgcm
    ssl/ssl_engine_default_chapol ssl/ssl_hs_client ssl/ssl_rec_chapol ssl/ssl_rec_gcm
    symcipher/aes_ct symcipher/aes_ct64 symcipher/aes_ct64_ctr symcipher/aes_ct64_enc
    symcipher/aes_ct_ctr symcipher/aes_ct_enc symcipher/aes_pwr8 symcipher/aes_pwr8_ctr
    symcipher/aes_x86ni symcipher/aes_x86ni_ctr symcipher/chacha20_ct symcipher/chacha20_sse2
    symcipher/poly1305_ctmul symcipher/poly1305_ctmul32 symcipher/poly1305_ctmulq
    x509/x509_decoder
)
list(TRANSFORM korvo_bearssl_files PREPEND ${KORVO_BEARSSL_SOURCE}/src/)
list(TRANSFORM korvo_bearssl_files APPEND .c)
add_library(korvo_bearssl STATIC ${korvo_bearssl_files})
target_include_directories(korvo_bearssl SYSTEM PUBLIC ${KORVO_BEARSSL_SOURCE}/inc)
target_include_directories(korvo_bearssl PRIVATE ${KORVO_BEARSSL_SOURCE}/src)
# Byte access through the aligned word types only: the library's unaligned
# shortcut on x86 is undefined behaviour, which the sanitizer builds stop at.
target_compile_definitions(korvo_bearssl PRIVATE BR_USE_URANDOM=0 BR_USE_WIN32_RAND=0 BR_RDRAND=0
                           BR_LE_UNALIGNED=0 BR_BE_UNALIGNED=0)
# The service's size flags less those of C++ alone. Its own code, not the
# service's: warnings are its maintainers' business.
set(korvo_bearssl_flags ${KORVO_SIZE_COMPILE})
list(REMOVE_ITEM korvo_bearssl_flags -fno-exceptions -fno-rtti)
target_compile_options(korvo_bearssl PRIVATE ${korvo_bearssl_flags} -w)
