// Cost of signing a cloud request body (SHA-256 of the body in hex, then the HMAC over the
// signed message) next to a bare SHA-256 of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>

#include "daemon/cloud_link/signed_request.hpp"
#include "daemon_bench_main.hpp"

namespace {

std::string body_of(std::size_t size) {
  std::string body = "{\"content\":\"";
  body.resize(size - 2, 'x');
  body += "\"}";
  return body;
}

void BM_SignRequest(benchmark::State& state) {
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string hash = ov::cloud_link::sha256_upper_hex(body);
    std::string signature = ov::cloud_link::compute_request_signature(
        "device-credential-1", "/api/v1/devices/device-1/gateway-turns/turn-1/chunks", hash,
        "00112233445566778899aabbccddeeff", "1700000000");
    benchmark::DoNotOptimize(signature);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BareSha256(benchmark::State& state) {
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_SignRequest)->Arg(1024)->Arg(1024 * 1024);
BENCHMARK(BM_BareSha256)->Arg(1024)->Arg(1024 * 1024);
OV_DAEMON_BENCHMARK_MAIN()
