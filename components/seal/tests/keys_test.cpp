/*
 * Checks the two ways a recording key is stored: wrapped under a device key, and sealed to an
 * X25519 master public key. Each way is taken there and back, then tried with changed bytes, wrong
 * keys, a wrong recording id, wrong lengths and a random source that fails. Randomness is a
 * parameter with a system default, so the last test can replace it with fixed bytes and compare
 * whole outputs with vectors shared with other code. The error texts are pinned here as well.
 */
#include "quon_seal/keys.h"

#include "seal_test_support.h"

#include <quon_base/base64.h>
#include <quon_seal/ids.h>

#include <gtest/gtest.h>

namespace {

using namespace seal_test;
using quon_seal::Error;

// The two ids differ in a single bit of the last byte, 66 against 67, so a test that refuses
// other_id shows that even the end of the id counts.
const quon_seal::Id recording_id = *quon_seal::parse_id("01923c5e-8a00-7b11-8c22-d33e44f55a66");
const quon_seal::Id other_id = *quon_seal::parse_id("01923c5e-8a00-7b11-8c22-d33e44f55a67");

TEST(ErrorTest, DisplayTexts) {
  EXPECT_EQ(to_string(Error::of(Error::Kind::NotAPiece)), "not an Quon piece");
  // The version number is carried in the error and appears in its text, while io errors show the
  // given message unchanged.
  EXPECT_EQ(to_string(Error::unsupported_version(2)), "piece version 2 is not supported");
  EXPECT_EQ(to_string(Error::of(Error::Kind::CutShort)), "the piece is cut short");
  EXPECT_EQ(to_string(Error::of(Error::Kind::Authentication)),
            "the piece or key failed authentication (wrong key, or changed bytes)");
  EXPECT_EQ(to_string(Error::of(Error::Kind::UnusableMasterKey)), "the master public key is not usable");
  EXPECT_EQ(to_string(Error::of(Error::Kind::NoRandomness)), "no randomness from the system");
  EXPECT_EQ(to_string(Error::io("No space left on device (os error 28)")),
            "No space left on device (os error 28)");
}

TEST(LocalKeyTest, WrapsAndUnwraps) {
  const auto recording_key = filled_key(0x11);
  const auto device_key = filled_key(0x22);
  const auto first = quon_seal::wrap_local_key(recording_key, device_key, recording_id);
  const auto second = quon_seal::wrap_local_key(recording_key, device_key, recording_id);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "each wrapping draws its own nonce";
  // Comparing the expected with a plain key is true only if it holds a value and that value is
  // equal, so an error fails the test too.
  EXPECT_EQ(quon_seal::unwrap_local_key(*first, device_key, recording_id), recording_key);
  EXPECT_EQ(quon_seal::unwrap_local_key(*second, device_key, recording_id), recording_key);
}

TEST(LocalKeyTest, RefusesChangedBytesOtherKeysAndOtherIds) {
  const auto recording_key = filled_key(0x11);
  const auto device_key = filled_key(0x22);
  const auto wrapped = *quon_seal::wrap_local_key(recording_key, device_key, recording_id);
  const Error authentication = Error::of(Error::Kind::Authentication);
  // One bit is flipped in every byte in turn, so no part of the wrapped key, its nonce included,
  // can change unnoticed.
  for (std::size_t i = 0; i < wrapped.size(); ++i) {
    auto changed = wrapped;
    changed[i] ^= 0x01;
    EXPECT_EQ(quon_seal::unwrap_local_key(changed, device_key, recording_id).error(), authentication) << i;
  }
  // Key bytes 0x22 and 0x23 differ in one bit each. The id is never secret, but it is bound into
  // the wrapping, so a key wrapped for one recording does not unwrap for another.
  EXPECT_EQ(quon_seal::unwrap_local_key(wrapped, filled_key(0x23), recording_id).error(), authentication);
  EXPECT_EQ(quon_seal::unwrap_local_key(wrapped, device_key, other_id).error(), authentication);
}

TEST(LocalKeyTest, OnlySixtyBytesAreAWrappedKey) {
  const auto device_key = filled_key(0x22);
  const auto wrapped = *quon_seal::wrap_local_key(filled_key(0x11), device_key, recording_id);
  const Error cut_short = Error::of(Error::Kind::CutShort);
  // Length is judged before any decryption. 59, 61 and 0 bytes all give CutShort, so this kind
  // also covers input that is too long.
  EXPECT_EQ(quon_seal::unwrap_local_key(std::span(wrapped).first(59), device_key, recording_id).error(),
            cut_short);
  Bytes longer(wrapped.begin(), wrapped.end());
  longer.push_back(0);
  EXPECT_EQ(quon_seal::unwrap_local_key(longer, device_key, recording_id).error(), cut_short);
  EXPECT_EQ(quon_seal::unwrap_local_key({}, device_key, recording_id).error(), cut_short);
}

TEST(LocalKeyTest, NoRandomnessWrapsNothing) {
  // Wrapping must stop when no nonce can be drawn; going on with a constant nonce under the same
  // device key would break the encryption.
  EXPECT_EQ(quon_seal::wrap_local_key(filled_key(1), filled_key(2), recording_id, failing_random()).error(),
            Error::of(Error::Kind::NoRandomness));
}

TEST(SealedKeyTest, SealsToAMasterKeyAndOpensWithItsPrivateKey) {
  const auto recording_key = filled_key(0x33);
  const auto master_private = filled_key(0x44);
  // Sealing needs the public half alone, so whoever seals a key does not have to hold the private
  // one that opens it.
  const auto master_public = quon_seal::x25519_public_key(master_private);
  const auto first = quon_seal::seal_key(recording_key, recording_id, master_public);
  const auto second = quon_seal::seal_key(recording_key, recording_id, master_public);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "each sealing uses a fresh ephemeral key";
  EXPECT_EQ(quon_seal::open_sealed_key(*first, master_private, recording_id), recording_key);
  EXPECT_EQ(quon_seal::open_sealed_key(*second, master_private, recording_id), recording_key);
}

TEST(SealedKeyTest, OpeningFailsForOtherKeysIdsAndChangedBytes) {
  const auto master_private = filled_key(0x44);
  const auto sealed =
      *quon_seal::seal_key(filled_key(0x33), recording_id, quon_seal::x25519_public_key(master_private));
  const Error authentication = Error::of(Error::Kind::Authentication);
  // X25519 ignores the low three bits of the first key byte, but here the bytes after it differ as
  // well, so 0x45 repeated really is another private key and not a second spelling of 0x44.
  EXPECT_EQ(quon_seal::open_sealed_key(sealed, filled_key(0x45), recording_id).error(), authentication);
  EXPECT_EQ(quon_seal::open_sealed_key(sealed, master_private, other_id).error(), authentication);
  // The offsets are the first and last bytes of the runs 0 to 31, 32 to 63 and 64 to 79. This loop
  // asks for a failure without fixing its kind.
  for (std::size_t i : {0uz, 31uz, 32uz, 63uz, 64uz, 79uz}) {
    auto changed = sealed;
    changed[i] ^= 0x04;
    EXPECT_FALSE(quon_seal::open_sealed_key(changed, master_private, recording_id).has_value()) << i;
  }
  EXPECT_EQ(quon_seal::open_sealed_key(std::span(sealed).first(79), master_private, recording_id).error(),
            Error::of(Error::Kind::CutShort));
}

TEST(SealedKeyTest, SmallOrderMasterKeysAreNotUsable) {
  // The all-zero key is a point of small order too: whatever the private scalar, the shared secret
  // comes out as zero.
  const quon_seal::PublicKey zero{};
  // A point of order 8 on the curve: every scalar the clamping allows gives the zero secret.
  const auto order_eight = from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  quon_seal::PublicKey small_order{};
  std::ranges::copy(order_eight, small_order.begin());
  for (const auto& master : {zero, small_order}) {
    // A zero secret would not depend on the ephemeral key at all, so anyone could derive the
    // sealing key. Sealing therefore has to fail here instead of returning bytes.
    EXPECT_EQ(quon_seal::seal_key(filled_key(0x33), recording_id, master).error(),
              Error::of(Error::Kind::UnusableMasterKey));
  }
}

TEST(SealedKeyTest, NoRandomnessSealsNothing) {
  // The fresh ephemeral key comes from this source, so without it there is nothing to seal with.
  // The master key is a usable one, which leaves the random source as the only cause.
  EXPECT_EQ(quon_seal::seal_key(filled_key(1), recording_id, quon_seal::x25519_public_key(filled_key(2)),
                                failing_random())
                .error(),
            Error::of(Error::Kind::NoRandomness));
}

// The shared vectors (also read by the pages' tests): the same inputs must give the same bytes.
TEST(SharedVectorsTest, WrappingAndSealingMatchByteForByte) {
  const auto v = shared_vectors();
  // The labels are compared first because a differing label would otherwise show up only as
  // unequal bytes further down, with no hint of the cause.
  EXPECT_EQ(v["labels"]["localKey"], quon_seal::kLocalKeyLabel);
  EXPECT_EQ(v["labels"]["keySealing"], quon_seal::kKeySealingLabel);
  EXPECT_EQ(v["labels"]["keySealingNonce"], quon_seal::kKeySealingNonce);

  const auto id = *quon_seal::parse_id(v["recordingId"].get<std::string>());
  const auto recording_key = key_of(from_hex(v["recordingKey"]));
  const auto device_key = key_of(from_hex(v["deviceKey"]));
  const auto master_private = key_of(from_hex(v["masterPrivateKey"]));
  // The public key is derived and then compared with the vector, so a fault in the curve step is
  // told apart from a fault in the sealing.
  const auto master_public = quon_seal::x25519_public_key(master_private);
  EXPECT_EQ(Bytes(master_public.begin(), master_public.end()), from_hex(v["masterPublicKey"]));

  const auto local_key = *quon_base::base64::decode(v["localKey"].get<std::string>());
  // With the nonce taken from the vectors the output is fully determined, so it can be compared
  // byte for byte.
  const auto wrapped =
      quon_seal::wrap_local_key(recording_key, device_key, id, fixed_random(from_hex(v["wrapNonce"])));
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(Bytes(wrapped->begin(), wrapped->end()), local_key);
  // Unwrapping starts from the stored bytes, not from the result above, so reading is checked even
  // if writing went wrong.
  EXPECT_EQ(quon_seal::unwrap_local_key(local_key, device_key, id), recording_key);

  const auto sealed_key = *quon_base::base64::decode(v["sealedKey"].get<std::string>());
  // The injected bytes replace the ephemeral randomness, which is the only part of a sealing that
  // changes between calls with equal inputs.
  const auto sealed =
      quon_seal::seal_key(recording_key, id, master_public, fixed_random(from_hex(v["ephemeralRandom"])));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(Bytes(sealed->begin(), sealed->end()), sealed_key);
  EXPECT_EQ(quon_seal::open_sealed_key(sealed_key, master_private, id), recording_key);
}

}  // namespace
