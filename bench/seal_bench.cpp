// Sealing throughput of a recording's pieces (file, nonce prefix, header, 64 KiB chunks, file writes) beside
// raw AES-256-GCM over the same buffer in one call, alone and with the least file work that puts its
// ciphertext in a file (create, one write, close): the difference to the second is what the piece format
// and the sealer cost. A last row fills a piece in the small writes the piece writer makes.
#include <quon_seal/ids.h>
#include <quon_seal/keys.h>
#include <quon_seal/piece.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

namespace {

std::vector<std::uint8_t> plaintext_of(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

quon_seal::SecretKey bench_key() {
  quon_seal::SecretKey key;
  key.bytes.fill(0x5a);
  return key;
}

// A 30-second Opus piece at ~60 kb/s is about 225 KB; 4 MiB shows the steady rate; one byte shows what a
// piece costs whatever its size (creating and closing the file, the nonce prefix, keying, the header).
void BM_SealPiece(benchmark::State& state) {
  const auto plaintext = plaintext_of(static_cast<std::size_t>(state.range(0)));
  const auto key = bench_key();
  const quon_seal::PieceIdentity identity{quon_seal::new_recording_id(), quon_seal::new_recording_id(), 0, 0};
  // As the piece writer does: one recording sealer, keyed once, opens every piece of the run.
  quon_seal::RecordingSealer recording(key);
  for (auto _ : state) {
    auto sealer = recording.open_piece("/dev/null", identity);
    if (!sealer || !sealer->write(plaintext)) std::abort();
    // /dev/null cannot be forced to disk: the file is flushed and closed when dropped instead.
    auto file = sealer->finish();
    if (!file || !file->flush()) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SealPiece)->Arg(1)->Arg(225'000)->Arg(4 << 20);

void encrypt_in_place(EVP_CIPHER_CTX* context, const quon_seal::SecretKey& key,
                      std::vector<std::uint8_t>& buffer) {
  const unsigned char nonce[12] = {};
  unsigned char tag[16];
  int length = 0;
  EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce);
  EVP_EncryptUpdate(context, buffer.data(), &length, buffer.data(), static_cast<int>(buffer.size()));
  EVP_EncryptFinal_ex(context, tag, &length);
  EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag);
  benchmark::DoNotOptimize(tag);
}

void BM_RawAesGcm(benchmark::State& state) {
  auto buffer = plaintext_of(static_cast<std::size_t>(state.range(0)));
  const auto key = bench_key();
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) encrypt_in_place(context, key, buffer);
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawAesGcm)->Arg(1)->Arg(225'000)->Arg(4 << 20);

// The same, written to a file opened as a piece is (one write: fewer calls than a piece's one per chunk).
void BM_RawAesGcmIntoAFile(benchmark::State& state) {
  auto buffer = plaintext_of(static_cast<std::size_t>(state.range(0)));
  const auto key = bench_key();
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    const int file = ::open("/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) std::abort();
    encrypt_in_place(context, key, buffer);
    if (::write(file, buffer.data(), buffer.size()) != static_cast<ssize_t>(buffer.size())) std::abort();
    ::close(file);
  }
  EVP_CIPHER_CTX_free(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawAesGcmIntoAFile)->Arg(1)->Arg(225'000)->Arg(4 << 20);

// A piece as the piece writer fills it: Ogg pages come in writes of a packet or so (160 bytes at 64 kb/s).
void BM_SealPieceInPackets(benchmark::State& state) {
  const auto plaintext = plaintext_of(225'000);
  const auto key = bench_key();
  const quon_seal::PieceIdentity identity{quon_seal::new_recording_id(), quon_seal::new_recording_id(), 0, 0};
  const auto step = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto sealer = quon_seal::ChunkSealer::create("/dev/null", key, identity);
    if (!sealer) std::abort();
    for (std::size_t at = 0; at < plaintext.size(); at += step) {
      if (!sealer->write(std::span(plaintext).subspan(at, std::min(step, plaintext.size() - at))))
        std::abort();
    }
    auto file = sealer->finish();
    if (!file || !file->flush()) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 225'000);
}
BENCHMARK(BM_SealPieceInPackets)->Arg(160)->Arg(4096);

}  // namespace
