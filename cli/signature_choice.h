// The signature sets a command matches with: the built-in ones, or sets an
// analyst compiled with `sig compile` and names with --signatures (matched
// over the bytes as read, in place of set B) and --signatures-a (matched
// over the bytes with their top bits flipped, in place of set A).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "signatures/load_signatures.h"

namespace tk::platform {
class TextCodec;
}

namespace tk::cli {

struct SignatureChoice {
  std::string setB;  // empty: the built-in set B
  std::string setA;  // empty: the built-in set A
  std::string key;   // hexadecimal; empty: the built-in sets' key
};

// Adds --signatures, --signatures-a and --signatures-key to `command`.
void AddSignatureOptions(CLI::App& command, SignatureChoice& choice);

// Loads the chosen sets and builds their matchers; false after an error line
// on standard error that says which set and why.
bool LoadChosenSignatures(const SignatureChoice& choice, LoadedSignatures& out, platform::TextCodec* codec);

}  // namespace tk::cli
