// Speed and memory of fernet::open() on large tokens, beside the floor set by OpenSSL's own
// HMAC-SHA256 and AES-128-CBC decryption over the same bytes.
//
// Tokens are made here with a small encoder (EVP encryption, EVP_Q_mac, EVP_EncodeBlock);
// the library itself only opens. Each size is given as MiB of plaintext. BM_open also
// reports, as "peak_over_decoded", the resident memory one open() added at its peak,
// divided by the token's decoded size (read from VmHWM after resetting it); it reads 0
// when the allocator hands back memory that is already resident, as it does for the
// smaller sizes.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "fernet/fernet.h"
#include "tests/base64url.h"

namespace {

using velmora_test::encode_base64url;

constexpr std::size_t mib = std::size_t{1} << 20;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

std::string hmac_sha256(const std::uint8_t* key, const std::uint8_t* data, std::size_t size) {
  std::string tag(32, '\0');
  std::size_t tag_size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, 16, data, size,
                reinterpret_cast<unsigned char*>(tag.data()), tag.size(), &tag_size) == nullptr ||
      tag_size != tag.size()) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return tag;
}

// Runs AES-128-CBC over `size` bytes at `in` into `out`, without padding.
void aes_cbc(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in,
             std::size_t size, std::uint8_t* out) {
  const CipherContext ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int final_written = 0;
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_cbc(), key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(size)) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + written, &final_written) != 1 ||
      static_cast<std::size_t>(written + final_written) != size) {
    throw std::runtime_error("AES-128-CBC failed");
  }
}

const std::string key_text = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// A token of `plaintext` under the key above: what the decoder sees, and its raw bytes.
struct MadeToken {
  std::string raw;
  std::string text;
};

MadeToken make_token(const std::string& plaintext) {
  const fernet::Key key = fernet::Key::from_text(key_text);
  const std::size_t pad = 16 - plaintext.size() % 16;
  std::string padded = plaintext + std::string(pad, static_cast<char>(pad));
  std::string raw(25 + padded.size(), '\0');
  raw[0] = static_cast<char>(0x80);
  for (int i = 0; i < 16; ++i) raw[9 + i] = static_cast<char>(0xA0 + i);  // the IV
  auto* bytes = reinterpret_cast<std::uint8_t*>(raw.data());
  aes_cbc(true, key.encryption_key(), bytes + 9, reinterpret_cast<std::uint8_t*>(padded.data()),
          padded.size(), bytes + 25);
  raw += hmac_sha256(key.signing_key(), bytes, raw.size());
  MadeToken token{raw, encode_base64url(raw)};
  return token;
}

std::string plaintext_of(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Returns the process's peak resident memory (VmHWM) in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Makes the next VmHWM reading start from the current resident size.
bool reset_peak_resident() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}

void BM_open(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * mib;
  const std::string plaintext = plaintext_of(size);
  const MadeToken token = make_token(plaintext);
  const fernet::Key key = fernet::Key::from_text(key_text);

  if (reset_peak_resident()) {
    const std::size_t before = peak_resident_bytes();
    std::string opened = fernet::open(key, token.text);
    const std::size_t peak = peak_resident_bytes();
    if (opened != plaintext) state.SkipWithError("the token opened to other bytes");
    state.counters["peak_over_decoded"] =
        static_cast<double>(peak - before) / static_cast<double>(token.raw.size());
  }
  for (auto _ : state) {
    std::string opened = fernet::open(key, token.text);
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The same HMAC and decryption with nothing else: no Base64, no allocation.
void BM_openssl_floor(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * mib;
  const MadeToken token = make_token(plaintext_of(size));
  const fernet::Key key = fernet::Key::from_text(key_text);
  const auto* raw = reinterpret_cast<const std::uint8_t*>(token.raw.data());
  const std::size_t ciphertext_size = token.raw.size() - 25 - 32;
  std::string out(ciphertext_size, '\0');
  for (auto _ : state) {
    const std::string tag = hmac_sha256(key.signing_key(), raw, 25 + ciphertext_size);
    benchmark::DoNotOptimize(tag.data());
    aes_cbc(false, key.encryption_key(), raw + 9, raw + 25, ciphertext_size,
            reinterpret_cast<std::uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_open)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openssl_floor)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
