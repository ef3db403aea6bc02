/*
 * Turns an Error into a message for people, adding the version number or the I/O text where the
 * kind carries one.
 */
#include "quon_seal/error.h"

#include <fmt/format.h>

namespace quon_seal {

std::string to_string(const Error& error) {
  switch (error.kind) {
    case Error::Kind::NotAPiece:
      return "not an Quon piece";
    case Error::Kind::UnsupportedVersion:
      return fmt::format("piece version {} is not supported", error.version);
    case Error::Kind::CutShort:
      return "the piece is cut short";
    case Error::Kind::Authentication:
      return "the piece or key failed authentication (wrong key, or changed bytes)";
    case Error::Kind::UnusableMasterKey:
      return "the master public key is not usable";
    case Error::Kind::NoRandomness:
      return "no randomness from the system";
    case Error::Kind::Io:
      return error.io_text;
  }
  // Reached only for a value that no case handles. Having no default label lets compilers warn
  // about a forgotten kind.
  return {};
}

}  // namespace quon_seal
