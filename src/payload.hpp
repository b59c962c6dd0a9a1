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

// How far the writing of one payload's file got.
enum class PayloadFileState {
  not_created,  // no file could be made for it: its name keeps what lay there
  cut_short,    // a file was made but not written whole: its name keeps what
                // lay there, or holds the part that was written at the name
  in_place,     // written whole under its name
};

// What writing the payload set did to each file of the table, and its first
// failure.
struct PayloadSetWrite {
  PayloadFileState firmware = PayloadFileState::not_created;
  PayloadFileState tool = PayloadFileState::not_created;
  PayloadFileState library = PayloadFileState::not_created;
  std::optional<PayloadWriteFailure> first_failure;
};

// Writes the payload files in table order, passing over any that fails without
// a word; tells the caller about the first failure so that an incomplete set
// is never flashed.
PayloadSetWrite write_payloads();

// A payload file that could not be put in place, and how far it got.
struct PayloadFileFailure {
  PayloadFileState state;
  Error error;
};

// Writes all of `bytes` into a file of this run's own and gives it the name
// `file_name` once it is whole; where that cannot work (no room for a second
// copy, a leftover that cannot be replaced), writes at the name itself, as
// long as that reaches no file but the leftover.
std::expected<void, PayloadFileFailure> write_payload_file(std::string_view file_name, std::span<const std::byte> bytes,
                                                           os::FileUse use);

// Removes a payload's file after the run. One that was cut short may have
// left nothing at its name, so a name found empty is then no failure (a file
// written whole and gone since, or never created, still is).
std::expected<void, Error> delete_payload_file(std::string_view file_name, PayloadFileState state);

}  // namespace vantrel
