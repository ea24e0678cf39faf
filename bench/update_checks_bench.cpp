// The artifact checks and the verified manifest load next to the openssl tool doing the same
// work as a child process, in the same run.
//
// BM_LoadAndHashArtifact: load_update_artifact of a local 256 MiB file (page cache warm)
// and verify_update_artifact_sha256 of its bytes (BM_HashArtifactInMemory: the digest check
// alone); BM_OpensslDgst: "openssl dgst -sha256" of
// the same file. BM_VerifiedManifestLoad: load_update_manifest of a signed envelope with a
// trust key; BM_OpensslPkeyutlVerify: "openssl pkeyutl -verify -rawin" of the same payload
// and signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/json/record.hpp"
#include "daemon/core/command.hpp"
#include "daemon/updates/artifact.hpp"
#include "daemon/updates/manifest.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ov::updates;

constexpr std::size_t kArtifactSize = 256u * 1024 * 1024;

void write_file(const stdfs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The files of the run, made once and removed at exit.
struct Fixture {
  stdfs::path dir;
  stdfs::path artifact;
  std::string artifact_sha256;
  stdfs::path manifest;
  stdfs::path trust_key;
  stdfs::path payload;
  stdfs::path signature;
  stdfs::path public_pem;

  // Writes every file the benchmarks read: the random artifact and its digest, a signed envelope
  // for a 40-component manifest with its base64 trust key, and the raw payload, signature and PEM
  // public key for the openssl runs.
  Fixture() {
    std::string templ = (stdfs::temp_directory_path() / "ov-update-bench-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so templ becomes the path of the new
    // directory.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir = templ;

    artifact = dir / "artifact.bin";
    std::string bytes(kArtifactSize, '\0');
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    // Fills eight bytes per xorshift step; the size, 256 MiB, is a multiple of 8, so the last copy
    // ends exactly at the end of the string.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    write_file(artifact, bytes);
    // The digest is taken once from the bytes in memory and serves as the expected value in every
    // check and as the sha256 of each component.
    artifact_sha256 = ov::sha256_hex(bytes);
    manifest = dir / "manifest.json";

    // A manifest of 40 components, signed.
    UpdateManifest m;
    m.schema_version = 1;
    m.channel = "stable";
    for (int i = 0; i < 40; ++i) {
      UpdateManifestComponent c;
      c.component = "component-" + std::to_string(i);
      c.latest_version = "1.2." + std::to_string(i);
      c.artifact_url = "/srv/updates/component-" + std::to_string(i);
      c.sha256 = artifact_sha256;
      c.notes = "Release notes of component " + std::to_string(i) + ".";
      m.components.push_back(c);
    }
    // These exact bytes are signed, base64-encoded into the envelope and written unchanged as the
    // payload, so both sides verify the same message.
    const std::string manifest_text = ov::json::to_compact(m);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // Ed25519 signatures are 64 bytes and raw public keys are 32 bytes, which sets the size of
    // these buffers.
    std::string sig(64, '\0');
    size_t sig_len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, hence the null message digest, and it supports only the
    // one-shot EVP_DigestSign, not the Update and Final calls.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                   reinterpret_cast<const unsigned char*>(manifest_text.data()), manifest_text.size());
    EVP_MD_CTX_free(ctx);
    std::string pub(32, '\0');
    size_t pub_len = pub.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &pub_len);

    SignedUpdateManifestEnvelope envelope{ov::base64_encode(manifest_text), ov::base64_encode(sig), "ed25519", "bench"};
    write_file(dir / "signed.json", ov::json::to_compact(envelope));
    trust_key = dir / "trust.pub";
    // The daemon's trust key is the raw public key in base64 plus a newline; openssl gets the same
    // key as PEM below.
    write_file(trust_key, ov::base64_encode(pub) + "\n");
    payload = dir / "payload.json";
    write_file(payload, manifest_text);
    signature = dir / "payload.sig";
    write_file(signature, sig);
    public_pem = dir / "trust.pem";
    FILE* f = std::fopen(public_pem.c_str(), "w");
    PEM_write_PUBKEY(f, key);
    std::fclose(f);
    EVP_PKEY_free(key);
  }
  // Removal uses the error_code overload, so a failure cannot throw from the destructor, which
  // runs at program exit.
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// The function-local static builds the fixture on the first call, which each benchmark makes
// before its loop, so writing 256 MiB happens once per run and is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times both steps together: reading the 256 MiB file into memory and checking its digest.
void BM_LoadAndHashArtifact(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto bytes = load_update_artifact(f.manifest.string(), f.artifact.string(), std::chrono::seconds(8));
    if (!bytes) state.SkipWithError(bytes.error().display().c_str());
    auto checked = verify_update_artifact_sha256(bytes.value(), f.artifact_sha256);
    if (!checked) state.SkipWithError(checked.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArtifactSize));
}

// The digest check alone, over bytes already in memory.
void BM_HashArtifactInMemory(benchmark::State& state) {
  Fixture& f = fixture();
  // The file is loaded once before the loop, so only verify_update_artifact_sha256 is timed.
  auto bytes = load_update_artifact(f.manifest.string(), f.artifact.string(), std::chrono::seconds(8));
  if (!bytes) state.SkipWithError(bytes.error().display().c_str());
  for (auto _ : state) {
    auto checked = verify_update_artifact_sha256(bytes.value(), f.artifact_sha256);
    if (!checked) state.SkipWithError(checked.error().display().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArtifactSize));
}

void BM_OpensslDgst(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto run = ov::run_command_blocking("openssl", {"dgst", "-sha256", f.artifact.string()});
    // An iteration counts only if openssl succeeds and its output contains the expected hex
    // digest; otherwise its output becomes the error text.
    if (!run.success || run.text.find(f.artifact_sha256) == std::string::npos) state.SkipWithError(run.text.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kArtifactSize));
}

void BM_VerifiedManifestLoad(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string source = (f.dir / "signed.json").string();
  const std::optional<std::string> key = f.trust_key.string();
  for (auto _ : state) {
    auto loaded = load_update_manifest(source, key, std::chrono::seconds(8));
    // Loading alone is not enough: the manifest must come back with trust level "verified".
    if (!loaded || loaded->trust.level != "verified") state.SkipWithError("manifest did not verify");
    benchmark::DoNotOptimize(loaded);
  }
}

void BM_OpensslPkeyutlVerify(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // -rawin makes pkeyutl verify the payload itself, as Ed25519 requires, and -pubin reads the
    // PEM file as a public key.
    auto run = ov::run_command_blocking("openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", f.public_pem.string(),
                                                    "-rawin", "-in", f.payload.string(), "-sigfile",
                                                    f.signature.string()});
    if (!run.success) state.SkipWithError(run.text.c_str());
  }
}

// Wall-clock time throughout: the openssl runs spend theirs in a child process.
BENCHMARK(BM_LoadAndHashArtifact)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
// MinTime(3.0) asks for at least 3 seconds of iterations for each of the three 256 MiB benchmarks.
BENCHMARK(BM_HashArtifactInMemory)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
// The two signature benchmarks keep the library's default minimum time and report in microseconds.
BENCHMARK(BM_VerifiedManifestLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OpensslPkeyutlVerify)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// BENCHMARK_MAIN supplies main here, in place of OV_DAEMON_BENCHMARK_MAIN.
BENCHMARK_MAIN();
