// The signature source language and its compiler: a text an analyst writes,
// turned into the records of a signature set. The language is described in
// signatures-src/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signatures/signature_writer.h"

namespace tk {

struct SourceError {
  std::string file;
  uint32_t line = 0;    // from 1
  uint32_t column = 0;  // from 1, in bytes
  std::string message;  // a plain sentence

  // "file:line:column: message"
  std::string Text() const;
};

// Compiles a whole source. Nothing, with the first error, when it is not valid.
std::optional<SignatureSetContents> CompileSignatureSource(std::string_view source, std::string_view fileName,
                                                           SourceError& error);

// Compiles one rule expression (the text after "=" in a rule statement) in
// which every reference is by number. Nothing, with the error, when invalid.
std::optional<std::vector<uint8_t>> CompileExpression(std::string_view text, SourceError& error);

// Parses a 32-bit key written in hexadecimal digits, with or without "0x".
std::optional<uint32_t> ParseKeyText(std::string_view text);

}  // namespace tk
