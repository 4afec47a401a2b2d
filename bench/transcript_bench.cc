// Loading a transcript from a reply body, next to the cost of the cryptography alone, and the
// cost of showing one page.
//
//   transcript_bench [benchmark flags]   runs the benchmarks
//   transcript_bench --peak MIB [HOW]    prints the bytes one load of the MIB body adds at its
//                                        peak, read back from the process's high-water mark;
//                                        HOW is reply (load_reply, the default), two-steps
//                                        (decode_reply_body, then the document handed to
//                                        load_token_document), two-steps-viewed (the same,
//                                        the document passed as a view) or window (as the
//                                        window does it: the received body handed over too)
//
// Inputs come from the directory in VELMORA_BENCH_INPUTS, as bench/python_peer.py makes them
// (key, plaintext_<MIB>.txt, body_<MIB>.json for 1, 16 and 64 MiB); without it, they are made
// in a temporary directory first.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fernet/fernet.h"
#include "viewer/reply.h"

namespace {

constexpr int sizes_mib[] = {1, 16, 64};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the directory holding the inputs, making them first when none is named.
std::filesystem::path inputs_dir(const std::vector<int>& mibs) {
  if (const char* named = std::getenv("VELMORA_BENCH_INPUTS")) return named;
  static std::filesystem::path made;
  if (made.empty()) {
    char name[] = "/tmp/transcript_bench.XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    made = name;
    std::string command =
        "/usr/bin/python3 " VELMORA_BENCH_DIR "/python_peer.py make " + made.string();
    for (int mib : mibs) command.append(" ").append(std::to_string(mib));
    if (std::system(command.c_str()) != 0) throw std::runtime_error("making inputs failed");
  }
  return made;
}

struct Input {
  std::string key;
  std::string plaintext;
  std::string body;
  std::string token;  // the token document's member "key"
};

const Input& input(int mib) {
  static std::map<int, Input> inputs;
  auto found = inputs.find(mib);
  if (found != inputs.end()) return found->second;
  const auto dir = inputs_dir({std::begin(sizes_mib), std::end(sizes_mib)});
  Input& in = inputs[mib];
  in.key = read_file(dir / "key");
  in.plaintext = read_file(dir / ("plaintext_" + std::to_string(mib) + ".txt"));
  in.body = read_file(dir / ("body_" + std::to_string(mib) + ".json"));
  const std::string document = viewer::decode_reply_body(in.body);
  const std::string prefix = R"({"key": ")";
  in.token = document.substr(prefix.size(), document.size() - prefix.size() - 2);
  return in;
}

// Returns the bytes that URL-safe Base64 `text` writes.
std::string decode_base64(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  std::string bytes(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad Base64");
  bytes.resize(static_cast<std::size_t>(n) - (text.size() - text.find_last_not_of('=') - 1));
  return bytes;
}

void BM_LoadReply(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::optional<viewer::Pages> pages = viewer::load_reply(in.body, in.key);
    benchmark::DoNotOptimize(pages->size());
    // Dropping a transcript is not part of loading it.
    state.PauseTiming();
    pages.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.plaintext.size()));
}

// The same load as the window makes it: the body decoded first, the document then handed over.
void BM_LoadInTwoSteps(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string document = viewer::decode_reply_body(in.body);
    std::optional<viewer::Pages> pages = viewer::load_token_document(std::move(document), in.key);
    benchmark::DoNotOptimize(pages->size());
    state.PauseTiming();
    pages.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.plaintext.size()));
}

// Returns a copy of `body` as the HTTPS client hands a reply over: resident, with room for the
// JSON parser's padding past its end.
std::string received(const std::string& body) {
  std::string copy;
  copy.reserve(body.size() + 64);
  copy = body;
  return copy;
}

// The load exactly as the window makes it: the received body handed to decode_reply_body, the
// document then handed to load_token_document.
void BM_LoadAsTheWindowDoes(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    state.PauseTiming();
    body = received(in.body);
    state.ResumeTiming();
    std::string document = viewer::decode_reply_body(std::move(body));
    std::optional<viewer::Pages> pages = viewer::load_token_document(std::move(document), in.key);
    benchmark::DoNotOptimize(pages->size());
    state.PauseTiming();
    pages.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.plaintext.size()));
}

// The floor: HMAC-SHA256 over the signed bytes of the same token and AES-128-CBC decryption of
// its ciphertext, into a buffer made once (range 1 == 0) or into new memory each time, as any
// load must (range 1 == 1).
void BM_OpenSslFloor(benchmark::State& state) {
  const bool fresh_output = state.range(1) != 0;
  const Input& in = input(static_cast<int>(state.range(0)));
  const std::string raw = decode_base64(in.token);
  const fernet::Key key = fernet::Key::from_text(in.key);
  const std::size_t signed_size = raw.size() - 32;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned char* iv = bytes + 9;
  const unsigned char* ciphertext = bytes + 25;
  const int ciphertext_size = static_cast<int>(signed_size - 25);
  const std::size_t plaintext_capacity = static_cast<std::size_t>(ciphertext_size) + 16;
  std::unique_ptr<unsigned char[]> plaintext(new unsigned char[plaintext_capacity]);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> cipher(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
  for (auto _ : state) {
    if (fresh_output) plaintext.reset(new unsigned char[plaintext_capacity]);
    unsigned char mac[32];
    std::size_t mac_size = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.signing_key(), 16, bytes,
                  signed_size, mac, sizeof mac, &mac_size) == nullptr) {
      state.SkipWithError("HMAC failed");
      break;
    }
    int n = 0;
    int n_final = 0;
    if (EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, key.encryption_key(), iv) !=
            1 ||
        EVP_DecryptUpdate(cipher.get(), plaintext.get(), &n, ciphertext, ciphertext_size) != 1 ||
        EVP_DecryptFinal_ex(cipher.get(), plaintext.get() + n, &n_final) != 1) {
      state.SkipWithError("decryption failed");
      break;
    }
    benchmark::DoNotOptimize(mac);
    benchmark::DoNotOptimize(plaintext.get());
    if (fresh_output) {
      state.PauseTiming();
      plaintext.reset();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.plaintext.size()));
}

// The steps of the window's load one by one, to see where the time goes. Each step is handed
// a resident copy of its input, made outside the timing, as the step before would hand it.
void BM_DecodeReplyBody(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  std::string body;
  for (auto _ : state) {
    state.PauseTiming();
    body = received(in.body);
    state.ResumeTiming();
    std::string document = viewer::decode_reply_body(std::move(body));
    benchmark::DoNotOptimize(document.size());
    state.PauseTiming();
    document = std::string();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.plaintext.size()));
}

void BM_LoadTokenDocument(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  const std::string document = viewer::decode_reply_body(in.body);
  std::string taken;
  for (auto _ : state) {
    state.PauseTiming();
    taken = received(document);
    state.ResumeTiming();
    std::optional<viewer::Pages> pages = viewer::load_token_document(std::move(taken), in.key);
    benchmark::DoNotOptimize(pages->size());
    state.PauseTiming();
    pages.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.plaintext.size()));
}

// fernet::open over the token document it lies in (range 1 == 0), as load_token_document
// calls it, or into new memory (range 1 == 1).
void BM_FernetOpen(benchmark::State& state) {
  const bool fresh_output = state.range(1) != 0;
  const Input& in = input(static_cast<int>(state.range(0)));
  const fernet::Key key = fernet::Key::from_text(in.key);
  const std::string document = viewer::decode_reply_body(in.body);
  const std::size_t token_at = document.find(in.token);
  std::string taken;
  for (auto _ : state) {
    state.PauseTiming();
    taken = fresh_output ? std::string() : received(document);
    const std::string_view token = fresh_output
                                       ? std::string_view(in.token)
                                       : std::string_view(taken).substr(token_at, in.token.size());
    state.ResumeTiming();
    std::string plaintext = fernet::open(key, token, std::move(taken));
    benchmark::DoNotOptimize(plaintext.size());
    // Freeing is not part of opening.
    state.PauseTiming();
    plaintext = std::string();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.plaintext.size()));
}

void BM_PagesFromUtf8Text(benchmark::State& state) {
  const Input& in = input(static_cast<int>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    text = received(in.plaintext);
    state.ResumeTiming();
    std::optional<viewer::Pages> pages = viewer::Pages::from_utf8_text(std::move(text));
    benchmark::DoNotOptimize(pages->size());
    state.PauseTiming();
    pages.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.plaintext.size()));
}

// Showing a page of a transcript of state.range(0) lines of 70 characters.
void BM_PageText(benchmark::State& state) {
  const auto n_of_lines = static_cast<std::size_t>(state.range(0));
  std::string text;
  for (std::size_t i = 0; i < n_of_lines; ++i) {
    text.append(69, static_cast<char>('a' + i % 26));
    if (i + 1 < n_of_lines) text += '\n';
  }
  const viewer::Pages pages = viewer::Pages::from_text(std::move(text));
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pages.page_text(k));
    k = k + 1 < pages.size() ? k + 1 : 0;
  }
}

// With --benchmark_repetitions, the fastest run is the one least disturbed by other work.
double fastest(const std::vector<double>& runs) {
  return *std::min_element(runs.begin(), runs.end());
}

BENCHMARK(BM_LoadReply)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_LoadInTwoSteps)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_LoadAsTheWindowDoes)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_OpenSslFloor)
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->ArgNames({"", "fresh_output"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_DecodeReplyBody)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTokenDocument)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FernetOpen)
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->ArgNames({"", "fresh_output"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagesFromUtf8Text)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageText)->Arg(25)->Arg(100'000);

std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Loads the body of `mib` MiB by the way `how` names and prints the bytes the load added at its
// peak.
int print_peak(int mib, const std::string& how) {
  const Input& in = input(mib);
  // The window's body is the client's, resident before the load starts.
  std::string body = how == "window" ? received(in.body) : std::string();
  // Writing 5 resets the high-water mark to the resident size of now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t baseline = status_bytes("VmRSS");
  std::optional<viewer::Pages> pages;
  if (how == "reply") {
    pages.emplace(viewer::load_reply(in.body, in.key));
  } else if (how == "two-steps") {
    std::string document = viewer::decode_reply_body(in.body);
    pages.emplace(viewer::load_token_document(std::move(document), in.key));
  } else if (how == "two-steps-viewed") {
    const std::string document = viewer::decode_reply_body(in.body);
    pages.emplace(viewer::load_token_document(std::string_view(document), in.key));
  } else if (how == "window") {
    std::string document = viewer::decode_reply_body(std::move(body));
    pages.emplace(viewer::load_token_document(std::move(document), in.key));
  } else {
    std::cerr << "unknown way of loading: " << how << "\n";
    return 2;
  }
  std::cout << status_bytes("VmHWM") - baseline << "\n";
  return pages->size() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--peak") {
    return print_peak(std::atoi(argv[2]), argc == 4 ? argv[3] : "reply");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
