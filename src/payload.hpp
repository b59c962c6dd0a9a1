#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "error.hpp"
#include "files.hpp"

namespace vantrel {

// One file the updater carries: the exact bytes of a build-time input file,
// read-only, written out from where they lie, and whether the file is a
// program to run.
struct Payload {
  std::string_view file_name;
  std::span<const std::byte> bytes;
  os::FileUse use;
};

// The files the updater carries, written in this order.
struct PayloadTable {
  Payload firmware;  // the image the tool downloads
  Payload tool;      // the flashing tool
  Payload library;   // the USB library the tool loads from beside itself
};
const PayloadTable& payloads();

// The first payload whose file could not be created and written whole.
struct PayloadWriteFailure {
  std::string_view file_name;
  Error error;
};

// Writes the payload files in table order, passing over any that fails without
// a word; tells the caller about the first failure so that an incomplete set
// is never flashed.
std::optional<PayloadWriteFailure> write_payloads();

// Writes all of `bytes` into a new file under a temporary name beside
// `file_name` and renames it into place; on any failure the temporary file is
// removed and the name keeps whatever it had.
std::expected<void, Error> write_payload_file(std::string_view file_name, std::span<const std::byte> bytes,
                                              os::FileUse use);

std::expected<void, Error> delete_payload_file(std::string_view file_name);

}  // namespace vantrel
