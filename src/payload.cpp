#include "payload.hpp"

#include <algorithm>
#include <utility>

#include "files.hpp"
#include "payload_names.hpp"

// Start and end of each embedded input file, laid out by the build's
// generated assembly file (see cmake/payloads.S.in).
extern "C" {
extern const std::byte vantrel_payload_firmware[];
extern const std::byte vantrel_payload_firmware_end[];
extern const std::byte vantrel_payload_tool[];
extern const std::byte vantrel_payload_tool_end[];
extern const std::byte vantrel_payload_library[];
extern const std::byte vantrel_payload_library_end[];
}

namespace vantrel {
namespace {

std::span<const std::byte> embedded(const std::byte* begin, const std::byte* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

const PayloadTable& payloads() {
  static const PayloadTable table = {
      .firmware = {firmware_file_name, embedded(vantrel_payload_firmware, vantrel_payload_firmware_end),
                   os::FileUse::data},
      .tool = {os::flash_tool_file_name(), embedded(vantrel_payload_tool, vantrel_payload_tool_end),
               os::FileUse::program},
      .library = {os::usb_library_file_name(), embedded(vantrel_payload_library, vantrel_payload_library_end),
                  os::FileUse::data},
  };
  return table;
}

namespace {

std::expected<void, Error> write_all(os::File& file, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    auto written = os::write_some(file, bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written == 0) return std::unexpected(Error::own(ErrorClass::WriteZero, "failed to write whole buffer"));
    bytes = bytes.subspan(std::min(*written, bytes.size()));
  }
  return {};
}

// Why a payload could not be written whole before it got its name, and
// whether writing at the name itself may still work.
struct WholeFileFailure {
  Error error;
  bool worth_writing_in_place;
};

// A tool started meanwhile in the same folder (another updater's, run by a
// script a moment later) must never read a part of the file, and a run ended
// at any moment must leave nothing of it behind: it is written into a file of
// this run's own that has no usable name, and gets the payload's name only
// once it is whole.
std::expected<void, WholeFileFailure> write_then_name(std::string_view file_name, std::span<const std::byte> bytes,
                                                      os::FileUse use) {
  auto file = os::create_unnamed(file_name, use);
  // Creating at the name may still work (a file system without unnamed
  // files), and where it does not, it fails as the owner would see it fail.
  if (!file) return std::unexpected(WholeFileFailure{std::move(file.error()), true});
  if (auto written = write_all(*file, bytes); !written) {
    // Of the write failures, only a disk without room for a second copy is
    // helped by rewriting the old file in its own space; a file-size limit or
    // an I/O error would cut the file at the name short as well.
    const bool room = written.error().error_class == ErrorClass::StorageFull;
    return std::unexpected(WholeFileFailure{std::move(written.error()), room});
  }
  if (auto placed = os::put_in_place(*file, file_name); !placed) {
    return std::unexpected(WholeFileFailure{std::move(placed.error()), true});
  }
  return {};
}

std::expected<void, PayloadFileFailure> write_in_place(std::string_view file_name, std::span<const std::byte> bytes,
                                                       os::FileUse use) {
  auto file = os::open_in_place(file_name, use);
  if (!file) return std::unexpected(PayloadFileFailure{PayloadFileState::not_created, std::move(file.error())});
  if (auto written = write_all(*file, bytes); !written) {
    return std::unexpected(PayloadFileFailure{PayloadFileState::cut_short, std::move(written.error())});
  }
  return {};
}

}  // namespace

std::expected<void, PayloadFileFailure> write_payload_file(std::string_view file_name, std::span<const std::byte> bytes,
                                                           os::FileUse use) {
  auto whole = write_then_name(file_name, bytes, use);
  if (whole) return {};
  if (!whole.error().worth_writing_in_place) {
    return std::unexpected(PayloadFileFailure{PayloadFileState::cut_short, std::move(whole.error().error)});
  }
  // Never worse than writing at the name: where the whole file cannot be made
  // or named (no room for a second copy, a leftover held open or in an
  // append-only folder), the old file is rewritten in its own space.
  return write_in_place(file_name, bytes, use);
}

PayloadSetWrite write_payloads() {
  PayloadSetWrite result;
  const PayloadTable& table = payloads();
  const std::pair<const Payload*, PayloadFileState*> rows[] = {
      {&table.firmware, &result.firmware}, {&table.tool, &result.tool}, {&table.library, &result.library}};
  for (auto [payload, state] : rows) {
    auto written = write_payload_file(payload->file_name, payload->bytes, payload->use);
    if (written) {
      *state = PayloadFileState::in_place;
      continue;
    }
    *state = written.error().state;
    if (!result.first_failure) {
      result.first_failure = PayloadWriteFailure{payload->file_name, std::move(written.error().error)};
    }
  }
  return result;
}

std::expected<void, Error> delete_payload_file(std::string_view file_name, PayloadFileState state) {
  auto deleted = os::delete_file(file_name);
  if (!deleted && state == PayloadFileState::cut_short && deleted.error().error_class == ErrorClass::NotFound) {
    return {};
  }
  return deleted;
}

}  // namespace vantrel
